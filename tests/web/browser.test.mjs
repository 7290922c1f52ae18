// The web page in headless Chromium against camserver with a simulated camera.
// Needs CAMSERVER (the executable) and a chromium (CHROMIUM or on PATH).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { launchBrowser } from './lib/browser.mjs';
import { startCamserver } from './lib/camserver.mjs';

const TOKEN = crypto.randomBytes(16).toString('hex');
let server, browser, page;
const pageErrors = [];
const imageRequests = [];   // query strings of the page's image requests
const propertyReads = [];   // times of the page's reads of the whole property list

before(async () => {
  server = await startCamserver({ token: TOKEN, clockScale: Number(process.env.WEB_TEST_CLOCK_SCALE || 100) });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith('/image')) imageRequests.push(u.search);
    if (u.pathname.endsWith('/properties')) propertyReads.push(Date.now());
  });
  await page.goto(`${server.url}/?poll=250`);
});

after(async () => {
  await browser?.close();
  if (server) {
    const code = await server.stop();
    // the server's standard error, for a look after a failure
    if (process.env.WEB_TEST_LOG) fs.writeFileSync(process.env.WEB_TEST_LOG, server.log());
    if (code !== 0) console.log(`camserver stopped with ${code}; its log ends:\n${server.log().slice(-2000)}`);
  }
});

const row = (name) => page.locator(`#settings tr[data-prop="${name}"]`);

// Digest of what the image canvas shows: a hash, the number of grey levels
// and the frame number it belongs to.
function canvasDigest() {
  return page.evaluate(() => {
    const c = document.querySelector('#image');
    const frame = Number(c.dataset.frame);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let h = 2166136261;
    const levels = new Set();
    for (let i = 0; i < d.length; i += 4) {
      h = Math.imul(h ^ d[i], 16777619);
      levels.add(d[i]);
    }
    return { hash: h >>> 0, levels: levels.size, frame };
  });
}

async function write(name, text) {
  const input = row(name).locator('input.prop-input');
  await input.fill(text);
  await input.press('Enter');
}

async function choose(name, value) {
  await row(name).locator('select.prop-input').selectOption(String(value));
}

async function rateShown() {
  const t = await page.locator('#image-rate').textContent();
  const m = /([\d.]+) Hz/.exec(t);
  return m ? Number(m[1]) : NaN;
}

// The frame period the page shows: the median of a few readings of
// #image-rate, 1 / rate each. One reading is the cycle of one frame, which a
// busy machine stretches or shortens by a scheduling delay.
// NaN when the page shows no rate until `deadline`.
async function periodShown(deadline, readings = 9) {
  const periods = [];
  while (periods.length < readings) {
    if (Date.now() > deadline) return NaN;
    const r = await rateShown();
    if (r > 0) periods.push(1 / r);
    await page.waitForTimeout(100);
  }
  periods.sort((a, b) => a - b);
  return periods[Math.floor(readings / 2)];
}

// Waits up to 30 s for a median frame period that `pred` accepts.
async function waitPeriod(pred, what) {
  const deadline = Date.now() + 30000;
  let last;
  while (Date.now() < deadline) {
    last = await periodShown(deadline);
    if (pred(last)) return last;
  }
  assert.fail(`${what}: frame period on the page is ${last?.toFixed(3)} s`);
}

