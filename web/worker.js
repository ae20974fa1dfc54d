// SPDX-License-Identifier: MIT
// A Web Worker that holds one tonaq module, so the page stays responsive
// while a file is converted; the page runs several (pool.js). It answers
// one request at a time:
//   {id, bytes, colours, sample}
//     -> {id, progress: {phase, fraction}}, at each phase's start and end
//        and every twentieth of a phase at least
//     -> {id, status, output, messages}
// Phases are 0 reading, 1 learning, 2 mapping and writing (they go row by
// row together); fractions go from 0 to 1 within a phase. First it posts
// {ready: true, version, colours, sample, statusTexts} (the module's -V
// text, its defaults, and the sentence of every status) or
// {ready: false, error}.
'use strict';
importScripts('tonaq.js');

// The out-of-memory status of the command line's table.
const NO_MEMORY = 24;
// Statuses are below this; statusTexts holds the sentence of each known one.
const STATUS_LIMIT = 128;

const READING = 0;
// The module reports every hundredth of a phase; posting a report costs
// far more than the call, so the page is told each twentieth (no gap then
// passes a tenth), each phase's start and end, and any fall (the page
// holds its bar against those): about 45 messages a file, not 200.
const REPORT_STEP = 0.05;

let module = null;
// The id of the request being converted, which progress reports carry, and
// the last report posted for it.
let currentId = null;
let posted = {phase: -1, fraction: 0};

async function load() {
  module = await createTonaqModule();
  connectModuleProgress(module);
}

function reportProgress(phase, fraction) {
  if (currentId === null) return;
  const step = fraction - posted.fraction;
  if (phase === posted.phase && fraction < 1 && step >= 0 && step < REPORT_STEP) {
    return;
  }
  posted = {phase, fraction};
  postMessage({id: currentId, progress: {phase, fraction}});
}

// The module's progress hook: a function of its table, made once per
// module (a fresh module makes its own), that tq_quantize_png_progress
// calls as `void (*)(void* user, int phase, double fraction)` after every
// hundredth of the samples while learning and of the rows while mapping
// and writing.
let moduleProgress = 0;

function connectModuleProgress(m) {
  moduleProgress = m.addFunction(
      (_user, phase, fraction) => reportProgress(phase, fraction), 'viid');
}

// Reads a 32-bit unsigned value at a byte address of the module's memory
// (addresses reach 4 GiB, so they are unsigned too).
function u32(address) {
  return module.HEAPU32[address >>> 2] >>> 0;
}

function quantize(bytes, colours, sample) {
  const M = module;
  const input = M._malloc(Math.max(bytes.length, 1)) >>> 0;
  const slots = M._malloc(12) >>> 0;  // out, out_len, messages
  if (input === 0 || slots === 0) {
    M._free(input);
    M._free(slots);
    return {status: NO_MEMORY, output: null,
            messages: '  error:  the browser has no memory for this file\n'};
  }
  M.HEAPU8.set(bytes, input);
  const status = M._tq_quantize_png_progress(input, bytes.length, colours,
                                             sample, moduleProgress, 0, slots,
                                             slots + 4, slots + 8);
  M._free(input);
  const out = u32(slots), outLength = u32(slots + 4), text = u32(slots + 8);
  const output = status === 0 ? M.HEAPU8.slice(out, out + outLength) : null;
  const messages = text ? M.UTF8ToString(text) : '';
  M._tq_release(out);
  M._tq_release(text);
  M._free(slots);
  return {status, output, messages};
}

function statusTexts() {
  const text = (status) => module.UTF8ToString(module._tq_status_text(status));
  const texts = {unknown: text(-1)};
  for (let status = 0; status < STATUS_LIMIT; ++status) {
    if (text(status) !== texts.unknown) texts[status] = text(status);
  }
  return texts;
}

let loading = load().then(
    () => postMessage({
      ready: true,
      version: module.UTF8ToString(module._tq_version_text()),
      colours: module._tq_default_colours(),
      sample: module._tq_default_sample_factor(),
      statusTexts: statusTexts(),
    }),
    (error) => postMessage({ready: false, error: String(error)}));

onmessage = async (event) => {
  const {id, bytes, colours, sample} = event.data;
  try {
    await loading;
  } catch (error) {
    postMessage({id, status: NO_MEMORY, output: null,
                 messages: `  error:  no memory for a fresh module: ${error}\n`});
    return;
  }
  currentId = id;
  posted = {phase: -1, fraction: 0};
  reportProgress(READING, 0);
  let result;
  try {
    result = quantize(new Uint8Array(bytes), colours, sample);
  } catch (error) {
    // Growing the memory can fail outside malloc too; the module is then
    // unusable, so a fresh one takes the next file.
    result = {status: NO_MEMORY, output: null,
              messages: `  error:  the browser ran out of memory: ${error}\n`};
    loading = load();
  }
  currentId = null;
  const transfer = result.output ? [result.output.buffer] : [];
  postMessage({id, ...result}, transfer);
};
