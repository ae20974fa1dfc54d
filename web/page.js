// SPDX-License-Identifier: MIT
// The page: files from the picker or a drop go to the worker one by one,
// and each becomes a .result in #results. Scripts use window.tonaq:
//   tonaq.ready     a Promise, resolved once the module is loaded
//   tonaq.version   the text of `tonaq -V`
//   tonaq.quantize(bytes, {colours, sample})
//                   a Promise of {status, output, messages}, exactly what
//                   `tonaq -v -n colours -s sample < file` gives
// Nothing leaves the browser: files are read here and converted here.
'use strict';

// The command line's default suffix, which replaces a trailing ".png".
const SUFFIX = '-kv8.png';

// The status the command line gives a file it has no memory for.
const NO_MEMORY = 24;

const worker = new Worker('worker.js');
const pending = new Map();
let nextId = 0;

const tonaq = {version: '', colours: 0, sample: 0};
tonaq.ready = new Promise((resolve, reject) => {
  worker.addEventListener('message', function first(event) {
    worker.removeEventListener('message', first);
    if (!event.data.ready) {
      reject(new Error(event.data.error));
      return;
    }
    tonaq.version = event.data.version;
    tonaq.colours = event.data.colours;
    tonaq.sample = event.data.sample;
    resolve();
  });
});
worker.addEventListener('message', (event) => {
  const job = pending.get(event.data.id);
  if (!job) return;
  pending.delete(event.data.id);
  const {status, output, messages} = event.data;
  job({status, output: output ? new Uint8Array(output) : null, messages});
});

// Converts one PNG's bytes (an ArrayBuffer, typed array or Blob); requests
// are answered in order.
tonaq.quantize = async (bytes, options = {}) => {
  await tonaq.ready;
  if (bytes instanceof Blob) bytes = await bytes.arrayBuffer();
  const copy = bytes instanceof ArrayBuffer ? bytes.slice(0)
      : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const colours = options.colours ?? tonaq.colours;
  const sample = options.sample ?? tonaq.sample;
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    worker.postMessage({id, bytes: copy, colours, sample}, [copy]);
  });
};
window.tonaq = tonaq;

// ---- The user interface ----

const $ = (selector) => document.querySelector(selector);

// The output name the command line gives the input `name`.
function outputName(name) {
  return (name.endsWith('.png') ? name.slice(0, -4) : name) + SUFFIX;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The number field's value as the command line reads -n and -s: atoi,
// saturating; an empty field gives the default.
function numberOf(input, fallback) {
  const match = /^\s*([+-]?\d+)/.exec(input.value);
  if (!match) return input.value.trim() === '' ? fallback : 0;
  return Math.max(-2147483648, Math.min(2147483647, Number(match[1])));
}

function percentSaved(inBytes, outBytes) {
  if (inBytes === 0) return '';
  const saved = 100 * (inBytes - outBytes) / inBytes;
  if (saved < 0) return `${(-saved).toFixed(1)} % larger`;
  return `${saved.toFixed(1)} % saved`;
}

// One file's entry, shown at once; filled in when the file is done.
function resultFor(file) {
  const li = element('li', 'result');
  li.dataset.name = outputName(file.name);
  li.dataset.inBytes = String(file.size);
  const header = element('div', 'header');
  header.append(element('span', 'file', file.name),
                element('span', 'progress', 'waiting'));
  li.append(header);
  $('#results').append(li);
  return li;
}

function showDone(li, file, result, urls) {
  li.querySelector('.progress').textContent = '';
  const pictures = element('div', 'pictures');
  const before = element('img', 'before');
  urls.push(URL.createObjectURL(file));
  before.src = urls.at(-1);
  before.alt = `before: ${file.name}`;
  pictures.append(before);
  const summary = element('div', 'summary');
  if (result.status === 0) {
    const out = new Blob([result.output], {type: 'image/png'});
    urls.push(URL.createObjectURL(out));
    const after = element('img', 'after');
    after.src = urls.at(-1);
    after.alt = `after: ${li.dataset.name}`;
    pictures.append(after);
    li.dataset.outBytes = String(result.output.length);
    summary.append(
        element('span', 'sizes', `${file.size} → ${result.output.length} bytes`),
        element('span', 'saved', percentSaved(file.size, result.output.length)));
    const link = element('a', 'download', `download ${li.dataset.name}`);
    link.href = after.src;
    link.download = li.dataset.name;
    summary.append(link);
  } else {
    let text = `failed with status ${result.status}`;
    if (result.status === NO_MEMORY) {
      text += ': too large for the memory this browser gives the page';
    }
    summary.append(element('span', 'failure', text));
  }
  li.append(pictures, summary, element('pre', 'messages', result.messages));
  li.dataset.status = String(result.status);
}

// Blob URLs of the results on show; released only when they are cleared.
let shownUrls = [];
let queue = Promise.resolve();

function convert(files) {
  const colours = numberOf($('#colours'), tonaq.colours);
  const sample = numberOf($('#sample'), tonaq.sample);
  for (const file of files) {
    const li = resultFor(file);
    queue = queue.then(async () => {
      li.querySelector('.progress').textContent = 'converting…';
      let result;
      try {
        result = await tonaq.quantize(file, {colours, sample});
      } catch (error) {
        result = {status: NO_MEMORY, output: null,
                  messages: `  error:  cannot read ${file.name}: ${error}\n`};
      }
      showDone(li, file, result, shownUrls);
    });
  }
}

function setUp() {
  $('#settings').addEventListener('submit', (event) => event.preventDefault());
  const file = $('#file');
  const drop = $('#drop');
  file.addEventListener('change', () => {
    convert([...file.files]);
    file.value = '';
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
    convert([...event.dataTransfer.files]);
  });
  $('#clear').addEventListener('click', () => {
    queue = queue.then(() => {
      $('#results').replaceChildren();
      for (const url of shownUrls) URL.revokeObjectURL(url);
      shownUrls = [];
    });
  });
  tonaq.ready.then(() => {
    $('#colours').value = tonaq.colours;
    $('#sample').value = tonaq.sample;
    $('#version').textContent = tonaq.version;
    document.body.classList.add('ready');
  }, (error) => {
    $('#version').textContent = `The module did not load: ${error.message}`;
  });
}

setUp();
