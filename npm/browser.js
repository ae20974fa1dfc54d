// SPDX-License-Identifier: MIT
// The package in browsers and bundlers: the module's glue fetches
// tonaq-module.wasm from beside itself, by new URL(..., import.meta.url),
// which bundlers follow and copy into their output.
import createTonaqModule from './tonaq-module.js';
import {bindTonaq} from './tonaq.js';

export {TonaqError, version} from './tonaq.js';

export const {convert, quantize, quantizeRgba} =
  bindTonaq(() => createTonaqModule());
