import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binCounts, regionOf, saturation, sensorPixel } from '../../../web/js/signal.js';

test('binCounts puts every pixel in range into one bin, the top value into the last', () => {
  const px = new Uint16Array([0, 1, 2, 3, 9, 10, 10, 11, 500]);
  const h = binCounts(px, 0, 10, 5);
  assert.deepEqual([...h.counts], [2, 2, 0, 0, 3]);   // 11 and 500 lie above the range
  assert.equal(h.peak, 3);
  // a flat range still gives a histogram instead of dividing by zero
  assert.deepEqual([...binCounts(new Uint16Array([7, 7]), 7, 7, 4).counts], [2, 0, 0, 0]);
});

test('saturation counts pixels at the top of the bit depth', () => {
  const cases = [
    { px: [0, 4095, 4095, 100], bits: 12, want: { top: 4095, count: 2, share: 0.5 } },
    { px: [65535, 1], bits: 16, want: { top: 65535, count: 1, share: 0.5 } },
    { px: [4094, 4000], bits: 12, want: { top: 4095, count: 0, share: 0 } },
    { px: [], bits: 16, want: { top: 65535, count: 0, share: 0 } },
  ];
  for (const c of cases) assert.deepEqual(saturation(new Uint16Array(c.px), c.bits), c.want, JSON.stringify(c));
  for (const bad of [undefined, 0, 17, 'x', 12.5]) assert.equal(saturation(new Uint16Array([1]), bad), null, String(bad));
});

test('sensor coordinates apply the region origin and the binning', () => {
  const props = { 'X.START': 101, 'Y.START': 51, HBIN: 2, VBIN: 4 };
  const r = regionOf((n) => props[n]);
  assert.deepEqual(sensorPixel(r, 0, 0), { x: 101, y: 51 });
  assert.deepEqual(sensorPixel(r, 10, 3), { x: 121, y: 63 });
  // unknown or unusable geometry: full sensor, no binning
  assert.deepEqual(regionOf((n) => ({ HBIN: 0, 'X.START': 'a' })[n]), { x0: 1, y0: 1, hbin: 1, vbin: 1 });
});