describe('live image', () => {
  test('the image canvas shows changing frames with geometry and frame number', async () => {
    await page.waitForFunction(() => Number(document.querySelector('#image').dataset.frame) > 0);
    assert.equal(await page.locator('#geometry').textContent(), '512 × 512 px');
    const d1 = await canvasDigest();
    const f1 = d1.frame;
    await page.waitForFunction((f) => Number(document.querySelector('#image').dataset.frame) > f, f1);
    const d2 = await canvasDigest();
    assert.ok(d2.frame > f1);
    assert.notEqual(d1.hash, d2.hash, 'the canvas did not change with the frame');
    assert.ok(d2.levels > 16, `a live image has many grey levels, the canvas has ${d2.levels}`);
    const shown = Number(await page.locator('#frame').textContent());
    assert.ok(shown > f1, `frame number shown ${shown} after ${f1}`);
    // after the first image each request names the one shown (X-Seq), so the
    // server answers with a newer one
    assert.ok(imageRequests.some((q) => /[?&]after=[1-9][0-9]*(&|$)/.test(q)),
      `image requests without after=: ${imageRequests.slice(0, 5).join(' ')}`);

    // manual limits far above the pixel values show a dark image; automatic
    // ones spread the values over the colour map
    await page.locator('#contrast-mode').selectOption('manual');
    await page.locator('#lim-low').fill('0');
    await page.locator('#lim-high').fill('65535');
    await page.locator('#lim-high').press('Enter');
    await page.locator('#limits', { hasText: '0 … 65535' }).waitFor();
    await page.waitForFunction((f) => Number(document.querySelector('#image').dataset.frame) > f, shown);
    const dark = await canvasDigest();
    assert.ok(dark.levels < 16, `0 … 65535 leaves few grey levels, the canvas has ${dark.levels}`);
    await page.locator('#contrast-mode').selectOption('auto');
    await page.locator('#lim-high').blur();
    await page.waitForFunction(() => document.querySelector('#limits').textContent !== '0 … 65535');

    // a colour map other than grey
    await page.locator('#cmap').selectOption('inferno');
    await page.waitForFunction(() => {
      const c = document.querySelector('#image');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - d[i + 2]) > 40) return true;
      return false;
    });

  });

  test('cursor shows the pixel under it; zooming keeps that pixel in place', async () => {
    await page.locator('#pause').click();
    try {
      await checkCursorZoomPan();
    } finally {
      await page.locator('#pause').click();
      await page.mouse.move(0, 0);
    }
  });

  test('dragging a limit on the histogram sets manual limits and changes the drawn image', async () => {
    await page.locator('#pause').click();
    try {
      const hist = page.locator('#histogram');
      const data = await hist.evaluate((c) => ({ ...c.dataset }));
      const [axisLo, axisHi, lo, hi] = ['axisLo', 'axisHi', 'lo', 'hi'].map((k) => Number(data[k]));
      assert.ok(axisHi > axisLo && hi > lo, JSON.stringify(data));
      const box = await hist.boundingBox();
      const xOf = (v) => box.x + ((v - axisLo) / (axisHi - axisLo)) * box.width;
      const before = await canvasDigest();
      // the upper limit halfway down towards the lower one
      const target = (lo + hi) / 2;
      await page.mouse.move(xOf(hi), box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(xOf(target), box.y + box.height / 2, { steps: 4 });
      await page.mouse.up();
      assert.equal(await page.locator('#contrast-mode').inputValue(), 'manual');
      const newHi = Number(await page.locator('#lim-high').inputValue());
      assert.ok(Math.abs(newHi - target) <= (axisHi - axisLo) / 50 + 1, `upper limit ${newHi}, dragged to ${target}`);
      assert.equal(Number(await page.locator('#lim-low').inputValue()), lo, 'the lower limit stays');
      await page.locator('#limits', { hasText: `${lo} … ${newHi}` }).waitFor();
      assert.equal(Number(await hist.getAttribute('data-hi')), newHi, 'the histogram shows the new limit');
      assert.equal(await page.locator('#bar-high').textContent(), String(newHi), 'so does the colour bar');
      const after = await canvasDigest();
      assert.equal(after.frame, before.frame, 'the same frame');
      assert.notEqual(after.hash, before.hash, 'a lower upper limit brightens the drawn image');
    } finally {
      await page.locator('#contrast-mode').selectOption('auto');
      await page.locator('#pause').click();
    }
  });
});

