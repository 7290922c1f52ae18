import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cameraText, configurationText, coolerStopText, durationText, framesText, warmUpShare,
} from '../../../web/js/shutdown.js';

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

test('what the stop does is told as it is: the configuration, the cooler, the frames', () => {
  assert.equal(configurationText(true), 'Changed values will be written back into the configuration file.');
  assert.equal(configurationText(false), 'No value has changed: the configuration file stays as it is.');
  assert.equal(configurationText(null), '');
  const cooler = [
    { on: 1, sts: 'Cooler is OFF', stopping: true, want: /^off \(switched off for the stop/ },
    { on: 1, sts: 'Temperature has stabilized at set point.', stopping: true, want: /^on until the stop/ },
    { on: 0, sts: 'Cooler is OFF', stopping: true, want: /^off$/ },
  ];
  for (const c of cooler) assert.match(coolerStopText(c.on, c.sts, c.stopping), c.want, JSON.stringify(c));
  assert.equal(coolerStopText(1, 'Cooler is OFF', false), null);   // not stopping: COOLER.ON as it is
  assert.equal(framesText(0, 240), '0 (last run 240)');
  assert.equal(framesText(12, 240), '12');
  assert.equal(framesText(0, 0), '0');
  assert.equal(framesText(NaN, 5), '—');
});
