// Rectangles and lines drawn on the image: where they lie on the sensor and
// in the image, the statistics of a rectangle's pixels, the profile along a
// line, and the writes that make a rectangle the camera's region or one of
// the regions of interest the files record.
//
// Shapes are kept in sensor coordinates so that they stay on the same part of
// the sensor when the region read out or the binning changes. A rectangle is
// the inclusive span of sensor pixels { sx0, sy0, sx1, sy1 } (1-based). A line
// runs between two points { ux0, uy0, ux1, uy1 } of the continuous sensor
// plane, where sensor pixel p covers [p, p + 1).

// Sensor span of the image pixels ix0..ix1 × iy0..iy1 (0-based, inclusive,
// either order): whole bins, so it is a region the camera can read out.
export function rectFromImage(region, ix0, iy0, ix1, iy1) {
  const [ax, bx] = ix0 <= ix1 ? [ix0, ix1] : [ix1, ix0];
  const [ay, by] = iy0 <= iy1 ? [iy0, iy1] : [iy1, iy0];
  return {
    sx0: region.x0 + ax * region.hbin,
    sx1: region.x0 + (bx + 1) * region.hbin - 1,
    sy0: region.y0 + ay * region.vbin,
    sy1: region.y0 + (by + 1) * region.vbin - 1,
  };
}

// The image pixels (0-based, inclusive) whose bins lie wholly inside the
// rectangle, within a width × height image; null when none does.
export function rectInImage(region, rect, width, height) {
  const ix0 = Math.max(0, Math.ceil((rect.sx0 - region.x0) / region.hbin));
  const ix1 = Math.min(width - 1, Math.floor((rect.sx1 + 1 - region.x0) / region.hbin) - 1);
  const iy0 = Math.max(0, Math.ceil((rect.sy0 - region.y0) / region.vbin));
  const iy1 = Math.min(height - 1, Math.floor((rect.sy1 + 1 - region.y0) / region.vbin) - 1);
  return ix0 <= ix1 && iy0 <= iy1 ? { ix0, iy0, ix1, iy1 } : null;
}

// Statistics of the image pixels in r = { ix0, iy0, ix1, iy1 }: count, sum,
// mean, standard deviation (of a sample: n − 1), min, max, and the centroid in
// sensor coordinates (the centre of a bin; for unbinned pixels the pixel
// number the cursor shows). The centroid weighs each pixel by its counts
// above the rectangle's minimum, so a flat offset does not pull it to the
// middle; a flat rectangle has its centre as centroid.
export function rectStats(pixels, width, r, region) {
  let n = 0, sum = 0, min = Infinity, max = -Infinity;
  for (let y = r.iy0; y <= r.iy1; y++) {
    const row = y * width;
    for (let x = r.ix0; x <= r.ix1; x++) {
      const v = pixels[row + x];
      sum += v;
      if (v < min) min = v;
      if (v > max) max = v;
      n++;
    }
  }
  if (!n) return null;
  const mean = sum / n;
  // second pass: deviations from the mean (no cancellation on large offsets)
  let sq = 0, w = 0, wx = 0, wy = 0;
  for (let y = r.iy0; y <= r.iy1; y++) {
    const row = y * width;
    for (let x = r.ix0; x <= r.ix1; x++) {
      const v = pixels[row + x];
      sq += (v - mean) * (v - mean);
      const wt = v - min;
      w += wt;
      wx += wt * x;
      wy += wt * y;
    }
  }
  const cxImg = w > 0 ? wx / w : (r.ix0 + r.ix1) / 2;
  const cyImg = w > 0 ? wy / w : (r.iy0 + r.iy1) / 2;
  return {
    n, sum, mean, min, max,
    std: n > 1 ? Math.sqrt(sq / (n - 1)) : 0,
    cx: region.x0 + cxImg * region.hbin + (region.hbin - 1) / 2,
    cy: region.y0 + cyImg * region.vbin + (region.vbin - 1) / 2,
  };
}

// The geometry properties that make the rectangle the region read out. They
// are written together in one request; the starts come first all the same,
// so that a client writing them one by one never passes through a start
// beyond its end for a rectangle inside the current region.
export function geometryWrites(rect) {
  return [['X.START', rect.sx0], ['Y.START', rect.sy0], ['X.END', rect.sx1], ['Y.END', rect.sy1]];
}

// ROIS (regions of interest of the file writer: "x0 y0 x1 y1;…", 1-based
// inclusive image pixels) with the image pixels r added.
export function roisWith(text, r) {
  const entry = `${r.ix0 + 1} ${r.iy0 + 1} ${r.ix1 + 1} ${r.iy1 + 1}`;
  const kept = String(text ?? '').split(';').map((s) => s.trim()).filter((s) => s);
  return [...kept, entry].join(';');
}

// Continuous image coordinates (pixel ix covers [ix, ix + 1)) of a point of
// the sensor plane, and back.
export function sensorToImage(region, ux, uy) {
  return { x: (ux - region.x0) / region.hbin, y: (uy - region.y0) / region.vbin };
}
export function imageToSensor(region, x, y) {
  return { ux: region.x0 + x * region.hbin, uy: region.y0 + y * region.vbin };
}

// A line between the centres of image pixels (0-based).
export function lineFromImage(region, ix0, iy0, ix1, iy1) {
  const a = imageToSensor(region, ix0 + 0.5, iy0 + 0.5), b = imageToSensor(region, ix1 + 0.5, iy1 + 0.5);
  return { ux0: a.ux, uy0: a.uy, ux1: b.ux, uy1: b.uy };
}

// Values along the line: one sample per image pixel step along the longer
// axis (the nearest pixel, no interpolation). Returns { distance (sensor
// pixels from the first end), values (NaN where the line leaves the image),
// xs, ys (image pixels sampled) }.
export function lineProfile(pixels, width, height, region, line) {
  const a = sensorToImage(region, line.ux0, line.uy0), b = sensorToImage(region, line.ux1, line.uy1);
  const dx = b.x - a.x, dy = b.y - a.y;
  const steps = Math.max(Math.round(Math.max(Math.abs(dx), Math.abs(dy))), 0);
  const length = Math.hypot(dx * region.hbin, dy * region.vbin);
  const n = steps + 1;
  const distance = new Float64Array(n), values = new Float64Array(n);
  const xs = new Int32Array(n), ys = new Int32Array(n);
  for (let k = 0; k < n; k++) {
    const t = steps ? k / steps : 0;
    const x = Math.floor(a.x + dx * t), y = Math.floor(a.y + dy * t);
    xs[k] = x;
    ys[k] = y;
    distance[k] = length * t;
    values[k] = x >= 0 && y >= 0 && x < width && y < height ? pixels[y * width + x] : NaN;
  }
  return { distance, values, xs, ys };
}

// Text of a number of counts for the readout: integers as they are, the rest
// with as many decimals as make sense.
export function formatCount(v) {
  if (!Number.isFinite(v)) return '—';
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  return v.toFixed(a >= 1000 ? 1 : a >= 10 ? 2 : 3);
}

// The whole sensor (maxW × maxH) as a region of whole bins: the last column
// and row that complete a bin.
export function fullSensorRect(maxW, maxH, hbin, vbin) {
  return { sx0: 1, sy0: 1, sx1: Math.floor(maxW / hbin) * hbin, sy1: Math.floor(maxH / vbin) * vbin };
}
