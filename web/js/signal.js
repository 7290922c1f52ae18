// What the pixel values say: a histogram of counts, pixels at the top of the
// bit depth, and where an image pixel lies on the sensor.

// Counts of the pixels in `bins` equal bins over lo … hi (values outside are
// left out). Returns { counts (Uint32Array), lo, hi, peak }.
export function binCounts(pixels, lo, hi, bins) {
  const counts = new Uint32Array(bins);
  const width = Math.max(hi - lo, 1) / bins;
  for (let i = 0; i < pixels.length; i++) {
    const v = pixels[i];
    if (v < lo || v > hi) continue;
    counts[Math.min(bins - 1, Math.floor((v - lo) / width))]++;
  }
  let peak = 0;
  for (const c of counts) if (c > peak) peak = c;
  return { counts, lo, hi, peak };
}

// Pixels at the largest value the bit depth can hold: { top, count, share }
// (share 0..1), or null when the bit depth is unknown or out of range.
export function saturation(pixels, bitDepth) {
  const bits = Number(bitDepth);
  if (!Number.isInteger(bits) || bits < 1 || bits > 16) return null;
  const top = 2 ** bits - 1;
  let count = 0;
  for (let i = 0; i < pixels.length; i++) if (pixels[i] >= top) count++;
  return { top, count, share: pixels.length ? count / pixels.length : 0 };
}

// The geometry of the region read out, from the location's properties:
// 1-based first column and row on the sensor and the binning. Missing or
// nonsensical values fall back to a full, unbinned sensor.
export function regionOf(get) {
  const int = (name, dflt) => {
    const v = Number(get(name));
    return Number.isInteger(v) && v >= 1 ? v : dflt;
  };
  return { x0: int('X.START', 1), y0: int('Y.START', 1), hbin: int('HBIN', 1), vbin: int('VBIN', 1) };
}

// Sensor column and row (1-based, the first sensor pixel of the bin) of the
// image pixel (x, y) counted from the image's top left.
export function sensorPixel(region, x, y) {
  return { x: region.x0 + x * region.hbin, y: region.y0 + y * region.vbin };
}
