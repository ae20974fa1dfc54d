// SPDX-License-Identifier: MIT
// The npm package as Node users meet it, against the native program.
//
//   node node_test.mjs TONAQ PHOTO README...
//
// Run from a folder where the package's tarball is installed (node_modules/
// tonaq), so that `import ... from 'tonaq'` resolves as a user's does.
// Compares convert and quantize with `tonaq -v -n N -s S < input` over the
// shared PNG suites and corpus (TONAQ_SHARED_DIR) and inputs made here, at
// two settings: output bytes, messages and statuses; quantizeRgba with the
// decoded output of tonaq for an 8-bit RGBA PNG of the same pixels; the
// input types, the bad arguments, the sample factor below 1 and a context
// the module has no memory for; and runs the Node example of each README on
// PHOTO.
import {spawn} from 'node:child_process';
import {mkdtemp, readdir, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import zlib from 'node:zlib';

import {convert, quantize, quantizeRgba, TonaqError, version} from 'tonaq';

const [tonaq, photo, ...readmes] = process.argv.slice(2);
const SETTINGS = [
  {options: {}, args: ['-n', '256', '-s', '3']},
  {options: {colours: 64, sampleFactor: 10}, args: ['-n', '64', '-s', '10']},
];
const QUANTIZE_ALSO_BELOW = 256 * 1024;  // bytes of input
// The statuses a file can end with: the command line's table.
const STATUSES = new Set([0, 14, 15, 16, 17, 18, 21, 24, 25, 34, 35, 45, 55, 99]);

let checks = 0, failures = 0;
// A value for a failure's line: bytes by their length alone.
const shown = (value) => value instanceof Uint8Array
    ? `${value.length} bytes` : String(value);

function expect(ok, what) {
  checks++;
  if (ok) return;
  failures++;
  if (failures <= 30) console.error('FAIL:', what);
}

const same = (a, b) => a !== null && b !== null && a.length === b.length &&
    Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length),
                   Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;

// At most `limit` native runs at a time: the machine is shared.
const limit = Math.max(1, Math.min(8, Math.floor(os.cpus().length / 2)));
let running = 0;
const queue = [];

// Runs the native program on `input` and gives its status and outputs.
async function native(args, input) {
  if (running >= limit) await new Promise((resolve) => queue.push(resolve));
  running++;
  try {
    return await new Promise((resolve, reject) => {
      const child = spawn(tonaq, args, {stdio: ['pipe', 'pipe', 'pipe']});
      const out = [], err = [];
      child.stdout.on('data', (d) => out.push(d));
      child.stderr.on('data', (d) => err.push(d));
      child.on('error', reject);
      child.on('close', (status) => resolve({
        status, stdout: Buffer.concat(out),
        stderr: Buffer.concat(err).toString('latin1')}));
      child.stdin.on('error', () => {});  // it may stop reading early
      child.stdin.end(input);
    });
  } finally {
    running--;
    queue.shift()?.();
  }
}

async function pngFiles(folder) {
  const found = [];
  for (const entry of await readdir(folder, {withFileTypes: true})) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) found.push(...await pngFiles(full));
    else if (entry.name.toLowerCase().endsWith('.png')) found.push(full);
  }
  return found.sort();
}

// ---- PNG files of the test's own, with Node's zlib ----

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4), crc = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  crc.writeUInt32BE(crcOf(body));
  return Buffer.concat([length, body, crc]);
}