async function checkCursorZoomPan() {
  const box = await page.locator('#image').boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  const read = async () => {
    const m = /^\((\d+), (\d+)\): (\d+)$/.exec(await page.locator('#cursor').textContent());
    assert.ok(m, 'cursor readout "(x, y): value"');
    return m.slice(1).map(Number);
  };
  const [x0, y0] = await read();
  // the fitted 512 x 512 image is centred in the view; sensor pixels count from 1
  assert.ok(Math.abs(x0 - 257) <= 2 && Math.abs(y0 - 257) <= 2, `centre pixel (${x0}, ${y0})`);
  const zoom0 = await page.locator('#zoom').textContent();
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
  await page.waitForFunction((z) => document.querySelector('#zoom').textContent !== z, zoom0);
  await page.mouse.move(cx + 1, cy);
  await page.mouse.move(cx, cy);
  const [x1, y1] = await read();
  assert.ok(Math.abs(x1 - x0) <= 1 && Math.abs(y1 - y0) <= 1, `after zooming (${x1}, ${y1}) vs (${x0}, ${y0})`);
  // drag by 100 screen pixels moves the image under the cursor
  const scale = parseInt(await page.locator('#zoom').textContent(), 10) / 100;
  await page.mouse.down();
  await page.mouse.move(cx + 100, cy, { steps: 5 });
  await page.mouse.up();
  const [xd] = await read();
  assert.ok(Math.abs(xd - x0) <= 1, `the dragged pixel stays under the cursor: ${x0} -> ${xd}`);
  await page.mouse.move(cx, cy);
  const [x2] = await read();
  assert.ok(Math.abs(x0 - x2 - 100 / scale) <= 2, `pan: ${x0} -> ${x2} at zoom ${scale}`);
  await page.locator('#zoom-fit').click();
}

