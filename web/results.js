// SPDX-License-Identifier: MIT
// One .result in #results a file: its name and state while it waits and
// runs, then the pictures before and after with their sizes, the saving
// (or the growth), the reason of a failure, the links and the messages;
// and #summary, the totals over the successful files.
'use strict';

// The command line's default suffix, which replaces a trailing ".png".
const SUFFIX = '-kv8.png';

// Statuses that mean memory ran out: in the page, the browser's limit.
const MEMORY_STATUSES = new Set([17, 24, 34]);
const BROWSER_MEMORY = 'too large for the memory this browser gives the page';
const NOT_A_PNG = 21;

// First bytes of the image formats a file given as a PNG may be.
const SIGNATURES = [
  {kind: 'a JPEG image', at: 0, bytes: [0xff, 0xd8, 0xff]},
  {kind: 'a GIF image', at: 0, bytes: [...'GIF8'].map((c) => c.charCodeAt(0))},
  {kind: 'a WebP image', at: 8, bytes: [...'WEBP'].map((c) => c.charCodeAt(0))},
  {kind: 'an AVIF image', at: 4, bytes: [...'ftypavif'].map((c) => c.charCodeAt(0))},
  {kind: 'a TIFF image', at: 0, bytes: [0x49, 0x49, 0x2a, 0x00]},
  {kind: 'a TIFF image', at: 0, bytes: [0x4d, 0x4d, 0x00, 0x2a]},
];
// How many first bytes the page keeps to tell what a file is.
const HEAD_BYTES = 16;

const $ = (selector) => document.querySelector(selector);

// Blob URLs and output Blobs of the entries on show, released with them.
const entryUrls = new WeakMap();  // li -> [url]
const entryOutputs = new WeakMap();  // li -> Blob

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

// A number and its unit stay on one line.
const NBSP = '\u00a0';

// A size for people: B under 1 kB, else kB or MB (1 kB = 1000 bytes) to
// three digits.
function formatSize(bytes) {
  const digits = (x) => String(Number(x.toPrecision(3)));
  if (bytes < 1000) return `${bytes}${NBSP}B`;
  if (Number((bytes / 1e3).toPrecision(3)) < 1000) {
    return `${digits(bytes / 1e3)}${NBSP}kB`;
  }
  return `${digits(bytes / 1e6)}${NBSP}MB`;
}

// The size on show, with the exact bytes in its title.
function sizeElement(bytes) {
  const span = element('span', 'size', formatSize(bytes));
  span.title = `${bytes.toLocaleString('en-US')} bytes`;
  return span;
}

function savingText(inBytes, outBytes) {
  const percent = (part) => (100 * part / inBytes).toFixed(1);
  if (outBytes < inBytes) return `${percent(inBytes - outBytes)}${NBSP}% saved`;
  if (outBytes === inBytes) return 'as large as the original';
  return `${percent(outBytes - inBytes)}${NBSP}% larger than the original`;
}

// What a file that is not a PNG is, by its first bytes.
function whatFileIs(head) {
  if (head.length === 0) return 'the file is empty';
  const found = SIGNATURES.find(({at, bytes}) =>
    bytes.every((b, i) => head[at + i] === b));
  return found ? `it is ${found.kind}` : 'it is not an image';
}

// The plain sentence of a failure: the library's sentence of the status,
// or the page's own where the browser is the cause.
function reasonFor(status, head) {
  if (MEMORY_STATUSES.has(status)) return BROWSER_MEMORY;
  const text = tonaq.statusText(status);
  return status === NOT_A_PNG ? `${text}: ${whatFileIs(head)}` : text;
}

// One file's entry, shown at once, waiting; filled in when the file is done.
function resultFor(file) {
  const li = element('li', 'result');
  li.dataset.name = outputName(file.name);
  li.dataset.inBytes = String(file.size);
  const header = element('div', 'header');
  header.append(element('span', 'file', file.name),
                element('span', 'state', 'waiting'));
  li.append(header);
  entryUrls.set(li, []);
  $('#results').append(li);
  return li;
}

function setWaiting(li, text) {
  li.querySelector('.state').textContent = text;
}

// Shows the running entry's progress: one bar over the three phases, each
// its share of the bar; it never falls, nor goes back to an earlier phase.
const PHASE_SHARES = [0.1, 0.6, 0.3];
function showProgress(li, phase, fraction) {
  let bar = li.querySelector('progress');
  if (!bar) {
    bar = element('progress');
    bar.max = 1;
    bar.dataset.phase = '0';
    bar.setAttribute('aria-label', `Converting ${li.dataset.name}`);
    li.querySelector('.header').append(bar);
  }
  const shown = Number(bar.dataset.phase);
  if (!(phase >= shown && phase < PHASES.length)) return;
  const clamped = Math.min(1, Math.max(0, Number(fraction) || 0));
  const before = PHASE_SHARES.slice(0, phase).reduce((a, b) => a + b, 0);
  const value = before + PHASE_SHARES[phase] * clamped;
  bar.dataset.phase = String(phase);
  li.querySelector('.state').textContent = PHASES[phase];
  // A bar without a value moves on its own: until the conversion says how
  // far it is, that tells that it runs.
  // (An indeterminate bar's value reads 0.)
  if (value > bar.value) bar.value = value;
}

