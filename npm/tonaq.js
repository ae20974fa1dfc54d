// SPDX-License-Identifier: MIT
// The package's API over the WebAssembly module, the same for Node and
// browsers: each entry (node.js, browser.js) hands bindTonaq a function
// that instantiates the module its own way.
//
// convert(bytes, {colours, sampleFactor}) is exactly what
//   tonaq -v -n colours -s sampleFactor < input > output
// gives: {png, messages, status}, with `png` the output's bytes (null unless
// status is 0), `messages` the text on standard error and `status` 0 or the
// file's status from the command line's table (1 for an unusable argument,
// a sample factor below 1 among them). It never rejects for an input or an
// argument. quantize gives the bytes alone and rejects with a TonaqError
// where convert gives a status; quantizeRgba gives the palette and indices
// that the command line writes for an 8-bit RGBA PNG of the pixels. All of
// it runs on the library's C API (tonaq.h), a context a call.
import {version} from './version.js';

export {version};

// The statuses of the command line's table that the package gives itself.
const BAD_ARGUMENT = 1;
const NO_MEMORY = 24;

const INT_MIN = -(2 ** 31);
const INT_MAX = 2 ** 31 - 1;

export class TonaqError extends Error {
  constructor(message, status, messages) {
    super(message);
    this.name = 'TonaqError';
    this.status = status;        // the file's status, as convert gives it
    this.messages = messages;    // the text of `tonaq -v`, '' if none
  }
}

// An argument the module cannot be given: the call ends with status 1.
class BadArgument extends Error {}

// The options as the module takes them: undefined where not given, for
// the command line's default. Numbers beyond the range of a C int are
// pinned to it, as the command line pins its -n and -s.
function settings(options) {
  if (options === undefined) options = {};
  if (typeof options !== 'object' || options === null) {
    throw new BadArgument('the options are not an object');
  }
  for (const key of Object.keys(options)) {
    if (key !== 'colours' && key !== 'sampleFactor') {
      throw new BadArgument(`unknown option ${key} (colours, sampleFactor)`);
    }
  }
  const integer = (name) => {
    const value = options[name];
    if (value === undefined) return undefined;
    if (!Number.isInteger(value)) {
      throw new BadArgument(`${name} is not an integer: ${String(value)}`);
    }
    return Math.min(Math.max(value, INT_MIN), INT_MAX);
  };
  return {colours: integer('colours'), sampleFactor: integer('sampleFactor')};
}

// The bytes of an ArrayBuffer or of any view of one, not copied.
function bytesOf(input) {
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) {
    return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  }
  throw new BadArgument('the input is not bytes (a Uint8Array, an ' +
                        'ArrayBuffer or another view of one)');
}

// The pixels of {data, width, height}: 4 bytes a pixel, rows without gaps.
function pixelsOf(image) {
  if (typeof image !== 'object' || image === null) {
    throw new BadArgument('the image is not an object {data, width, height}');
  }
  const {data, width, height} = image;
  if (!(data instanceof Uint8Array || data instanceof Uint8ClampedArray)) {
    throw new BadArgument('image.data is not a Uint8Array or a ' +
                          'Uint8ClampedArray');
  }
  for (const [name, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value) || value < 1 || value > INT_MAX) {
      throw new BadArgument(`image.${name} is not a positive integer: ` +
                            String(value));
    }
  }
  if (data.length !== width * height * 4) {
    throw new BadArgument(`image.data has ${data.length} bytes, not ` +
                          `4 x ${width} x ${height}`);
  }
  return {data: new Uint8Array(data.buffer, data.byteOffset, data.length),
          width, height};
}

// tq_options as the module's compiler lays it out (32-bit: size_t and
// pointers of 4 bytes, the uint64_t max_pixels 8-aligned); tq_options_init
// writes the size first, and a module of another layout is refused.
const OPTIONS = {bytes: 32, colours: 4, sampleFactor: 8, verbose: 12};

const NO_MODULE_MEMORY =
    '  error:  no memory in the WebAssembly module for this input\n';

// The module's memory at `address` as an unsigned 32-bit word, read
// afresh each time, since the memory's views change as it grows.
const word = (module, address) => module.HEAPU32[address >>> 2] >>> 0;

// Blocks of the module's heap, each null when there was no room; all
// released by free().
function allocate(module, ...sizes) {
  const blocks = sizes.map((size) => module._malloc(size) >>> 0);
  blocks.free = () => blocks.forEach((block) => module._free(block));
  blocks.ok = blocks.every((block) => block !== 0);
  return blocks;
}

// The options of `tonaq -v -n colours -s sampleFactor` in the module's
// heap (released by the caller), null when there is no room; the command
// line's defaults for those undefined.
function writeOptions(module, {colours, sampleFactor}) {
  const options = module._malloc(OPTIONS.bytes) >>> 0;
  if (options === 0) return null;
  module._tq_options_init(options);
  if (word(module, options) !== OPTIONS.bytes) {
    module._free(options);
    throw new Error('tonaq: the module\'s tq_options are not of this package\'s layout');
  }
  const set = (offset, value) => {
    if (value !== undefined) module.HEAP32[(options + offset) >>> 2] = value;
  };
  set(OPTIONS.colours, colours);
  set(OPTIONS.sampleFactor, sampleFactor);
  set(OPTIONS.verbose, 1);
  return options;
}