describe('settings', () => {
  test('a write without the token shows the server\'s refusal and the value in force', async () => {
    await row('EXPOSURE').locator('input.prop-input').waitFor();
    await write('EXPOSURE', '0.4');
    await assert.doesNotReject(row('EXPOSURE').locator('.prop-error', { hasText: 'access token' }).waitFor());
    await page.waitForFunction(() => document.querySelector('#settings tr[data-prop="EXPOSURE"] input').value === '0.2');
    const p = await server.property('EXPOSURE');
    assert.equal(p.requested, 0.2);
    // the same for the switches of the status panel
    await page.locator('#bkg-switch').click();
    await page.locator('#status-error', { hasText: 'access token' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#bkg-switch').checked);
    assert.equal((await server.property('BKG.SUBST')).requested, 0);

    await page.locator('#token').fill(TOKEN);
    await page.locator('#token-form button[type="submit"]').click();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('camserver.token')), TOKEN);
    assert.equal(await page.locator('#token').inputValue(), '', 'the token field is cleared');
  });

  test('writing EXPOSURE changes IMAGE.RATE on the page', async () => {
    // The frame period is the exposure plus or overlapped by the readout and
    // the time the server takes for a frame; the latter depends on the
    // machine (a busy one at the fast clock takes near 1 s of clock time for
    // a frame, more than the 0.2 s exposure). So the test judges the change
    // of the period: from 0.2 s to 3 s exposures it grows by 2.8 s less what
    // that time hides, and by more than half of it as long as the time stays
    // under 1.6 s.
    const before = await waitPeriod((p) => p > 0, 'at 0.2 s exposures');
    await write('EXPOSURE', '3');
    assert.equal(await row('EXPOSURE').locator('.prop-error').textContent(), '');
    await waitPeriod((p) => p - before > 1.4, `after ${before.toFixed(3)} s at 0.2 s exposures, at 3 s exposures`);
    await page.waitForFunction(() => document.querySelector('#settings tr[data-prop="EXPOSURE"] input').value === '3');
    assert.equal((await server.property('EXPOSURE')).value, 3);
  });

  test('a refused write shows the error beside the field and leaves the value', async () => {
    const cases = [
      { text: '1000', error: 'out of bounds' },
      { text: 'fast', error: 'takes a number' },
    ];
    for (const c of cases) {
      await write('EXPOSURE', c.text);
      await row('EXPOSURE').locator('.prop-error', { hasText: c.error }).waitFor();
      await page.waitForFunction(() => document.querySelector('#settings tr[data-prop="EXPOSURE"] input').value === '3');
      const p = await server.property('EXPOSURE');
      assert.deepEqual([p.value, p.requested], [3, 3], c.text);
    }
  });

  test('a write the camera withdraws shows the reason the location printed', async () => {
    // the simulated camera refuses high capacity mode while it acquires
    const select = row('HIGHCAP.MODE').locator('select.prop-input');
    await select.selectOption('1');
    const note = row('HIGHCAP.MODE').locator('.prop-note', { hasText: 'not taken by the camera: ' });
    await note.waitFor();
    const text = await note.textContent();
    assert.match(text, /^not taken by the camera: .*Failed to set Hich Capacity Mode to 1.*; in force: 0$/);
    // the reason is the line the location printed, as its log has it
    const log = await server.api('GET', '/api/locations/CAM1/log');
    const line = log.json.lines.filter((l) => /Hich Capacity Mode to 1/.test(l.text)).pop();
    assert.ok(line && text.includes(line.text), `${text} / ${JSON.stringify(line)}`);
    assert.equal(await select.inputValue(), '0');
    const p = await server.property('HIGHCAP.MODE');
    assert.deepEqual([p.value, p.requested], [0, 0]);
  });

  test('without the event stream the page polls and takes the reason from the log', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`${server.url}/?poll=250&events=off`);
      await other.locator('#connection', { hasText: 'polling' }).waitFor();
      await other.locator('#token').fill(TOKEN);   // a new tab has a session storage of its own
      await other.locator('#token-form button[type="submit"]').click();
      const select = other.locator('#settings tr[data-prop="HIGHCAP.MODE"] select.prop-input');
      await select.selectOption('1');
      await other.locator('#settings tr[data-prop="HIGHCAP.MODE"] .prop-note',
        { hasText: /not taken by the camera: .*Hich Capacity Mode to 1/ }).waitFor();
      // a write of another client shows up with the next poll
      await server.api('PUT', '/api/locations/CAM1/properties/SCALE.X', { value: 2.5 }, { Authorization: `Bearer ${TOKEN}` });
      await other.waitForFunction(() => document.querySelector('#settings tr[data-prop="SCALE.X"] input')?.value === '2.5');
    } finally {
      await other.close();
      await server.api('PUT', '/api/locations/CAM1/properties/SCALE.X', { value: 1 }, { Authorization: `Bearer ${TOKEN}` });
    }
  });

  test('changes of another client arrive by the event stream, without polling', async () => {
    await page.locator('#connection', { hasText: 'live' }).waitFor();
    const cases = [['SCALE.Y', 3.5, '3.5'], ['SCALE.Y', 1, '1']];
    for (const [name, value, shown] of cases) {
      const reads = propertyReads.length;
      const r = await server.api('PUT', `/api/locations/CAM1/properties/${name}`, { value }, { Authorization: `Bearer ${TOKEN}` });
      assert.equal(r.status, 200);
      await page.waitForFunction(([n, v]) => document.querySelector(`#settings tr[data-prop="${n}"] input`).value === v, [name, shown]);
      assert.equal(propertyReads.length, reads, `${name} = ${value}: shown without reading the properties`);
    }
  });

  test('properties of features the camera lacks are under their own fold, read-only', async () => {
    const fold = page.locator('#settings details[data-group="unsupported"]');
    assert.match(await fold.locator('summary').textContent(), /Not supported by this camera/);
    assert.equal(await fold.evaluate((d) => d.open), false, 'folded');
    const names = await fold.locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.prop));
    for (const n of ['MCPGAIN', 'CAMGAIN', 'GTDELAY', 'GTMODE', 'DDG.DELAYNS']) assert.ok(names.includes(n), `${n} in ${names}`);
    for (const n of ['EXPOSURE', 'HIGHCAP.MODE', 'EMCCD.GAIN.VAL']) assert.ok(!names.includes(n), `${n} is supported`);
    assert.equal(await fold.locator('input, select').count(), 0, 'nothing to write in the fold');
    assert.equal(await page.locator('#settings details[data-group="intensifier"]').count(), 0,
      'no intensifier group on a camera without intensifier');
  });

  test('numbers show their units', async () => {
    const unit = async (name) => row(name).locator('.field .prop-unit').first().textContent();
    assert.equal(await unit('EXPOSURE'), 's');
    assert.equal(await unit('TEMP.SET'), '°C');
    assert.equal(await unit('TEMP.RB'), '°C');
    assert.equal(await unit('IMAGE.RATE'), 'Hz');
    assert.match(await row('TEMP.SET').locator('.prop-bounds').textContent(), /^-120 … 50 °C$/);
    assert.equal(await row('HBIN').locator('.prop-unit').count(), 0);
  });

  test('the shutter record is four labelled fields', async () => {
    const rec = row('SHUTTER').locator('.prop-record');
    const labels = await rec.locator('.record-label').evaluateAll((l) => l.map((e) => e.textContent));
    assert.deepEqual(labels, ['type', 'mode', 'closing', 'opening']);
    const modes = await rec.locator('select option').evaluateAll((o) => o.map((e) => e.textContent));
    assert.deepEqual(modes.slice(0, 3), ['0 · auto', '1 · open', '2 · closed']);
    const before = (await server.property('SHUTTER')).value;
    const closing = rec.locator('input[aria-label="SHUTTER closing"]');
    await closing.fill('25');
    await closing.press('Enter');
    const deadline = Date.now() + 20000;
    let now;
    while (Date.now() < deadline) {
      now = await server.property('SHUTTER');
      if (now.value[2] === 25) break;
      await page.waitForTimeout(100);
    }
    assert.deepEqual(now.value, [before[0], before[1], 25, before[3]]);
    await page.waitForFunction(() => document.querySelector('#settings tr[data-prop="SHUTTER"] input[aria-label="SHUTTER closing"]').value === '25');
    assert.equal(await row('SHUTTER').locator('.prop-error').textContent(), '');
  });

  test('the filter box narrows the rows to names and descriptions with its words', async () => {
    const filter = page.locator('#settings-filter');
    const visible = () => page.locator('#settings tbody tr:not([hidden])').evaluateAll((rows) =>
      rows.filter((r) => r.closest('details:not([hidden])')).map((r) => [r.dataset.prop, r.querySelector('.prop-descr').textContent]));
    const cases = [
      { text: 'shutter', want: ['SHUTTER', 'SHUTTER.EX'] },
      { text: 'temperature set', want: ['TEMP.SET'] },
      { text: 'EMCCD gain', want: ['EMCCD.GAIN.VAL'] },
      { text: 'no such words here', want: [] },
    ];
    try {
      for (const c of cases) {
        await filter.fill(c.text);
        const rows = await visible();
        for (const w of c.want) assert.ok(rows.some(([n]) => n === w), `"${c.text}": ${w} in ${rows.map(([n]) => n)}`);
        for (const [n, d] of rows)
          for (const word of c.text.toLowerCase().split(' ')) assert.ok(`${n} ${d}`.toLowerCase().includes(word), `"${c.text}": ${n}`);
        if (!c.want.length) assert.equal(rows.length, 0);
      }
    } finally {
      await filter.fill('');
    }
    assert.ok((await visible()).length > 100, 'every row again without a filter');
  });

  test('an enumerated property is a drop-down of its names; a choice is written', async () => {
    const acq = await row('ACQ.MODE').locator('select.prop-input option').evaluateAll((o) => o.map((e) => [e.value, e.textContent]));
    assert.deepEqual(acq.slice(0, 2), [['1', '1 · single'], ['2', '2 · accumulate']]);
    assert.equal(await row('ACQ.MODE').locator('select.prop-input').inputValue(), '5');
    // the simulated camera under its internal trigger withdraws a fast
    // external trigger: the write reaches the camera and the drop-down
    // returns to the value in force (READ.MODE, taken, is chosen below)
    const select = row('FAST.EXT.TRIGGER').locator('select.prop-input');
    assert.deepEqual(await select.locator('option').evaluateAll((o) => o.map((e) => e.textContent)), ['0 · off', '1 · on']);
    await select.selectOption('1');
    await row('FAST.EXT.TRIGGER').locator('.prop-note', { hasText: 'not taken by the camera' }).waitFor();
    assert.equal(await select.inputValue(), '0');
    assert.equal(await row('FAST.EXT.TRIGGER').locator('.prop-error').textContent(), '');
  });

  test('read-only and dynamic properties are marked, writable ones editable', async () => {
    assert.equal(await row('TEMP.RB').locator('input').count(), 0);
    assert.equal(await row('TEMP.RB').locator('.tag.ro').count(), 1);
    assert.equal(await row('HBIN').locator('input.prop-input').count(), 1);
    assert.equal(await row('HBIN').locator('.prop-bounds').textContent(), '1 … 64');
    const dynamic = await page.locator('#settings tr.dynamic').evaluateAll((rows) => rows.map((r) => r.dataset.prop));
    for (const name of dynamic) assert.match(name, /^(HS|VS|PREAMGAIN)\d+$/);
    const groups = await page.locator('#settings details.group').evaluateAll((d) => d.map((e) => e.dataset.group));
    for (const g of ['acquisition', 'geometry', 'readout', 'trigger', 'cooling', 'status', 'unsupported'])
      assert.ok(groups.includes(g), `group ${g}`);
  });
});

