import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cameraText, durationText, warmUpShare } from '../../../web/js/shutdown.js';

test('warm-up texts and share', () => {
  assert.equal(durationText(40.4), '40 s');
  assert.equal(durationText(85), '1 min 25 s');
  assert.equal(durationText(-3), '0 s');
  assert.equal(warmUpShare(-20, -9, 2), 0.5);
  assert.equal(warmUpShare(-20, 5, 2), 1);
  assert.equal(warmUpShare(-20, -25, 2), 0);
  assert.equal(warmUpShare(undefined, -9, 2), null);
  assert.equal(warmUpShare(3, 4, 2), null);   // already warm when first seen
  const cases = [
    { c: { location: 'CAM1', up: true, temperature: -7.14, switch_off_above: 2, warming_per_min: 5, seconds_left: 109.6 },
      want: 'CAM1: sensor at -7.1 °C, warming 5.0 °C/min, switched off above 2.0 °C, about 1 min 50 s left' },
    { c: { location: 'CAM1', up: true, temperature: -20, switch_off_above: 2, warming_per_min: null, seconds_left: null },
      want: 'CAM1: sensor at -20.0 °C, measuring the warming rate, switched off above 2.0 °C, time left not known yet' },
    { c: { location: 'CAM1', up: false, temperature: 2.05, switch_off_above: 2 }, want: 'CAM1: camera switched off (sensor at 2.0 °C)' },
  ];
  for (const k of cases) assert.equal(cameraText(k.c), k.want);
});
