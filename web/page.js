// SPDX-License-Identifier: MIT
// The page: files from the picker or a drop become .result entries in
// #results, in the order given, and convert on the workers of pool.js, as
// many at once as there are workers, each with the settings of the moment
// it was given. Files given while a setting is invalid wait until it is
// mended, then convert with the mended settings.
'use strict';

// The ZIP of every successful output.
const ZIP_NAME = 'tonaq-kv8.zip';
// The status of a file the browser could not read (its memory aside).
const CANNOT_READ = 14;
const NO_MEMORY = 24;

const waitingForSettings = [];  // {file, li}
const queued = [];  // {file, li, settings}
let running = 0;
let moduleReady = false;

function give(files) {
  for (const file of files) {
    waitingForSettings.push({file, li: resultFor(file)});
  }
  updateSummary();
  startWhatCan();
}

// Hands the waiting files the settings, if they are valid, and starts
// files while a worker is free.
function startWhatCan() {
  if (!moduleReady) return;
  const values = settings();
  for (const entry of waitingForSettings) {
    setWaiting(entry.li, values ? 'waiting' : 'waiting for valid settings');
  }
  if (values) {
    for (const entry of waitingForSettings.splice(0)) {
      queued.push({...entry, settings: values});
    }
  }
  while (running < tonaq.workers && queued.length > 0) {
    convertOne(queued.shift());
  }
}

// The result of a file the browser did not hand over.
function unreadable(file, error) {
  return {status: error instanceof RangeError ? NO_MEMORY : CANNOT_READ,
          output: null,
          messages: `  error:  cannot read ${file.name}: ${error}\n`};
}

async function convertOne({file, li, settings}) {
  ++running;
  showProgress(li, 0, 0);
  let result;
  let head = new Uint8Array(0);
  try {
    const bytes = await file.arrayBuffer();
    head = new Uint8Array(bytes.slice(0, HEAD_BYTES));
    result = await tonaq.quantize(bytes, {
      ...settings,
      onProgress: (phase, fraction) => showProgress(li, phase, fraction),
    });
  } catch (error) {
    result = unreadable(file, error);
  }
  showDone(li, file, result, head);
  --running;
  updateSummary();
  startWhatCan();
}

async function downloadAll() {
  const files = {};
  for (const {name, blob} of successfulOutputs()) {
    // Stored as they are: PNG data is compressed already.
    files[name] = [new Uint8Array(await blob.arrayBuffer()), {level: 0}];
  }
  const zip = fflate.zipSync(files);
  const url = URL.createObjectURL(new Blob([zip], {type: 'application/zip'}));
  const a = element('a');
  a.href = url;
  a.download = ZIP_NAME;
  a.click();
  // Late enough for the download to have started.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function compareResult(li, comparison) {
  const after = li.querySelector('img.after');
  await after.decode().catch(() => {});
  comparison.open({
    name: li.dataset.name,
    beforeUrl: li.querySelector('img.before').src,
    afterUrl: after.src,
    width: after.naturalWidth,
    height: after.naturalHeight,
  });
}

function setUpDrop() {
  const file = $('#file');
  const drop = $('#drop');
  file.addEventListener('change', () => {
    give([...file.files]);
    file.value = '';
  });
  // The label opens the picker itself; the rest of the zone and the keys
  // of a button do it here.
  drop.addEventListener('click', (event) => {
    if (!event.target.closest('label, input')) file.click();
  });
  drop.addEventListener('keydown', (event) => {
    if (event.target !== drop || (event.key !== 'Enter' && event.key !== ' ')) {
      return;
    }
    event.preventDefault();
    file.click();
  });
  for (const name of ['dragenter', 'dragover']) {
    drop.addEventListener(name, (event) => {
      event.preventDefault();
      drop.classList.add('over');
    });
  }
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    give([...event.dataTransfer.files]);
  });
}

function setUp() {
  $('#settings').addEventListener('submit', (event) => event.preventDefault());
  setUpDrop();
  watchFields(startWhatCan);
  $('#clear').addEventListener('click', () => {
    clearDone();
    updateSummary();
  });
  $('#download-all').addEventListener('click', downloadAll);
  const comparison = new Comparison($('#compare'));
  $('#results').addEventListener('click', (event) => {
    const button = event.target.closest('button.compare');
    if (button) compareResult(button.closest('.result'), comparison);
  });
  tonaq.ready.then(() => {
    $('#colours').value = tonaq.colours;
    $('#sample').value = tonaq.sample;
    $('#version').textContent = tonaq.version;
    document.body.classList.add('ready');
    moduleReady = true;
    startWhatCan();
  }, (error) => {
    const notice = $('#notice');
    notice.textContent = error.message === SERVE_HINT ? SERVE_HINT
        : `The module did not load: ${error.message}`;
    notice.hidden = false;
    $('#version').textContent = '';
  });
}

setUp();