describe('geometry', () => {
  const setGeometry = async (values) => {
    for (const [name, value] of Object.entries(values)) {
      const r = await server.api('PUT', `/api/locations/CAM1/properties/${name}`, { value },
        { Authorization: `Bearer ${TOKEN}` });
      assert.equal(r.status, 200, `${name} = ${value}: ${JSON.stringify(r.json)}`);
    }
  };

  test('a binned region is drawn with its true aspect and the cursor reads sensor coordinates', async () => {
    // columns 101..300 binned by 2, rows 51..250 binned by 4: 100 x 50 pixels covering 200 x 200 sensor pixels
    await setGeometry({ 'X.START': 101, 'X.END': 300, 'Y.START': 51, 'Y.END': 250, HBIN: 2, VBIN: 4 });
    try {
      await page.locator('#geometry', { hasText: '100 × 50 px' }).waitFor();
      await page.waitForFunction(() => {
        const [w, h] = (document.querySelector('#image').dataset.drawn || '0x1').split('x').map(Number);
        return Math.abs(w / h - 1) < 0.02;
      });
      await page.locator('#pause').click();
      const canvas = page.locator('#image');
      const box = await canvas.boundingBox();
      const [dw, dh] = (await canvas.getAttribute('data-drawn')).split('x').map(Number);
      const left = box.x + (box.width - dw) / 2, top = box.y + (box.height - dh) / 2;
      const read = async (x, y) => {
        await page.mouse.move(x, y);
        const m = /^\((\d+), (\d+)\): \d+$/.exec(await page.locator('#cursor').textContent());
        assert.ok(m, 'cursor readout "(x, y): value"');
        return [Number(m[1]), Number(m[2])];
      };
      const cases = [
        { at: [left + 1, top + 1], want: [101, 51] },                       // first binned pixel
        { at: [left + dw - 1, top + dh - 1], want: [299, 247] },            // last: first sensor pixel of its bin
        { at: [left + dw / 2 + 0.5, top + dh / 2 + 0.5], want: [201, 151] },
      ];
      for (const c of cases) assert.deepEqual(await read(...c.at), c.want, `at ${c.at}`);
    } finally {
      await page.mouse.move(0, 0);
      if (await page.locator('#pause').getAttribute('aria-pressed') === 'true') await page.locator('#pause').click();
      await setGeometry({ HBIN: 1, VBIN: 1, 'X.START': 1, 'X.END': 512, 'Y.START': 1, 'Y.END': 512 });
      await page.locator('#geometry', { hasText: '512 × 512 px' }).waitFor();
    }
  });
});