function crcOf(bytes) {
  let c = ~0;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return ~c >>> 0;
}

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// An 8-bit RGBA PNG of `data`, compressed by Node's zlib.
function rgbaPng(data, width, height) {
  const stride = width * 4;
  const raw = Buffer.alloc(height * (stride + 1));  // filter bytes 0
  for (let y = 0; y < height; y++) {
    raw.set(data.subarray(y * stride, (y + 1) * stride), y * (stride + 1) + 1);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([SIGNATURE, chunk('IHDR', header),
                        chunk('IDAT', zlib.deflateSync(raw)),
                        chunk('IEND', Buffer.alloc(0))]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Width, height, colour type, PLTE, tRNS and unfiltered rows of an 8-bit PNG
// that is not interlaced (null for any other).
function decode(png) {
  let at = 8, header = null, plte = null, trns = Buffer.alloc(0);
  const idat = [];
  while (at + 8 <= png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = data;
    else if (type === 'PLTE') plte = data;
    else if (type === 'tRNS') trns = data;
    else if (type === 'IDAT') idat.push(data);
    at += 12 + length;
  }
  if (!header || header[8] !== 8 || header[12] !== 0) return null;
  const width = header.readUInt32BE(0), height = header.readUInt32BE(4);
  const type = header[9];
  const channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[type];
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const at = y * stride + i;
      const a = i >= channels ? pixels[at - channels] : 0;
      const b = y > 0 ? pixels[at - stride] : 0;
      const c = i >= channels && y > 0 ? pixels[at - stride - channels] : 0;
      const x = raw[y * (stride + 1) + 1 + i];
      switch (filter) {
        case 0: pixels[at] = x; break;
        case 1: pixels[at] = x + a; break;
        case 2: pixels[at] = x + b; break;
        case 3: pixels[at] = x + ((a + b) >> 1); break;
        default: pixels[at] = x + paeth(a, b, c);
      }
    }
  }
  return {width, height, type, plte, trns, pixels};
}

// RGBA pixels of an 8-bit RGB or RGBA PNG, or null.
function rgbaOf(png) {
  const image = decode(png);
  if (!image || (image.type !== 2 && image.type !== 6)) return null;
  if (image.type === 6) return image;
  const pixels = new Uint8Array(image.width * image.height * 4);
  for (let i = 0; i < image.width * image.height; i++) {
    pixels.set(image.pixels.subarray(3 * i, 3 * i + 3), 4 * i);
    pixels[4 * i + 3] = 255;
  }
  return {...image, pixels};
}

// ---- the checks ----

// The native runs of every input at both settings (the large images at the
// fast one alone), started at once.
function fileJobs(inputs) {
  const jobs = [];
  for (const [name, bytes] of inputs) {
    const settings = name.startsWith('corpus/large/') ? SETTINGS.slice(1) : SETTINGS;
    for (const {options, args} of settings) {
      jobs.push({name, bytes, options, args,
                 want: native(['-v', ...args], bytes)});
    }
  }
  return jobs;
}

// The native runs go first: while the module works, the event loop that
// feeds them waits.
async function checkFiles(jobs) {
  const nativeStarted = performance.now();
  await Promise.all(jobs.map((j) => j.want));
  const nativeSeconds = (performance.now() - nativeStarted) / 1000;
  const started = performance.now();
  for (const {name, bytes, options, args, want: wanted} of jobs) {
    const want = await wanted;
    const label = `${name} ${args.join(' ')}`;
    const got = await convert(bytes, options);
    expect(STATUSES.has(got.status), `${label}: status ${got.status}`);
    expect((got.status === 0) === (want.status === 0),
           `${label}: status ${got.status}, native exit ${want.status}`);
    expect(got.messages === want.stderr,
           `${label}: messages ${JSON.stringify(got.messages)} != ` +
           JSON.stringify(want.stderr));
    if (got.status === 0) {
      expect(got.png instanceof Uint8Array && same(got.png, want.stdout),
             `${label}: output differs from native (${got.png?.length} ` +
             `against ${want.stdout.length} bytes)`);
    } else {
      expect(got.png === null, `${label}: a failed input gives bytes`);
    }
    // quantize differs from convert only in how it answers: checked on the
    // inputs that take no time.
    if (bytes.length > QUANTIZE_ALSO_BELOW) continue;
    try {
      const bytesOut = await quantize(bytes, options);
      expect(got.status === 0 && same(bytesOut, got.png),
             `${label}: quantize resolves where convert gives ${got.status}`);
    } catch (error) {
      expect(error instanceof TonaqError && error.status === got.status &&
             error.messages === got.messages && got.status !== 0,
             `${label}: quantize rejects with ${shown(error)} (status ` +
             `${error.status}) where convert gives ${got.status}`);
    }
  }
  const moduleSeconds = (performance.now() - started) / 1000;
  // Several calls at once share the one module and still get their own.
  const batch = jobs.slice(0, 24);
  const together = await Promise.all(batch.map((j) => convert(j.bytes, j.options)));
  for (const [k, job] of batch.entries()) {
    const want = await job.want;
    expect(together[k].messages === want.stderr &&
           (want.status !== 0 || same(together[k].png, want.stdout)),
           `${job.name}: not the native result among calls made at once`);
  }
  console.error(`convert and quantize: ${jobs.length} runs; native ` +
                `${nativeSeconds.toFixed(1)} s on ${limit} processes, the ` +
                `package ${moduleSeconds.toFixed(1)} s in one thread`);
}

// The first call, on an input larger than the module's first memory: the
// copy of the input grows it, and nothing may still write through the
// views of the memory before. The bytes after IEND are never read.
async function checkFirstCallGrows(png) {
  const input = Buffer.concat([png, Buffer.alloc(64 << 20, 0xab)]);
  const want = await native(['-v'], input);
  const got = await convert(input).catch((error) => ({status: String(error)}));
  expect(got.status === 0 && same(got.png, want.stdout) &&
         got.messages === want.stderr,
         `a first input of ${input.length} bytes: status ${got.status}, ` +
         `not the native result`);
}

// Every kind of bytes a caller may hold gives the same output.
async function checkInputTypes(png) {
  const want = (await native(['-v'], png)).stdout;
  const framed = new Uint8Array(png.length + 13).fill(0xee);
  framed.set(png, 7);
  const copy = new Uint8Array(png);
  const cases = {
    'a Buffer': png,
    'a Uint8Array': copy,
    'an ArrayBuffer': copy.buffer,
    'a DataView': new DataView(copy.buffer),
    'a view in the middle of a larger buffer': framed.subarray(7, 7 + png.length),
    'a Uint8ClampedArray': new Uint8ClampedArray(copy.buffer),
  };
  for (const [what, input] of Object.entries(cases)) {
    const got = await convert(input);
    expect(got.status === 0 && same(got.png, want),
           `input as ${what}: status ${got.status}, not the native bytes`);
  }
}

// Options the command line also takes: the same status, messages and bytes.
const LIKE_THE_COMMAND_LINE = [
  {options: {sampleFactor: 0}, args: ['-s', '0']},
  {options: {sampleFactor: -3}, args: ['-s-3']},
  {options: {colours: 300, sampleFactor: 0}, args: ['-n', '300', '-s', '0']},
  {options: {colours: 300}, args: ['-n', '300']},
  {options: {colours: 1}, args: ['-n', '1']},
  {options: {colours: -7}, args: ['-n-7']},
  // Past the range of an int, pinned to it as the command line pins -n.
  {options: {colours: 1e12}, args: ['-n', '1000000000000']},
  {options: {colours: -1e12}, args: ['-n-1000000000000']},
  {options: {sampleFactor: 2 ** 40}, args: ['-s', String(2 ** 40)]},
];

// Arguments no command line can give: status 1 with no messages.
const UNUSABLE = [
  ['colours 2.5', 'png', {colours: 2.5}],
  ['colours NaN', 'png', {colours: NaN}],
  ['colours Infinity', 'png', {colours: Infinity}],
  ['colours as text', 'png', {colours: '16'}],
  ['colours null', 'png', {colours: null}],
  ['sampleFactor as text', 'png', {sampleFactor: '3'}],
  ['the American spelling', 'png', {colors: 16}],
  ["the page's option name", 'png', {sample: 3}],
  ['options as text', 'png', '256'],
  ['options null', 'png', null],
  ['input as text', 'text', undefined],
  ['no input', undefined, undefined],
  ['input null', null, undefined],
  ['input an array of numbers', [137, 80, 78, 71], undefined],
  ['input a plain object', {length: 8}, undefined],
];

async function checkArguments(png) {
  for (const {options, args} of LIKE_THE_COMMAND_LINE) {
    const want = await native(['-v', ...args], png);
    const label = `options ${JSON.stringify(options)} against ${args.join(' ')}`;
    const got = await convert(png, options);
    expect(got.messages === want.stderr,
           `${label}: messages ${JSON.stringify(got.messages)} != ` +
           JSON.stringify(want.stderr));
    if (want.status === 0) {
      expect(got.status === 0 && same(got.png, want.stdout),
             `${label}: status ${got.status}, not the native bytes`);
      continue;
    }
    expect(want.status === 1 && got.status === 1 && got.png === null,
           `${label}: status ${got.status}, native exit ${want.status}`);
    const error = await quantize(png, options).catch((e) => e);
    expect(error instanceof TonaqError && error.status === 1 &&
           error.messages === want.stderr,
           `${label}: quantize gives ${shown(error)}, not a TonaqError with status 1`);
  }
  for (const [what, input, options] of UNUSABLE) {
    const bytes = input === 'png' ? png : input === 'text' ? 'a PNG' : input;
    const got = await convert(bytes, options);
    expect(got.status === 1 && got.png === null && got.messages === '',
           `${what}: convert gives status ${got.status}, ` +
           `${got.png ? shown(got.png) : 'no png'}`);
    const error = await quantize(bytes, options).catch((e) => e);
    expect(error instanceof TonaqError && error instanceof Error &&
           error.status === 1 && error.messages === '' &&
           error.name === 'TonaqError' && error.message.length > 0,
           `${what}: quantize gives ${shown(error)}, not a TonaqError with status 1`);
  }
}

// The package over a module whose tq_ctx_new finds no memory, as a context
// can when the module's memory is all taken: usable options give status 24
// and the lines of -n that the command line prints before a file, then the
// package's no-memory line; refused ones give the refusal as before.
const NO_MODULE_MEMORY =
    '  error:  no memory in the WebAssembly module for this input\n';
async function checkNoContext(png) {
  const installed = (file) => pathToFileURL(path.resolve('node_modules', 'tonaq', file));
  const {bindTonaq} = await import(installed('tonaq.js'));
  const {default: createTonaqModule} = await import(installed('tonaq-module.js'));
  const wasmBinary = await readFile(new URL(installed('tonaq-module.wasm')));
  const starved = bindTonaq(async () => {
    const module = await createTonaqModule({wasmBinary});
    return Object.create(module, {_tq_ctx_new: {value: () => 0}});
  });
  for (const {options, args} of [{options: {}, args: []}, ...LIKE_THE_COMMAND_LINE]) {
    const want = await native(['-v', ...args], png);
    const label = `no context, options ${JSON.stringify(options)}`;
    const got = await starved.convert(png, options);
    if (want.status !== 0) {
      expect(got.status === 1 && got.messages === want.stderr,
             `${label}: status ${got.status}, messages ${JSON.stringify(got.messages)}`);
      continue;
    }
    const before = got.messages.slice(0, -NO_MODULE_MEMORY.length);
    expect(got.status === 24 && got.png === null &&
           got.messages.endsWith(NO_MODULE_MEMORY) && want.stderr.startsWith(before) &&
           (args.length > 0 || before === ''),
           `${label}: status ${got.status}, messages ${JSON.stringify(got.messages)}`);
  }
}

// Pixels made here: the network's path, the exact colours' path (few
// colours, invisible pixels of any colour among them) and the edges.
function madePixels() {
  const made = [];
  const image = (name, width, height, pixel) => {
    const data = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) data.set(pixel(x, y), 4 * (y * width + x));
    }
    made.push({name, width, height, data});
  };
  image('gradient with translucency', 96, 64, (x, y) =>
    [(x * 7 + y * 3) & 255, (x * 2) & 255, (y * 4) & 255,
     x < 48 ? 255 : 40 + y * 3]);
  image('five opaque colours', 40, 30, (x, y) =>
    [[200, 10, 10], [10, 200, 10], [10, 10, 200], [0, 0, 0], [250, 250, 250]]
        [(x + y) % 5].concat([255]));
  image('few colours, invisible ones of any colour', 33, 17, (x, y) =>
    (x + y) % 3 === 0 ? [x * 7 & 255, y * 11 & 255, 3, 0]
                      : (x % 2 ? [255, 0, 0, 128] : [0, 0, 255, 255]));
  image('all invisible', 20, 20, (x, y) => [x, y, x ^ y, 0]);
  image('one pixel', 1, 1, () => [12, 34, 56, 78]);
  image('one row', 300, 1, (x) => [x & 255, 255 - (x & 255), 7, 255]);
  image('one column', 1, 300, (x, y) => [y & 255, 3, 255 - (y & 255), 200]);
  let seed = 12345;  // a linear congruential generator: noise, every run alike
  image('noise', 64, 64, () => [0, 0, 0, 0].map(() =>
    (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24));
  return made;
}