function figure(kind, caption, url, alt, bytes) {
  const fig = element('figure', kind);
  const img = element('img', kind);
  // A file the browser cannot show either keeps its caption alone.
  img.addEventListener('error', () => fig.classList.add('undecodable'));
  img.src = url;
  img.alt = alt;
  const figcaption = element('figcaption', '', `${caption} `);
  figcaption.append(sizeElement(bytes));
  fig.append(img, figcaption);
  return fig;
}

function link(className, text, url, name) {
  const a = element('a', className, text);
  a.href = url;
  a.download = name;
  return a;
}

// Fills in a finished entry. `head` is the file's first bytes.
function showDone(li, file, result, head) {
  const urls = entryUrls.get(li);
  const name = li.dataset.name;
  li.querySelector('.state').textContent = '';
  li.querySelector('progress')?.remove();
  urls.push(URL.createObjectURL(file));
  const inputUrl = urls.at(-1);
  const pictures = element('div', 'pictures');
  pictures.append(figure('before', 'Before', inputUrl, `Before: ${file.name}`,
                         file.size));
  const outcome = element('p', 'outcome');
  const actions = element('div', 'actions');
  if (result.status === 0) {
    const out = new Blob([result.output], {type: 'image/png'});
    entryOutputs.set(li, out);
    urls.push(URL.createObjectURL(out));
    const outputUrl = urls.at(-1);
    pictures.append(figure('after', 'After', outputUrl, `After: ${name}`,
                           out.size));
    li.dataset.outBytes = String(out.size);
    const larger = out.size >= file.size;
    outcome.append(element('span', larger ? 'larger' : 'saved',
                           savingText(file.size, out.size)));
    actions.append(link('download', 'Download', outputUrl, name));
    if (larger) {
      li.dataset.larger = '';
      actions.append(link('download-original', 'Download the original',
                          inputUrl, file.name));
    }
    const compare = element('button', 'compare', 'Compare');
    compare.type = 'button';
    compare.setAttribute('aria-label', `Compare ${file.name} before and after`);
    actions.append(compare);
  } else {
    outcome.append(element('span', 'reason', reasonFor(result.status, head)));
  }
  const details = element('details', 'log');
  details.append(element('summary', '', 'Messages'),
                 element('pre', 'messages', result.messages));
  li.append(pictures, outcome, actions, details);
  li.dataset.status = String(result.status);
}

// Removes the finished entries, releasing their URLs; the others stay.
function clearDone() {
  for (const li of document.querySelectorAll('#results > .result[data-status]')) {
    for (const url of entryUrls.get(li)) URL.revokeObjectURL(url);
    li.remove();
  }
}

// The successful entries' output names (made unique, in the list's order,
// as "name (2)-kv8.png" for a second "name-kv8.png") and output Blobs.
function successfulOutputs() {
  const taken = new Set();
  const outputs = [];
  for (const li of document.querySelectorAll('#results > .result[data-status="0"]')) {
    let name = li.dataset.name;
    for (let k = 2; taken.has(name); ++k) {
      name = li.dataset.name.replace(/-kv8\.png$/, ` (${k})-kv8.png`);
    }
    taken.add(name);
    outputs.push({name, blob: entryOutputs.get(li)});
  }
  return outputs;
}

// #summary: files done and failed, and the totals before and after over
// the successful ones.
function updateSummary() {
  const all = document.querySelectorAll('#results > .result');
  const done = document.querySelectorAll('#results > .result[data-status]');
  const good = [...document.querySelectorAll('#results > .result[data-status="0"]')];
  const total = (key) => good.reduce((sum, li) => sum + Number(li.dataset[key]), 0);
  const inBytes = total('inBytes');
  const outBytes = total('outBytes');
  const summary = $('#summary');
  summary.hidden = all.length === 0;
  summary.dataset.inBytes = String(inBytes);
  summary.dataset.outBytes = String(outBytes);
  const failed = done.length - good.length;
  const totals = summary.querySelector('.totals');
  totals.replaceChildren(`${done.length} of ${all.length} files done` +
                         (failed ? `, ${failed} failed` : ''));
  if (good.length > 0) {
    totals.append(': ', sizeElement(inBytes), ' → ', sizeElement(outBytes),
                  `, ${savingText(inBytes, outBytes)}`);
  }
  $('#download-all').disabled = good.length === 0;
}
