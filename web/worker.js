// SPDX-License-Identifier: MIT
// The Web Worker that holds the tonaq module, so the page stays responsive
// while a file is converted. It answers the page's requests one at a time:
//   {id, bytes, colours, sample} -> {id, status, output, messages}
// and first posts {ready: true, version, colours, sample} (the module's -V
// text and defaults) or {ready: false, error}.
'use strict';
importScripts('tonaq.js');

// The out-of-memory status of the command line's table.
const NO_MEMORY = 24;

let module = null;

async function load() {
  module = await createTonaqModule();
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

let loading = load().then(
    () => postMessage({
      ready: true,
      version: module.UTF8ToString(module._tq_version_text()),
      colours: module._tq_default_colours(),
      sample: module._tq_default_sample_factor(),
    }),
    (error) => postMessage({ready: false, error: String(error)}));

onmessage = async (event) => {
  const {id, bytes, colours, sample} = event.data;
  await loading;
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
  const transfer = result.output ? [result.output.buffer] : [];
  postMessage({id, ...result}, transfer);
};