// The native runs of an RGBA PNG of every image at both settings.
function rgbaJobs(sources) {
  const jobs = [];
  for (const [k, source] of sources.entries()) {
    const png = rgbaPng(source.data, source.width, source.height);
    for (const {options, args} of SETTINGS) {
      jobs.push({k, ...source, options, args, want: native(['-v', ...args], png)});
    }
  }
  return jobs;
}

async function checkRgba(jobs) {
  await Promise.all(jobs.map((j) => j.want));
  let count = 0;
  const started = performance.now();
  for (const {k, name, width, height, data, options, args, want: wanted} of jobs) {
    const label = `quantizeRgba ${name} ${args.join(' ')}`;
    const want = await wanted;
    const written = want.status === 0 ? decode(want.stdout) : null;
    expect(written && written.type === 3, `${label}: native gives no palette PNG`);
    if (!written) continue;
    const palette = new Uint8Array(written.plte.length / 3 * 4);
    for (let i = 0; i < palette.length / 4; i++) {
      palette.set(written.plte.subarray(3 * i, 3 * i + 3), 4 * i);
      palette[4 * i + 3] = i < written.trns.length ? written.trns[i] : 255;
    }
    // Half the images as a canvas's ImageData holds its pixels.
    const pixels = k % 2 ? new Uint8ClampedArray(data) : data;
    const got = await quantizeRgba({data: pixels, width, height}, options)
        .catch((error) => ({palette: null, indices: null, messages: String(error)}));
    expect(got.palette instanceof Uint8Array && same(got.palette, palette),
           `${label}: palette differs (${got.palette?.length / 4} against ` +
           `${palette.length / 4} entries; ${got.messages})`);
    expect(got.indices instanceof Uint8Array &&
           got.indices.length === width * height &&
           same(got.indices, written.pixels),
           `${label}: indices differ`);
    expect(got.messages === want.stderr, `${label}: messages differ`);
    count++;
  }
  console.error(`quantizeRgba: ${count} runs against the native decoded ` +
                `output, ${((performance.now() - started) / 1000).toFixed(1)} s`);

  const {data, width, height} = jobs[0];
  const bad = [
    ['data one byte short', {data: data.subarray(1), width, height}],
    ['width 0', {data: new Uint8Array(0), width: 0, height}],
    ['height -1', {data, width, height: -1}],
    ['width 1.5', {data, width: 1.5, height}],
    ['width past an int', {data, width: 2 ** 31, height: 1}],
    ['data a plain array', {data: [...data], width, height}],
    ['data 16-bit', {data: new Uint16Array(data), width, height}],
    ['data missing', {width, height}],
    ['no image', undefined],
    ['image null', null],
  ];
  for (const [what, image] of bad) {
    const error = await quantizeRgba(image).catch((e) => e);
    expect(error instanceof TonaqError && error.status === 1,
           `quantizeRgba with ${what}: ${shown(error)}, not a TonaqError with status 1`);
  }
  const want = await native(['-v', '-s', '0'], rgbaPng(data, width, height));
  const error = await quantizeRgba({data, width, height}, {sampleFactor: 0})
      .catch((e) => e);
  expect(error instanceof TonaqError && error.status === 1 &&
         error.messages === want.stderr,
         `quantizeRgba with sampleFactor 0: ${shown(error)}`);
}

