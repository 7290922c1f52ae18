import { test } from 'node:test';
import assert from 'node:assert/strict';
import { regionOf, saturation, sensorPixel, wholeCountBins, wholeCountHistogram } from '../../../web/js/signal.js';

test('histogram bins hold whole counts: one value each over a narrow range, equal runs over a wide one', () => {
  const cases = [
    // about 80 counts of a dark frame: a bin per count, not 256 bins with empty teeth
    { lo: 98.4, hi: 177.6, max: 256, want: { lo: 98, width: 1, bins: 80, hi: 178 } },
    { lo: 0, hi: 65535, max: 256, want: { lo: 0, width: 256, bins: 256, hi: 65536 } },
    { lo: 10, hi: 10, max: 256, want: { lo: 10, width: 1, bins: 1, hi: 11 } },
    { lo: 0, hi: 1000, max: 256, want: { lo: 0, width: 4, bins: 251, hi: 1004 } },
  ];
  for (const c of cases) assert.deepEqual(wholeCountBins(c.lo, c.hi, c.max), c.want, JSON.stringify(c));
  // every bin of a frame whose counts run evenly over the range gets as many pixels
  const px = Uint16Array.from({ length: 800 }, (_, i) => 98 + (i % 80));
  const h = wholeCountHistogram(px, wholeCountBins(98, 177, 256));
  assert.ok(h.counts.every((c) => c === 10), [...h.counts].join(','));
  assert.equal(h.peak, 10);
  const wide = wholeCountHistogram(new Uint16Array([0, 3, 4, 1003, 1004, 2000]), wholeCountBins(0, 1003, 256));
  assert.deepEqual([wide.counts[0], wide.counts[1], wide.counts[250]], [2, 1, 1]);   // 1004 and 2000 lie above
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
