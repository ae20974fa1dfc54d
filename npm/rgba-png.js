// SPDX-License-Identifier: MIT
// Raw RGBA pixels to and from PNG, for quantizeRgba over the module's
// PNG-to-PNG call: the pixels go in as an 8-bit RGBA PNG and the palette
// and indices come out of the palette PNG that tonaq writes for it, so they
// are the command line's by construction.
const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const STORED_BLOCK = 65535;  // the most bytes a stored deflate block holds
const IDAT_PIECE = 1 << 30;  // well under a chunk's 2^31 - 1

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) {
    c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(bytes) {
  let a = 1, b = 0;
  const step = 5552;  // the most sums that fit 32 bits before the modulo
  for (let start = 0; start < bytes.length; start += step) {
    const end = Math.min(start + step, bytes.length);
    for (let i = start; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
  return out;
}

// A zlib stream of stored blocks: tonaq reads the same pixels however
// they are compressed, and storing them takes no time.
function storedZlib(raw) {
  const blocks = Math.max(1, Math.ceil(raw.length / STORED_BLOCK));
  const out = new Uint8Array(2 + 5 * blocks + raw.length + 4);
  const view = new DataView(out.buffer);
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // no dictionary; the header's check bits
  let at = 2;
  for (let block = 0; block < blocks; block++) {
    const piece = raw.subarray(block * STORED_BLOCK,
                               (block + 1) * STORED_BLOCK);
    out[at] = block === blocks - 1 ? 1 : 0;
    view.setUint16(at + 1, piece.length, true);
    view.setUint16(at + 3, ~piece.length & 0xffff, true);
    out.set(piece, at + 5);
    at += 5 + piece.length;
  }
  view.setUint32(at, adler32(raw));
  return out;
}

// An 8-bit RGBA PNG, not interlaced, of `data` (4 bytes a pixel, rows
// without gaps).
export function encodeRgbaPng(data, width, height) {
  const rowBytes = width * 4;
  const raw = new Uint8Array(height * (rowBytes + 1));
  for (let y = 0; y < height; y++) {  // each row after its filter byte, 0
    raw.set(data.subarray(y * rowBytes, (y + 1) * rowBytes),
            y * (rowBytes + 1) + 1);
  }
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header[8] = 8;  // bit depth
  header[9] = 6;  // RGBA
  const zlib = storedZlib(raw);
  const chunks = [Uint8Array.from(SIGNATURE), chunk('IHDR', header)];
  for (let at = 0; at < zlib.length; at += IDAT_PIECE) {
    chunks.push(chunk('IDAT', zlib.subarray(at, at + IDAT_PIECE)));
  }
  chunks.push(chunk('IEND', new Uint8Array(0)));
  const png = new Uint8Array(chunks.reduce((sum, c) => sum + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    png.set(c, at);
    at += c.length;
  }
  return png;
}

async function inflate(pieces) {
  const stream = new Blob(pieces).stream()
      .pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The palette (RGBA quadruples: PLTE's colours, tRNS's alphas for the first
// entries, 255 for the rest) and the indices of the 8-bit palette PNG that
// tonaq writes for a `width` x `height` input that is not interlaced.
export async function decodePalettePng(png, width, height) {
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  let plte = new Uint8Array(0), trns = new Uint8Array(0);
  const idat = [];
  for (let at = SIGNATURE.length; at + 8 <= png.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...png.subarray(at + 4, at + 8));
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === 'PLTE') plte = data;
    else if (type === 'tRNS') trns = data;
    else if (type === 'IDAT') idat.push(data);
    at += 12 + length;
  }
  const count = plte.length / 3;
  const palette = new Uint8Array(4 * count);
  for (let i = 0; i < count; i++) {
    palette.set(plte.subarray(3 * i, 3 * i + 3), 4 * i);
    palette[4 * i + 3] = i < trns.length ? trns[i] : 255;
  }
  // libpng writes the rows of a palette image unfiltered.
  const raw = await inflate(idat);
  const indices = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) {
    const start = y * (width + 1);
    if (raw[start] !== 0) throw new Error(`row ${y} of tonaq's output is filtered`);
    indices.set(raw.subarray(start + 1, start + 1 + width), y * width);
  }
  return {palette, indices};
}
