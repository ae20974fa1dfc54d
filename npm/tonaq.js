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
// that the command line writes for an 8-bit RGBA PNG of the pixels.
import {version} from './version.js';
import {decodePalettePng, encodeRgbaPng} from './rgba-png.js';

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

// The options as the module takes them. Numbers beyond the range of a C int
// are pinned to it, as the command line pins its -n and -s.
function settings(module, options) {
  if (options === undefined) options = {};
  if (typeof options !== 'object' || options === null) {
    throw new BadArgument('the options are not an object');
  }
  for (const key of Object.keys(options)) {
    if (key !== 'colours' && key !== 'sampleFactor') {
      throw new BadArgument(`unknown option ${key} (colours, sampleFactor)`);
    }
  }
  const integer = (name, fallback) => {
    const value = options[name] === undefined ? fallback : options[name];
    if (!Number.isInteger(value)) {
      throw new BadArgument(`${name} is not an integer: ${String(value)}`);
    }
    return Math.min(Math.max(value, INT_MIN), INT_MAX);
  };
  return {
    colours: integer('colours', module._tq_default_colours()),
    sampleFactor: integer('sampleFactor', module._tq_default_sample_factor()),
  };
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

// One run of the module's C API: tq_quantize_png, which converts as the
// command line's filter mode does, over the module's memory.
function pngToPng(module, bytes, colours, sampleFactor) {
  const input = module._malloc(Math.max(bytes.length, 1)) >>> 0;
  const slots = module._malloc(12) >>> 0;  // out, out_len, messages
  if (input === 0 || slots === 0) {
    module._free(input);
    module._free(slots);
    return {png: null, status: NO_MEMORY,
            messages: '  error:  no memory in the WebAssembly module for ' +
                      'this input\n'};
  }
  module.HEAPU8.set(bytes, input);
  const status = module._tq_quantize_png(input, bytes.length, colours,
                                         sampleFactor, slots, slots + 4,
                                         slots + 8);
  module._free(input);
  const word = (address) => module.HEAPU32[address >>> 2] >>> 0;
  const out = word(slots), outLength = word(slots + 4), text = word(slots + 8);
  const png = status === 0 ? module.HEAPU8.slice(out, out + outLength) : null;
  const messages = text ? module.UTF8ToString(text) : '';
  module._tq_release(out);
  module._tq_release(text);
  module._free(slots);
  return {png, messages, status};
}

// The API over the module that instantiate() resolves to. The module is
// instantiated at the first call and kept. One that ran out of memory
// (growing it can fail outside malloc too, and the copy of an output can
// find no room in the host) is dropped, and the next call instantiates a
// fresh one.
export function bindTonaq(instantiate) {
  let loading = null;

  async function run(work) {
    if (!loading) {
      loading = instantiate();
      loading.catch(() => { loading = null; });
    }
    const module = await loading;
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

  function convertBytes(input, options) {
    return run((module) => {
      const bytes = bytesOf(input);
      const {colours, sampleFactor} = settings(module, options);
      return pngToPng(module, bytes, colours, sampleFactor);
    });
  }

  async function convert(input, options) {
    try {
      return await convertBytes(input, options);
    } catch (error) {
      if (!(error instanceof BadArgument)) throw error;
      return {png: null, messages: '', status: BAD_ARGUMENT};
    }
  }

  // What `convert` resolves to, for a conversion that succeeded; a
  // TonaqError else.
  async function succeeded(conversion) {
    let result;
    try {
      result = await conversion();
    } catch (error) {
      if (!(error instanceof BadArgument)) throw error;
      throw new TonaqError(`tonaq: ${error.message}`, BAD_ARGUMENT, '');
    }
    if (result.status !== 0) {
      throw new TonaqError('tonaq could not convert the image (status ' +
                           `${result.status})`, result.status, result.messages);
    }
    return result;
  }

  async function quantize(input, options) {
    return (await succeeded(() => convertBytes(input, options))).png;
  }

  async function quantizeRgba(image, options) {
    let pixels;
    const {png, messages} = await succeeded(() => {
      pixels = pixelsOf(image);
      return convertBytes(
          encodeRgbaPng(pixels.data, pixels.width, pixels.height), options);
    });
    const {palette, indices} =
        await decodePalettePng(png, pixels.width, pixels.height);
    return {palette, indices, messages};
  }

  return {convert, quantize, quantizeRgba};
}