describe('panels', () => {
  test('a page opened late shows the history the server kept', async () => {
    const held = (await server.api('GET', '/api/locations/CAM1/history')).json;
    assert.ok(held.time.length > 50, `the server holds ${held.time.length} samples`);
    const late = await browser.context.newPage();
    try {
      await late.goto(`${server.url}/`);
      await late.waitForFunction(() => Number(document.querySelector('#temp-plot').dataset.points) > 0);
      const points = Number(await late.locator('#temp-plot').getAttribute('data-points'));
      assert.ok(points >= held.time.length, `${points} points at once, the server held ${held.time.length}`);
      assert.ok(Number(await late.locator('#rate-plot').getAttribute('data-points')) >= held.time.length);
      // the temperature axis spans at least 1 °C however steady the reading
      assert.ok(Number(await late.locator('#temp-plot').getAttribute('data-span')) >= 1);
    } finally {
      await late.close();
    }
  });

  test('the temperature plot gains points', async () => {
    const n0 = Number(await page.locator('#temp-plot').getAttribute('data-points'));
    await page.waitForFunction((n) => Number(document.querySelector('#temp-plot').dataset.points) >= n + 4, n0);
    assert.match(await page.locator('#temp-rb').textContent(), /^-?\d+\.\d °C$/);
    assert.ok((await page.locator('#temp-sts').textContent()).startsWith('Cooler'));
  });

  test('histograms are drawn from their samples', async () => {
    for (const name of ['IMGRATE', 'UPDSETS']) {
      const n = await page.locator(`#rates-panel canvas[aria-label="${name}"]`).getAttribute('data-samples');
      assert.ok(Number(n) > 0, `${name} samples ${n}`);
      const api = await server.property(name);
      assert.ok(Array.isArray(api.value) && api.value.length > 0);
    }
  });

  test('background and acquisition switches write their properties', async () => {
    await page.locator('#calib-button').click();
    await page.locator('#calib-done', { hasText: 'background taken' }).waitFor();
    await page.locator('#bkg-switch').check();
    await page.locator('#bkg-state', { hasText: 'On' }).waitFor();
    assert.equal((await server.property('BKG.SUBST')).value, 1);
    await page.locator('#bkg-switch').uncheck();
    await page.locator('#bkg-state', { hasText: 'Off' }).waitFor();

    await page.locator('#start-button', { hasText: 'Stop acquisition' }).click();
    await page.locator('#start-button', { hasText: 'Start acquisition' }).waitFor();
    assert.equal((await server.property('START')).value, 0);
    await page.locator('#start-button').click();
    await page.locator('#start-button', { hasText: 'Stop acquisition' }).waitFor();
    assert.equal((await server.property('START')).value, 1);
  });

  test('a one-line image is drawn as a spectrum', async () => {
    await choose('READ.MODE', 0);
    try {
      await page.locator('#geometry', { hasText: '512 px spectrum' }).waitFor();
    } catch (e) {
      const p = await server.property('READ.MODE');
      const err = await row('READ.MODE').locator('.prop-error').textContent();
      const img = await server.api('GET', '/api/locations/CAM1/properties/PIXEL.COUNT');
      assert.fail(`no spectrum: READ.MODE ${JSON.stringify(p)}, field error "${err}", pixel count ${img.json.value}, geometry ${await page.locator('#geometry').textContent()}, msg ${await page.locator('#image-message').textContent()}`);
    }
    assert.equal(await page.locator('#image').isVisible(), false);
    assert.equal(await page.locator('#spectrum').isVisible(), true);
    const drawn = await page.evaluate(() => {
      const c = document.querySelector('#spectrum');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
      return n;
    });
    assert.ok(drawn > 1000, `spectrum plot pixels ${drawn}`);
    await choose('READ.MODE', 4);
    await page.locator('#geometry', { hasText: '512 × 512 px' }).waitFor();
  });

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
