// SPDX-License-Identifier: MIT
// The package in Node: the module's glue is the browsers' one, which runs
// here too when handed the wasm bytes, read from beside this file.
import {readFile} from 'node:fs/promises';

import createTonaqModule from './tonaq-module.js';
import {bindTonaq} from './tonaq.js';

export {TonaqError, version} from './tonaq.js';

export const {convert, quantize, quantizeRgba} = bindTonaq(async () =>
  createTonaqModule({
    wasmBinary: await readFile(new URL('./tonaq-module.wasm', import.meta.url)),
  }));
