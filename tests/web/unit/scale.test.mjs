import { test } from 'node:test';
import assert from 'node:assert/strict';
import { robustRange } from '../../../web/js/plot.js';
import { ServerHistory } from '../../../web/js/history.js';
import { matchesFilter, recordFields, withUnit, formatBounds } from '../../../web/js/format.js';

test('a steady reading gets at least the minimum span, centred on it', () => {
  const steady = Array.from({ length: 50 }, (_, i) => -60 + (i % 3) * 0.01);
  const r = robustRange(steady, { minSpan: 1 });
  assert.ok(r.hi - r.lo >= 1 - 1e-9, `span ${r.hi - r.lo}`);
  assert.ok(r.lo < -60 && r.hi > -59.98);
  assert.ok(Math.abs((r.lo + r.hi) / 2 - -59.99) < 0.01);
  assert.equal(r.clipped, 0);
});

test('one outlier does not set the scale; it is counted as clipped', () => {
  const rates = Array.from({ length: 100 }, (_, i) => 20 + (i % 5) * 0.1);
  rates[40] = 500;
  rates[41] = -300;
  const r = robustRange(rates, { minSpan: 1 });
  assert.ok(r.hi < 25 && r.lo > 15, `${r.lo} … ${r.hi}`);
  assert.equal(r.clipped, 2);
  // every ordinary value stays inside
  for (const v of rates) if (v !== 500 && v !== -300) assert.ok(v >= r.lo && v <= r.hi, String(v));
});

test('a real trend is kept whole, and few values are never clipped', () => {
  const cooling = Array.from({ length: 200 }, (_, i) => 20 - i * 0.4);   // 20 … -59.6
  const r = robustRange(cooling, { minSpan: 1 });
  assert.ok(r.lo <= -59.6 && r.hi >= 20);
  assert.equal(r.clipped, 0);
  const few = robustRange([1, 2, 1000], { minSpan: 1 });
  assert.ok(few.hi >= 1000 && few.lo <= 1);
  assert.equal(few.clipped, 0);
});

test('a cooling that settles is drawn whole: the axis holds the curve, only a lone spike is left out', () => {
  // 20 °C down to -5 °C in 10 readings, then 190 readings at -5 with noise
  const temps = Array.from({ length: 200 }, (_, i) => -5 + 25 * Math.exp(-i / 3) + (i % 2) * 0.02);
  const r = robustRange(temps, { minSpan: 1 });
  assert.ok(r.lo <= -5 && r.hi >= 20, `${r.lo} … ${r.hi}`);
  assert.equal(r.clipped, 0);
  temps[120] = 80;   // one reading gone wrong
  const spiked = robustRange(temps, { minSpan: 1 });
  assert.ok(spiked.hi >= 20 && spiked.hi < 80, `${spiked.lo} … ${spiked.hi}`);
  assert.equal(spiked.clipped, 1);
});

test('ranges of nothing, of non-numbers and of one value', () => {
  assert.equal(robustRange([]), null);
  assert.equal(robustRange([NaN, null, Infinity]), null);
  const one = robustRange([5]);
  assert.ok(one.lo < 5 && one.hi > 5);
  const zero = robustRange([0, 0, 0]);
  assert.ok(zero.lo < 0 && zero.hi > 0);
});

test('the server history adds only newer samples and keeps gaps as NaN', () => {
  const h = new ServerHistory(['A', 'B']);
  h.add({ time: [1000, 2000], series: { A: [1, 2], B: [null, 5] } });
  h.add({ time: [2000, 62000], series: { A: [2, 3], B: [5, 6] } });   // 2000 again: skipped
  assert.equal(h.length, 3);
  assert.deepEqual(h.series('A'), [1, 2, 3]);
  assert.ok(Number.isNaN(h.series('B')[0]));
  assert.deepEqual(h.minutes(), [-61000 / 60000, -1, 0]);
  assert.equal(h.last, 62000);
  h.clear();
  assert.equal(h.length, 0);
});

test('filter words match names and descriptions, case ignored', () => {
  const p = { name: 'TEMP.SET', description: 'temperature set point' };
  const cases = [['', true], ['temp', true], ['SET point', true], ['temperature rb', false], ['  ', true], ['exposure', false]];
  for (const [text, want] of cases) assert.equal(matchesFilter(p, text), want, `"${text}"`);
  assert.equal(matchesFilter({ name: 'X' }, 'x'), true, 'without a description');
});

test('units beside numbers and bounds; named record fields', () => {
  assert.equal(withUnit('0.05', { unit: 's' }), '0.05 s');
  assert.equal(withUnit('—', { unit: 's' }), '—');
  assert.equal(withUnit('3', {}), '3');
  assert.equal(formatBounds({ min: -120, max: 50, unit: '°C' }), '-120 … 50 °C');
  const f = recordFields({ name: 'SHUTTER', kind: 'cam_param_iiii', value: [0, 0, 10, 10] });
  assert.deepEqual(f.map((x) => x.label), ['type', 'mode', 'closing', 'opening']);
  assert.deepEqual(f.map((x) => x.unit ?? ''), ['', '', 'ms', 'ms']);
  assert.equal(recordFields({ name: 'ROI', kind: 'iiii', value: [1, 2, 3, 4] }), null);
  assert.equal(recordFields({ name: 'SHUTTER', kind: 'cam_param_int', value: 1 }), null);
});