// The code blocks of a Markdown file, fenced or indented.
function codeBlocks(markdown) {
  const blocks = [];
  let fenced = null, indented = null;
  for (const line of markdown.split('\n')) {
    if (fenced) {
      if (line.startsWith('```')) {
        blocks.push(fenced.join('\n'));
        fenced = null;
      } else {
        fenced.push(line);
      }
    } else if (line.startsWith('```')) {
      fenced = [];
    } else if (line.startsWith('    ') || (indented && line.trim() === '')) {
      (indented ??= []).push(line.slice(4));
    } else if (indented) {
      blocks.push(indented.join('\n'));
      indented = null;
    }
  }
  if (indented) blocks.push(indented.join('\n'));
  return blocks;
}

// The Node example of each README, run where photo.png is PHOTO: it writes
// photo-kv8.png with the native program's bytes.
async function checkReadmeExamples() {
  const image = await readFile(photo);
  for (const readme of readmes) {
    const examples = codeBlocks(await readFile(readme, 'utf8'))
        .filter((b) => b.includes("from 'tonaq'") && b.includes('photo.png'));
    expect(examples.length === 1,
           `${readme}: ${examples.length} Node examples on photo.png, not 1`);
    if (examples.length !== 1) continue;
    const lines = examples[0].trim().split('\n').filter((l) => l.trim());
    expect(lines.length <= 5, `${readme}: the example has ${lines.length} lines`);
    const dir = await mkdtemp(path.join(process.cwd(), 'example-'));
    await writeFile(path.join(dir, 'example.mjs'), examples[0]);
    await writeFile(path.join(dir, 'photo.png'), image);
    const run = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['example.mjs'],
                          {cwd: dir, stdio: ['ignore', 'pipe', 'pipe']});
      const err = [];
      child.stderr.on('data', (d) => err.push(d));
      child.on('close', (status) => resolve({status, stderr: String(Buffer.concat(err))}));
    });
    expect(run.status === 0, `${readme}: the example fails: ${run.stderr}`);
    const written = await readFile(path.join(dir, 'photo-kv8.png')).catch(() => null);
    // The options it names, as the command line's.
    const args = [];
    for (const [option, flag] of [['colours', '-n'], ['sampleFactor', '-s']]) {
      const value = examples[0].match(new RegExp(`${option}: (\\d+)`));
      if (value) args.push(flag, value[1]);
    }
    const want = await native(args, image);
    expect(same(written, want.stdout),
           `${readme}: the example's photo-kv8.png is not the native output`);
    await rm(dir, {recursive: true});
  }
}

