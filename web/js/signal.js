// What the pixel values say: a histogram of counts, pixels at the top of the
// bit depth, and where an image pixel lies on the sensor.

// Bins of whole counts over lo … hi, at most `maxBins`: each bin holds the
// same number of integer values (width 1 when the range is narrow), so a
// histogram of integer pixels has no empty teeth. { lo, width, bins, hi }
// with hi = lo + width * bins, the end of the last bin.
export function wholeCountBins(lo, hi, maxBins) {
  const first = Math.floor(Math.min(lo, hi));
  const values = Math.max(1, Math.floor(Math.max(lo, hi)) - first + 1);
  const width = Math.max(1, Math.ceil(values / Math.max(1, maxBins)));
  const bins = Math.ceil(values / width);
  return { lo: first, width, bins, hi: first + width * bins };
}

// Counts of the integer pixels in the bins of wholeCountBins (values outside
// are left out). Returns { counts (Uint32Array), peak }.
export function wholeCountHistogram(pixels, layout) {
  const { lo, width, bins } = layout;
  const counts = new Uint32Array(bins);
  for (let i = 0; i < pixels.length; i++) {
    const k = Math.floor((pixels[i] - lo) / width);
    if (k >= 0 && k < bins) counts[k]++;
  }
  let peak = 0;
  for (const c of counts) if (c > peak) peak = c;
  return { counts, peak };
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
