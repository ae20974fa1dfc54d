// SPDX-License-Identifier: MIT
// A Web Worker that holds one tonaq module, so the page stays responsive
// while a file is converted; the page runs several (pool.js). It answers
// one request at a time:
//   {id, bytes, colours, sample}
//     -> {id, progress: {phase, fraction}}, as often as it knows more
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

let module = null;
// The id of the request being converted, which progress reports carry.
let currentId = null;

async function load() {
  module = await createTonaqModule();
  connectModuleProgress(module);
}

function reportProgress(phase, fraction) {
  if (currentId !== null) {
    postMessage({id: currentId, progress: {phase, fraction}});
  }
}

// Where the conversion's own progress will reach the page. The module has
// no progress hook yet, so today only the phase the worker itself knows
// is reported (reading, as a file arrives). Once the module exports a
// setter of a callback `void (*)(void* user, int phase, double fraction)`,
// called at least every 10% of the samples while learning and every 10% of
// the rows while mapping and writing, it is connected here: the callback
// made with module.addFunction((user, phase, fraction) =>
// reportProgress(phase, fraction), 'viid') and handed to the setter, once
// per module.
function connectModuleProgress(_module) {}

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
  const status = M._tq_quantize_png(input, bytes.length, colours, sample,
                                    slots, slots + 4, slots + 8);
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
