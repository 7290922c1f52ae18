import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StatsSeries } from '../../../web/js/history.js';
import {
  FIELDS, parseRegions, regionsWith, regionsWithout, serverStatsFor, serverValues, statusText,
} from '../../../web/js/serverstats.js';

const list = (o) => FIELDS.map((f) => (f in o ? o[f] : null));

test('regions of STATS.REGIONS: parsed, a rectangle added under a free name or found, one removed', () => {
  assert.deepEqual(parseRegions(' beam 1 2 30 40 ;; spot 5 5 9 9; bad 1 2 3; x 1 2 3 z'), [
    { name: 'beam', sx0: 1, sy0: 2, sx1: 30, sy1: 40 }, { name: 'spot', sx0: 5, sy0: 5, sx1: 9, sy1: 9 }]);
  assert.deepEqual(parseRegions(undefined), []);
  const cases = [
    { text: '', rect: [1, 1, 10, 10], want: { text: 'r1 1 1 10 10', name: 'r1' } },
    { text: 'r1 1 1 10 10; R2 3 3 4 4', rect: [5, 6, 7, 8], want: { text: 'r1 1 1 10 10; R2 3 3 4 4; r3 5 6 7 8', name: 'r3' } },
    // the same span is the region it is already, whatever its name
    { text: 'beam 5 6 7 8', rect: [5, 6, 7, 8], want: { text: 'beam 5 6 7 8', name: 'beam' } },
  ];
  for (const c of cases) {
    const [sx0, sy0, sx1, sy1] = c.rect;
    assert.deepEqual(regionsWith(c.text, { sx0, sy0, sx1, sy1 }), c.want, c.text);
  }
  const full = Array.from({ length: 8 }, (_, k) => `r${k + 1} 1 1 ${k + 2} 2`).join('; ');
  assert.throws(() => regionsWith(full, { sx0: 1, sy0: 1, sx1: 99, sy1: 99 }), /8 regions already/);
  assert.equal(regionsWith(full, { sx0: 1, sy0: 1, sx1: 3, sy1: 2 }).name, 'r2', 'a region it has stays possible');
  assert.equal(regionsWithout('a 1 1 2 2; b 3 3 4 4; c 5 5 6 6', 'b'), 'a 1 1 2 2; c 5 5 6 6');
});

test('the server\'s values of a rectangle: only while statistics are on, for one of its regions, with pixels', () => {
  const props = {
    'STATS.ON': 1,
    'STATS.REGIONS': 'beam 11 21 40 60; off 900 900 910 910',
    'STATS.FRAME': list({ cover: 0, alarm: 0, pixels: 262144, sum: 1e8, frame: 7 }),
    'STATS.R1': list({ cover: 0, alarm: 2, pixels: 1200, sum: 51234, mean: 42.695, min: 3, max: 99, std: 5.5,
      centroid_x: 25.25, centroid_y: 40.5, sigma_x: 8, sigma_y: 11, saturated: 0, frame: 7 }),
    'STATS.R2': list({ cover: 2, alarm: 0, pixels: 0, saturated: 0, frame: 7 }),
  };
  const value = (over = {}) => (n) => (n in over ? over[n] : props[n]);
  const beam = { sx0: 11, sy0: 21, sx1: 40, sy1: 60 };
  const got = serverStatsFor(value(), beam);
  assert.deepEqual({ ...got }, {
    name: 'beam', frame: 7, n: 1200, sum: 51234, mean: 42.695, std: 5.5, min: 3, max: 99, cx: 25.25, cy: 40.5,
    sigmaX: 8, sigmaY: 11, saturated: 0, cover: 0, alarm: 2,
  });
  assert.equal(serverStatsFor(value({ 'STATS.ON': 0 }), beam), null, 'statistics off: the values are old');
  assert.equal(serverStatsFor(value(), { ...beam, sx1: 41 }), null, 'not one of the regions');
  assert.equal(serverStatsFor(value(), { sx0: 900, sy0: 900, sx1: 910, sy1: 910 }), null, 'no pixel in the frame');
  assert.equal(serverStatsFor(value({ 'STATS.R1': [] }), beam), null, 'no values yet');
  const entries = serverValues(value());
  assert.deepEqual(entries.map((e) => e.name), ['frame', 'beam', 'off']);
  assert.equal(entries[0].values.sum, 1e8);
  assert.deepEqual(entries.map((e) => statusText(e.values)), ['ok', 'sum above its limit', 'off the frame']);
  assert.equal(statusText({ cover: 1, alarm: 1 }), 'sum below its limit (clipped to the frame)');
});

test('the statistics history: regions as they come, updates without a value left out, a restarted server starts afresh', () => {
  const s = new StatsSeries(100);
  s.add({ last: 3, time: [1000, 1100, 1200], regions: {
    frame: { sum: [10, 11, 12], centroid_x: [1, 2, 3], centroid_y: [4, 5, 6] },
    beam: { sum: [null, 7, 8], centroid_x: [null, null, 9], centroid_y: [null, null, 9.5] },
  } }, 0);
  assert.deepEqual(s.names(), ['frame', 'beam']);
  assert.deepEqual(s.seconds('frame'), [-0.2, -0.1, 0]);
  assert.deepEqual(s.series('beam', 'sum'), [7, 8]);
  assert.ok(Number.isNaN(s.series('beam', 'centroid_x')[0]) && s.series('beam', 'centroid_x')[1] === 9);
  assert.equal(s.last, 3);
  s.add({ last: 3, time: [], regions: {} }, 3);
  assert.equal(s.length('frame'), 3, 'nothing new');
  s.add({ last: 4, time: [1300], regions: { frame: { sum: [13], centroid_x: [1], centroid_y: [1] } } }, 3);
  assert.deepEqual(s.series('frame', 'sum'), [10, 11, 12, 13]);
  assert.deepEqual(s.seconds('beam'), [-0.2, -0.1], 'the seconds of every region count from the newest update');
  s.add({ last: 1, time: [], regions: {} }, 4);
  assert.equal(s.length('frame'), 0);
  assert.equal(s.last, 0, 'the next request asks for every update again');
});
