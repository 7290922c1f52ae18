import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choicesFrom, formatBounds, formatValue, parseInput, sameValue } from '../../../web/js/format.js';
import { groupOf, groupProperties, isDynamic } from '../../../web/js/groups.js';
import { formatTick, niceTicks } from '../../../web/js/plot.js';
import { History } from '../../../web/js/history.js';

const float = { kind: 'cam_param_float', value: 0.05 };
const int = { kind: 'cam_param_int', value: 1 };
const rec = { kind: 'cam_param_iiii', value: [0, 0, 10, 10] };
const str = { kind: 'string', value: '/usr/local/etc' };

test('typed text becomes the JSON value of the property', () => {
  const cases = [
    [float, '0.2', 0.2], [float, ' 1e-3 ', 0.001], [float, '-.5', -0.5],
    [float, 'fast', 'fast'],            // sent as typed: the server names the type it wants
    [float, '', ''],
    [int, '12', 12],
    [rec, '1 0 10 10', [1, 0, 10, 10]], [rec, '1,2, 3;4', [1, 2, 3, 4]], [rec, '1 x 3 4', [1, 'x', 3, 4]],
    [str, ' a b ', ' a b '],
  ];
  for (const [p, text, want] of cases) assert.deepEqual(parseInput(p, text), want, `${p.kind} "${text}"`);
});

test('values compare at single precision', () => {
  assert.ok(sameValue(0.2, Math.fround(0.2)));
  assert.ok(!sameValue(0.2, 0.21));
  assert.ok(sameValue([1, 2, 3, 4], [1, 2, 3, 4]));
  assert.ok(!sameValue([1, 2, 3, 4], [1, 2, 3, 5]));
  assert.ok(!sameValue(0, '0'));
  assert.ok(sameValue(0, 0));
});

test('value and bounds texts', () => {
  assert.equal(formatValue(null), '—');
  assert.equal(formatValue([0, 5, 10, 10]), '0 5 10 10');
  assert.equal(formatValue(10.913456123), '10.91346');
  assert.equal(formatBounds({ min: 0, max: 600 }), '0 … 600');
  assert.equal(formatBounds({ value: 3 }), '');
});

test('properties fall into the group the server declares', () => {
  const cases = [
    [{ name: 'EXPOSURE', group: 'acquisition' }, 'acquisition'], [{ name: 'HS2', group: 'readout' }, 'readout'],
    [{ name: 'FILE.FORMAT', group: 'files' }, 'files'], [{ name: 'STS', group: 'status' }, 'status'],
    [{ name: 'SOMETHING.NEW' }, 'other'], [{ name: 'ODD', group: 'no such group' }, 'other'],
  ];
  for (const [p, group] of cases) assert.equal(groupOf(p), group, p.name);
  assert.ok(isDynamic('HS0') && isDynamic('PREAMGAIN12') && !isDynamic('HS.NUM') && !isDynamic('VSA.VOL.VAL'));
});

test('dynamic tables follow the other properties (in server order), by index', () => {
  const names = ['HS10', 'VS0', 'HS2', 'HS.CUR', 'HS.NUM', 'PREAMGAIN1', 'HS0'];
  const props = names.map((name) => ({ name, group: 'readout' })).concat([{ name: 'X.VENDOR' }]);
  const g = groupProperties(props);
  assert.deepEqual(g.readout.map((p) => p.name), ['HS.CUR', 'HS.NUM', 'HS0', 'HS2', 'HS10', 'VS0', 'PREAMGAIN1']);
  assert.deepEqual(g.other.map((p) => p.name), ['X.VENDOR']);
});

test('plot ticks are round and cover the range', () => {
  const cases = [[0, 10], [-61.3, 22.7], [0.001, 0.0042], [98.2, 171.5], [5, 5]];
  for (const [lo, hi] of cases) {
    const t = niceTicks(lo, hi, 5);
    assert.ok(t.length >= 1, `${lo}..${hi}`);
    for (const v of t) assert.ok(v >= lo - 1e-9 && v <= hi + 1e-9, `${v} in ${lo}..${hi}`);
    if (t.length > 1) {
      const m = t.step / 10 ** Math.floor(Math.log10(t.step));
      assert.ok([1, 2, 2.5, 5].some((x) => Math.abs(x - m) < 1e-9), `step ${t.step}`);
    }
  }
  assert.equal(formatTick(2.5, 2.5), '2.5');
  assert.equal(formatTick(100, 50), '100');
  assert.equal(formatTick(0.05, 0.05), '0.05');
  // large values close together: enough digits to tell the ticks apart
  assert.equal(formatTick(46620000, 20000), '4.6620e+7');
  assert.notEqual(formatTick(46640000, 20000), formatTick(46620000, 20000));
  assert.equal(formatTick(3e7, 1e7), '3.0e+7');
});

test('the temperature history keeps its whole span in bounded memory', () => {
  const h = new History(100);
  for (let i = 0; i < 10000; i++) {
    h.push(i, -i, 2 * i);
    assert.equal(h.t[h.length - 1], i, 'the newest reading is the last point');
  }
  assert.ok(h.length <= 102 && h.length >= 50, `length ${h.length}`);
  assert.equal(h.t[0], 0, 'the first reading stays');
  assert.equal(h.t[h.length - 1], 9999, 'the newest reading stays');
  assert.deepEqual(h.series.map((s) => s.length), [h.length, h.length]);
  assert.deepEqual([h.series[0][h.length - 1], h.series[1][h.length - 1]], [-9999, 19998]);
  // evenly thinned: all gaps but the one to the newest reading are equal
  const gaps = h.t.slice(1, -1).map((t, i) => t - h.t[i]);
  assert.equal(new Set(gaps).size, 1, `gaps ${[...new Set(gaps)]}`);
  assert.ok(h.t[h.length - 1] - h.t[h.length - 2] <= gaps[0]);
});

test('choicesFrom reads the named values of an enumerated property from its description', () => {
  const cases = [
    ['acquisition mode (1 single, 2 accumulate, 3 kinetic)', [[1, 'single'], [2, 'accumulate'], [3, 'kinetic']]],
    ['read mode (0 FVB, 1 multi track, 4 image)', [[0, 'FVB'], [1, 'multi track'], [4, 'image']]],
    ['background subtraction on(1) off(0)', [[0, 'off'], [1, 'on']]],
    ['High Capacity mode (Off-0, On-1)', [[0, 'Off'], [1, 'On']]],
    ['MCP gate (1-on/0-off)', [[0, 'off'], [1, 'on']]],
    // ranges, bare numbers and single notes are no choices
    ['(0 - 255)', null], ['EM gain mode (0,..3)', null], ['(0,1,2,3,4)', null], ['gate mode (0-5)', null],
    ['first column (1-based)', null], ['exclusive acquisition group (0 none)', null],
    ['take a background image (1)', null], ['', null],
  ];
  for (const [description, want] of cases) {
    const got = choicesFrom({ description });
    assert.deepEqual(got && got.map((c) => [c.value, c.name]), want, description);
  }
  // names outside the bounds mean the description does not describe the values
  assert.equal(choicesFrom({ description: 'mode (0 a, 7 b)', min: 0, max: 5 }), null);
});