async function main() {
  const started = performance.now();
  const image = await readFile(photo);
  await checkFirstCallGrows(image);
  const nativeVersion = (await native(['-V'], Buffer.alloc(0))).stderr;
  expect(typeof version === 'string' && version === nativeVersion,
         `version ${JSON.stringify(version)} is not the text of -V`);

  const made = [['made/empty.png', Buffer.alloc(0)],
                ['made/not-a-png.png', Buffer.concat([Buffer.from('GIF89a'),
                                                      Buffer.alloc(40)])]];
  made.push(['made/truncated.png', image.subarray(0, image.length >> 1)]);
  const inputs = [...made];
  const shared = process.env.TONAQ_SHARED_DIR || '';
  const sources = madePixels();
  let sharedFound = false;
  try {
    for (const sub of ['testdata', 'corpus']) {
      for (const file of await pngFiles(path.join(shared, sub))) {
        inputs.push([path.relative(shared, file), await readFile(file)]);
      }
    }
    sharedFound = true;
  } catch {
    console.error(`note: shared test data not found at ${JSON.stringify(shared)}; ` +
                  'checking the inputs made here only');
  }
  if (sharedFound) {
    for (const sub of ['corpus/photos', 'corpus/alpha']) {
      for (const file of await pngFiles(path.join(shared, sub))) {
        const rgba = rgbaOf(await readFile(file));
        if (rgba) sources.push({name: path.relative(shared, file), data: rgba.pixels,
                                width: rgba.width, height: rgba.height});
      }
    }
  }

  await checkFiles(fileJobs(inputs));
  await checkInputTypes(image);
  await checkArguments(image);
  await checkNoContext(image);
  await checkRgba(rgbaJobs(sources));
  await checkReadmeExamples();
  console.error(`${checks} checks, ${failures} failed, ` +
                `${((performance.now() - started) / 1000).toFixed(1)} s`);
  process.exitCode = failures ? 1 : 0;
}

await main();
