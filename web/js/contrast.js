// Display limits of 16-bit images and the mapping of pixel values to colours.

// Counts of every 16-bit value.
export function histogram16(pixels) {
  const h = new Uint32Array(65536);
  for (let i = 0; i < pixels.length; i++) h[pixels[i]]++;
  return h;
}

// The pixel values at the given percentiles (0..100): `lo` is the smallest
// value with at least lowPct percent of the pixels at or below it, `hi` the
// smallest value with at least highPct percent at or below it. hi > lo
// whenever the image is not flat (then hi = lo + 1).
export function percentileLimits(pixels, lowPct, highPct) {
  const n = pixels.length;
  if (n === 0) return { lo: 0, hi: 1 };
  const lowP = Math.min(Math.max(Number(lowPct) || 0, 0), 100);
  const highP = Math.min(Math.max(Number(highPct) || 0, lowP), 100);
  const h = histogram16(pixels);
  const lowCount = Math.max(1, Math.ceil((lowP / 100) * n));
  const highCount = Math.max(1, Math.ceil((highP / 100) * n));
  let acc = 0, lo = -1, hi = -1;
  for (let v = 0; v < 65536; v++) {
    acc += h[v];
    if (lo < 0 && acc >= lowCount) lo = v;
    if (acc >= highCount) { hi = v; break; }
  }
  if (lo < 0) lo = 0;
  if (hi < 0) hi = 65535;
  if (hi <= lo) hi = lo + 1;
  return { lo, hi };
}

// Little-endian 16-bit pixels from a response body.
export function pixelsFromLittleEndian(buffer) {
  const n = Math.floor(buffer.byteLength / 2);
  const littleHost = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  if (littleHost) return new Uint16Array(buffer, 0, n);
  const dv = new DataView(buffer);
  const out = new Uint16Array(n);
  for (let i = 0; i < n; i++) out[i] = dv.getUint16(2 * i, true);
  return out;
}

// RGBA bytes (a Uint8ClampedArray of 4 * pixels.length) for the pixels, with
// values at or below lo taking the first colour of the map and values at or
// above hi the last.
export function renderRGBA(pixels, lo, hi, lut, out) {
  const span = Math.max(hi - lo, 1e-9);
  // One table entry per possible value makes the per-pixel work a lookup.
  const table = new Uint32Array(65536);
  const little = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  for (let v = 0; v < 65536; v++) {
    let k = Math.round(((v - lo) / span) * 255);
    if (k < 0) k = 0; else if (k > 255) k = 255;
    const r = lut[k * 3], g = lut[k * 3 + 1], b = lut[k * 3 + 2];
    table[v] = little ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
  }
  const dst = new Uint32Array(out.buffer, out.byteOffset, pixels.length);
  for (let i = 0; i < pixels.length; i++) dst[i] = table[pixels[i]];
  return out;
}
