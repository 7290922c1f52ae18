import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fullSensorRect, geometryWrites, lineFromImage, lineProfile, rectFromImage, rectInImage, rectStats, roisWith,
} from '../../../web/js/regions.js';

const plain = { x0: 1, y0: 1, hbin: 1, vbin: 1 };
const binned = { x0: 101, y0: 51, hbin: 2, vbin: 4 };

test('a rectangle of image pixels covers whole bins on the sensor and maps back', () => {
  const cases = [
    { region: plain, px: [0, 0, 9, 4], want: { sx0: 1, sx1: 10, sy0: 1, sy1: 5 } },
    { region: binned, px: [0, 0, 0, 0], want: { sx0: 101, sx1: 102, sy0: 51, sy1: 54 } },
    { region: binned, px: [12, 7, 3, 2], want: { sx0: 107, sx1: 126, sy0: 59, sy1: 82 } },   // corners in any order
  ];
  for (const c of cases) {
    const r = rectFromImage(c.region, ...c.px);
    assert.deepEqual(r, c.want, JSON.stringify(c.px));
    const [a, b, x, y] = c.px;
    assert.deepEqual(rectInImage(c.region, r, 100, 50),
      { ix0: Math.min(a, x), iy0: Math.min(b, y), ix1: Math.max(a, x), iy1: Math.max(b, y) });
  }
  // a sensor span under other binning: only the bins wholly inside count
  assert.deepEqual(rectInImage(binned, { sx0: 102, sy0: 51, sx1: 106, sy1: 62 }, 100, 50), { ix0: 1, iy0: 0, ix1: 2, iy1: 2 });
  // clipped to the image; none when it lies outside
  assert.deepEqual(rectInImage(plain, { sx0: 5, sy0: 5, sx1: 900, sy1: 900 }, 20, 10), { ix0: 4, iy0: 4, ix1: 19, iy1: 9 });
  assert.equal(rectInImage(binned, { sx0: 1, sy0: 1, sx1: 100, sy1: 50 }, 100, 50), null);
  assert.equal(rectInImage(binned, { sx0: 101, sy0: 51, sx1: 101, sy1: 54 }, 100, 50), null);   // half a bin
});

test('rectangle statistics: sum, mean, sample deviation, extremes, centroid in sensor coordinates', () => {
  // 4 x 3 image; the rectangle is columns 1..2, rows 0..1
  const px = new Uint16Array([
    9, 100, 100, 9,
    9, 100, 300, 9,
    9, 9, 9, 9,
  ]);
  const s = rectStats(px, 4, { ix0: 1, iy0: 0, ix1: 2, iy1: 1 }, plain);
  assert.equal(s.n, 4);
  assert.equal(s.sum, 600);
  assert.equal(s.mean, 150);
  assert.ok(Math.abs(s.std - 100) < 1e-9, `std ${s.std}`);   // deviations 50, 50, 50, 150: 30000 / 3
  assert.deepEqual([s.min, s.max], [100, 300]);
  // only the 300 lies above the minimum: the centroid is that pixel (column 3, row 2 on the sensor)
  assert.deepEqual([s.cx, s.cy], [3, 2]);
  // binned: the centre of that bin (columns 105..106, rows 55..58)
  const b = rectStats(px, 4, { ix0: 1, iy0: 0, ix1: 2, iy1: 1 }, binned);
  assert.deepEqual([b.cx, b.cy], [105.5, 56.5]);
  // a flat rectangle: its centre, deviation 0; one pixel: deviation 0
  const flat = rectStats(px, 4, { ix0: 0, iy0: 0, ix1: 0, iy1: 2 }, plain);
  assert.deepEqual([flat.cx, flat.cy, flat.std, flat.mean], [1, 2, 0, 9]);
  assert.equal(rectStats(px, 4, { ix0: 2, iy0: 1, ix1: 2, iy1: 1 }, plain).std, 0);
  // large offsets do not lose the deviation
  const high = new Uint16Array([65000, 65002, 65000, 65002]);
  assert.ok(Math.abs(rectStats(high, 2, { ix0: 0, iy0: 0, ix1: 1, iy1: 1 }, plain).std - Math.sqrt(4 / 3)) < 1e-9);
});

test('the region writes put the starts first, so no step has a start beyond its end', () => {
  const rect = rectFromImage(binned, 10, 5, 19, 9);
  const writes = geometryWrites(rect);
  assert.deepEqual(writes, [['X.START', 121], ['Y.START', 71], ['X.END', 140], ['Y.END', 90]]);
  // whole bins: (end - start + 1) is a multiple of the binning
  assert.equal((140 - 121 + 1) % 2, 0);
  assert.equal((90 - 71 + 1) % 4, 0);
  assert.deepEqual(fullSensorRect(512, 512, 2, 4), { sx0: 1, sy0: 1, sx1: 512, sy1: 512 });
  assert.deepEqual(fullSensorRect(1001, 255, 2, 4), { sx0: 1, sy0: 1, sx1: 1000, sy1: 252 });
});

test('ROIS gains the rectangle in 1-based image pixels after the regions it has', () => {
  const r = { ix0: 9, iy0: 19, ix1: 29, iy1: 39 };
  assert.equal(roisWith('', r), '10 20 30 40');
  assert.equal(roisWith(undefined, r), '10 20 30 40');
  assert.equal(roisWith('1 1 5 5', r), '1 1 5 5;10 20 30 40');
  assert.equal(roisWith(' 1 1 5 5 ; ;', r), '1 1 5 5;10 20 30 40');
});

test('a line profile samples the nearest pixel at every step, with distances in sensor pixels', () => {
  const w = 6, h = 4;
  const px = new Uint16Array(w * h).map((_, i) => i);   // value = row * 6 + column
  const cases = [
    { region: plain, from: [1, 2], to: [4, 2], xs: [1, 2, 3, 4], ys: [2, 2, 2, 2], length: 3 },
    { region: plain, from: [0, 0], to: [3, 3], xs: [0, 1, 2, 3], ys: [0, 1, 2, 3], length: Math.hypot(3, 3) },
    { region: plain, from: [5, 3], to: [5, 0], xs: [5, 5, 5, 5], ys: [3, 2, 1, 0], length: 3 },
    { region: binned, from: [0, 1], to: [2, 1], xs: [0, 1, 2], ys: [1, 1, 1], length: 4 },   // 2 image px * hbin 2
    { region: plain, from: [2, 1], to: [2, 1], xs: [2], ys: [1], length: 0 },
  ];
  for (const c of cases) {
    const p = lineProfile(px, w, h, c.region, lineFromImage(c.region, ...c.from, ...c.to));
    assert.deepEqual([...p.xs], c.xs, JSON.stringify(c));
    assert.deepEqual([...p.ys], c.ys, JSON.stringify(c));
    assert.deepEqual([...p.values], c.xs.map((x, k) => c.ys[k] * w + x));
    assert.ok(Math.abs(p.distance[p.distance.length - 1] - c.length) < 1e-9);
    assert.equal(p.distance[0], 0);
  }
  // a line from another geometry that leaves the image: NaN outside
  const off = lineProfile(px, w, h, plain, { ux0: 4.5, uy0: 1.5, ux1: 8.5, uy1: 1.5 });
  assert.deepEqual([...off.values].map((v) => (Number.isNaN(v) ? null : v)), [3, 4, 5, null, null]);
});