// A context for these settings: {ctx}, or the call's result when there is
// none: the command line's lines for settings it refuses (a sample factor
// below 1: status 1), or no memory.
function openContext(module, chosen) {
  const options = writeOptions(module, chosen);
  if (options === null) return {status: NO_MEMORY, messages: NO_MODULE_MEMORY};
  const ctx = module._tq_ctx_new(options) >>> 0;
  if (ctx !== 0) {
    module._free(options);
    return {ctx};
  }
  const [slot] = allocate(module, 4);
  let status = NO_MEMORY, messages = NO_MODULE_MEMORY;
  if (slot !== 0) {
    status = module._tq_options_check(options, slot);
    const text = word(module, slot);
    if (text !== 0) messages = module.UTF8ToString(text);
    module._tq_free(text);
    // Usable options and no context: the context found no memory, said
    // after the lines of -n the call would have printed first.
    if (status === 0) {
      status = NO_MEMORY;
      messages += NO_MODULE_MEMORY;
    }
  }
  module._free(slot);
  module._free(options);
  return {status, messages};
}

// One call of tq_png_to_png, which converts as the command line's filter
// mode does, over the module's memory.
function pngToPng(module, bytes, chosen) {
  const opened = openContext(module, chosen);
  if (!opened.ctx) return {png: null, messages: opened.messages, status: opened.status};
  const {ctx} = opened;
  const blocks = allocate(module, Math.max(bytes.length, 1), 8);  // in; out, out_len
  const [input, slots] = blocks;
  if (!blocks.ok) {
    blocks.free();
    module._tq_ctx_free(ctx);
    return {png: null, status: NO_MEMORY, messages: NO_MODULE_MEMORY};
  }
  module.HEAPU8.set(bytes, input);
  const status = module._tq_png_to_png(ctx, input, bytes.length, slots, slots + 4);
  const out = word(module, slots), outLength = word(module, slots + 4);
  const png = status === 0 ? module.HEAPU8.slice(out, out + outLength) : null;
  const messages = module.UTF8ToString(module._tq_ctx_messages(ctx));
  module._tq_free(out);
  blocks.free();
  module._tq_ctx_free(ctx);
  return {png, messages, status};
}

// One call of tq_quantize_rgba on {data, width, height} (rows without
// gaps): {palette, indices} beside the status and the messages.
function rgbaToIndices(module, pixels, chosen) {
  const {data, width, height} = pixels;
  const opened = openContext(module, chosen);
  if (!opened.ctx) return {status: opened.status, messages: opened.messages};
  const {ctx} = opened;
  const count = width * height;
  // The pixels; the palette and its count; the indices.
  const blocks = allocate(module, data.length, 1024 + 4, count);
  const [rgba, palette, indices] = blocks;
  if (!blocks.ok) {
    blocks.free();
    module._tq_ctx_free(ctx);
    return {status: NO_MEMORY, messages: NO_MODULE_MEMORY};
  }
  module.HEAPU8.set(data, rgba);
  const status = module._tq_quantize_rgba(ctx, rgba, width, height, 4 * width,
                                          palette, palette + 1024, indices,
                                          count);
  const result = {status, messages: module.UTF8ToString(module._tq_ctx_messages(ctx))};
  if (status === 0) {
    const entries = word(module, palette + 1024);
    result.palette = module.HEAPU8.slice(palette, palette + 4 * entries);
    result.indices = module.HEAPU8.slice(indices, indices + count);
  }
  blocks.free();
  module._tq_ctx_free(ctx);
  return result;
}

// The API over the module that instantiate() resolves to. The module is
// instantiated at the first call and kept. One that ran out of memory
// (growing it can fail outside malloc too, and the copy of an output can
// find no room in the host) is dropped, and the next call instantiates a
// fresh one.
export function bindTonaq(instantiate) {
  let loading = null;
  let loaded = null;  // the last module instantiated, for its sentences

  async function run(work) {
    if (!loading) {
      loading = instantiate();
      loading.catch(() => { loading = null; });
    }
    const module = await loading;
    loaded = module;
    try {
      return work(module);
    } catch (error) {
      if (!(error instanceof RangeError ||
            error instanceof WebAssembly.RuntimeError)) {
        throw error;
      }
      loading = null;
      return {png: null, status: NO_MEMORY,
              messages: `  error:  the WebAssembly module ran out of ` +
                        `memory: ${error}\n`};
    }
  }

  // The library's sentence for a status (tq_strerror).
  function sentence(status) {
    return loaded.UTF8ToString(loaded._tq_strerror(status));
  }

  function convertBytes(input, options) {
    return run((module) => pngToPng(module, bytesOf(input), settings(options)));
  }

  async function convert(input, options) {
    try {
      return await convertBytes(input, options);
    } catch (error) {
      if (!(error instanceof BadArgument)) throw error;
      return {png: null, messages: '', status: BAD_ARGUMENT};
    }
  }

  // What `conversion` resolves to, when it succeeded; a TonaqError else.
  async function succeeded(conversion) {
    let result;
    try {
      result = await conversion();
    } catch (error) {
      if (!(error instanceof BadArgument)) throw error;
      throw new TonaqError(`tonaq: ${sentence(BAD_ARGUMENT)}: ${error.message}`,
                           BAD_ARGUMENT, '');
    }
    if (result.status !== 0) {
      throw new TonaqError(`tonaq: ${sentence(result.status)} (status ` +
                           `${result.status})`, result.status, result.messages);
    }
    return result;
  }

  async function quantize(input, options) {
    return (await succeeded(() => convertBytes(input, options))).png;
  }

  async function quantizeRgba(image, options) {
    const {palette, indices, messages} = await succeeded(() => run(
        (module) => rgbaToIndices(module, pixelsOf(image), settings(options))));
    return {palette, indices, messages};
  }

  return {convert, quantize, quantizeRgba};
}
