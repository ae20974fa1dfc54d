// SPDX-License-Identifier: MIT
// window.tonaq: the module in a pool of Web Workers (worker.js), each
// converting one file at a time. Scripts use:
//   tonaq.ready     a Promise, resolved once every worker has the module
//   tonaq.version   the text of `tonaq -V`
//   tonaq.workers   how many workers convert at once: ?workers=N in the
//                   address, else min(navigator.hardwareConcurrency, 8)
//   tonaq.quantize(bytes, {colours, sample, onProgress})
//                   a Promise of {status, output, messages}, exactly what
//                   `tonaq -v -n colours -s sample < file` gives; requests
//                   wait for a free worker, in the order they were made.
//                   onProgress(phase, fraction), when given, hears how far
//                   the conversion is (PHASES below, fraction 0 to 1).
//   tonaq.statusText(status)
//                   the plain sentence of a status, the library's own
// Nothing leaves the browser: files are read here and converted here.
'use strict';

// The phases of a conversion, in order, as the worker numbers them.
const PHASES = ['reading', 'learning', 'mapping and writing'];

// Without ?workers=N: one worker a core, at most this many.
const MOST_WORKERS = 8;
// The highest ?workers=N taken: each worker holds a module of its own.
const WORKERS_LIMIT = 64;

const SERVE_HINT = 'Opened from the disk, the page cannot start the workers ' +
    'that convert: serve its folder instead, with `scripts/web serve`, ' +
    'and open the address it prints.';

function workerCount() {
  const asked = new URLSearchParams(location.search).get('workers');
  if (asked !== null && /^\d+$/.test(asked) && Number(asked) >= 1) {
    return Math.min(Number(asked), WORKERS_LIMIT);
  }
  return Math.max(1, Math.min(navigator.hardwareConcurrency || 1, MOST_WORKERS));
}

// The workers and the requests waiting for one. A worker is idle or runs
// exactly one request, whose answers carry the request's id.
class WorkerPool {
  constructor(count) {
    this.idle = [];
    this.waiting = [];
    this.running = new Map();  // id -> request
    this.nextId = 0;
    if (location.protocol === 'file:') {
      this.ready = Promise.reject(new Error(SERVE_HINT));
    } else {
      this.ready = Promise.all(Array.from({length: count}, () => this.start()))
          .then((answers) => answers[0]);
    }
  }

  // Starts one worker; resolves with its first message once the module is
  // loaded: {ready: true, version, colours, sample, statusTexts}.
  start() {
    return new Promise((resolve, reject) => {
      const worker = new Worker('worker.js');
      worker.onerror = (event) => {
        event.preventDefault();
        reject(new Error(event.message || 'the worker did not start'));
      };
      worker.onmessage = (event) => {
        if (!event.data.ready) {
          reject(new Error(event.data.error));
          return;
        }
        worker.onmessage = (answer) => this.answer(worker, answer.data);
        this.idle.push(worker);
        this.dispatch();
        resolve(event.data);
      };
    });
  }

  // Queues {bytes (an ArrayBuffer, transferred), colours, sample} and
  // resolves with the worker's result.
  run(job, onProgress) {
    return new Promise((resolve) => {
      this.waiting.push({job, onProgress, resolve});
      this.dispatch();
    });
  }

  dispatch() {
    while (this.idle.length > 0 && this.waiting.length > 0) {
      const worker = this.idle.shift();
      const request = this.waiting.shift();
      const id = this.nextId++;
      this.running.set(id, request);
      worker.postMessage({id, ...request.job}, [request.job.bytes]);
    }
  }

  // {id, progress: {phase, fraction}} while it runs, then
  // {id, status, output, messages}.
  answer(worker, data) {
    const request = this.running.get(data.id);
    if (!request) return;
    if (data.progress) {
      request.onProgress?.(data.progress.phase, data.progress.fraction);
      return;
    }
    this.running.delete(data.id);
    this.idle.push(worker);
    this.dispatch();
    const {status, output, messages} = data;
    request.resolve({status, output: output ? new Uint8Array(output) : null,
                     messages});
  }
}

const pool = new WorkerPool(workerCount());
const tonaq = {version: '', colours: 0, sample: 0, workers: workerCount()};
let statusTexts = {};
tonaq.ready = pool.ready.then((first) => {
  tonaq.version = first.version;
  tonaq.colours = first.colours;
  tonaq.sample = first.sample;
  statusTexts = first.statusTexts;
});

tonaq.statusText = (status) => statusTexts[status] ?? statusTexts.unknown;

// Converts one PNG's bytes (an ArrayBuffer, typed array or Blob).
tonaq.quantize = async (bytes, options = {}) => {
  await tonaq.ready;
  if (bytes instanceof Blob) bytes = await bytes.arrayBuffer();
  const copy = bytes instanceof ArrayBuffer ? bytes.slice(0)
      : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const colours = options.colours ?? tonaq.colours;
  const sample = options.sample ?? tonaq.sample;
  return pool.run({bytes: copy, colours, sample}, options.onProgress);
};
window.tonaq = tonaq;
