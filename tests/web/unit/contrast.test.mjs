import { test } from 'node:test';
import assert from 'node:assert/strict';
import { percentileLimits, pixelsFromLittleEndian, renderRGBA } from '../../../web/js/contrast.js';
import { colormap, COLORMAP_NAMES } from '../../../web/js/colormaps.js';

const ramp = (n) => Uint16Array.from({ length: n }, (_, i) => i);

test('percentile limits', () => {
  const hot = ramp(1000);
  hot[500] = 65535;   // one saturated pixel
  const cases = [
    { name: 'ramp 1..99 %', px: ramp(1000), lo: 1, hi: 99, want: { lo: 9, hi: 989 } },
    { name: 'ramp 0..100 %', px: ramp(1000), lo: 0, hi: 100, want: { lo: 0, hi: 999 } },
    { name: 'a hot pixel leaves the 99 % limit alone', px: hot, lo: 0, hi: 99, want: { lo: 0, hi: 990 } },
    { name: 'a flat image still gets an interval', px: new Uint16Array(100).fill(700), lo: 0.5, hi: 99.5, want: { lo: 700, hi: 701 } },
    { name: 'top of the range', px: new Uint16Array(10).fill(65535), lo: 1, hi: 99, want: { lo: 65535, hi: 65536 } },
    { name: 'no pixels', px: new Uint16Array(0), lo: 1, hi: 99, want: { lo: 0, hi: 1 } },
    { name: 'percentiles out of order or range are clamped', px: ramp(100), lo: -5, hi: 200, want: { lo: 0, hi: 99 } },
  ];
  for (const c of cases) assert.deepEqual(percentileLimits(c.px, c.lo, c.hi), c.want, c.name);
});

test('little-endian pixels', () => {
  const bytes = new Uint8Array([0x34, 0x12, 0xff, 0x00, 0x00, 0xff]);
  assert.deepEqual([...pixelsFromLittleEndian(bytes.buffer)], [0x1234, 0x00ff, 0xff00]);
});

test('pixels map through the colour map between the limits', () => {
  const lut = colormap('gray');
  const px = Uint16Array.from([0, 100, 150, 200, 60000]);
  const out = new Uint8ClampedArray(px.length * 4);
  renderRGBA(px, 100, 200, lut, out);
  const grey = (i) => [out[4 * i], out[4 * i + 1], out[4 * i + 2], out[4 * i + 3]];
  assert.deepEqual(grey(0), [0, 0, 0, 255], 'below the lower limit');
  assert.deepEqual(grey(1), [0, 0, 0, 255], 'at the lower limit');
  assert.deepEqual(grey(2), [128, 128, 128, 255], 'half way');
  assert.deepEqual(grey(3), [255, 255, 255, 255], 'at the upper limit');
  assert.deepEqual(grey(4), [255, 255, 255, 255], 'above the upper limit');
});

test('colour maps have 256 entries from their first to their last anchor', () => {
  for (const name of COLORMAP_NAMES) {
    const lut = colormap(name);
    assert.equal(lut.length, 768, name);
  }
  assert.deepEqual([...colormap('inverted').slice(0, 3)], [255, 255, 255]);
  assert.deepEqual([...colormap('inverted').slice(765)], [0, 0, 0]);
  assert.equal(colormap('no such map'), colormap('gray'));
});
