// The page's image tools and its view of the server's stop, in headless
// Chromium against a camserver of their own: a rectangle's statistics against
// the raw image read through the API, the rectangle made the camera's region
// (with binning) and added to ROIS, a line's profile, and the stop's warm-up.
// WEB_SCREENSHOT=FILE saves a picture of the page with a rectangle and a
// profile.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { launchBrowser } from './lib/browser.mjs';
import { startCamserver } from './lib/camserver.mjs';

const TOKEN = crypto.randomBytes(16).toString('hex');
const AUTH = { Authorization: `Bearer ${TOKEN}` };
let server, browser, page;
const pageErrors = [];

before(async () => {
  server = await startCamserver({ token: TOKEN, clockScale: Number(process.env.WEB_TEST_CLOCK_SCALE || 100) });
  browser = await launchBrowser({ viewport: { width: 1400, height: 1300 } });
  page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${server.url}/?poll=250`);
  await page.locator('#token').fill(TOKEN);
  await page.locator('#token-form button[type="submit"]').click();
  await page.waitForFunction(() => Number(document.querySelector('#image').dataset.frame) > 0);
});

after(async () => {
  await browser?.close();
  if (server) {
    const code = await server.stop();
    if (process.env.WEB_TEST_LOG) fs.writeFileSync(process.env.WEB_TEST_LOG, server.log());
    if (code !== 0) console.log(`camserver stopped with ${code}; its log ends:\n${server.log().slice(-2000)}`);
  }
});

async function put(name, value) {
  const r = await server.api('PUT', `/api/locations/CAM1/properties/${name}`, { value }, AUTH);
  assert.equal(r.status, 200, `${name} = ${JSON.stringify(value)}: ${JSON.stringify(r.json)}`);
}

async function waitProperty(name, pred, what) {
  const deadline = Date.now() + 30000;
  let p;
  while (Date.now() < deadline) {
    p = await server.property(name);
    if (pred(p.value)) return p.value;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: ${name} is ${JSON.stringify(p?.value)}`);
}

// The newest image through the API: { frame, width, height, pixels }.
async function rawImage() {
  const res = await fetch(`${server.url}/api/locations/CAM1/image?format=raw`);
  assert.equal(res.status, 200);
  const buf = Buffer.from(await res.arrayBuffer());
  const width = Number(res.headers.get('X-Width')), height = Number(res.headers.get('X-Height'));
  const pixels = new Uint16Array(width * height);
  for (let i = 0; i < pixels.length; i++) pixels[i] = buf.readUInt16LE(2 * i);
  return { frame: Number(res.headers.get('X-Frame')), width, height, pixels };
}

// Acquisition off, and the page showing the last image the API has.
async function holdImage() {
  await put('START', 0);
  await waitProperty('START', (v) => v === 0, 'acquisition off');
  const deadline = Date.now() + 30000;
  for (;;) {
    const img = await rawImage();
    const shown = Number(await page.locator('#image').getAttribute('data-frame'));
    if (shown === img.frame) {
      // still the newest a moment later: no image was on its way
      await page.waitForTimeout(300);
      const again = await rawImage();
      if (again.frame === img.frame) return img;
    }
    if (Date.now() > deadline) assert.fail(`the page shows frame ${shown}, the API has ${img.frame}`);
    await page.waitForTimeout(100);
  }
}

async function resume() {
  await put('START', 1);
  await waitProperty('START', (v) => v === 1, 'acquisition on');
}

// Screen position of the centre of image pixel (x, y) of the fitted image.
async function screenOf(x, y) {
  const canvas = page.locator('#image');
  const box = await canvas.boundingBox();
  const [dw, dh] = (await canvas.getAttribute('data-drawn')).split('x').map(Number);
  const w = Number(await canvas.getAttribute('data-width')), h = Number(await canvas.getAttribute('data-height'));
  const left = box.x + (box.width - dw) / 2, top = box.y + (box.height - dh) / 2;
  return { x: left + ((x + 0.5) / w) * dw, y: top + ((y + 0.5) / h) * dh };
}

async function dragPixels(from, to) {
  const a = await screenOf(...from), b = await screenOf(...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 6 });
  await page.mouse.up();
}

const statsData = () => page.locator('#region-stats').evaluate((el) => ({ ...el.dataset }));

// The same statistics from the raw pixels, written out plainly.
function expectedStats(img, r, region = { x0: 1, y0: 1, hbin: 1, vbin: 1 }) {
  const vals = [];
  for (let y = r.iy0; y <= r.iy1; y++) for (let x = r.ix0; x <= r.ix1; x++) vals.push({ x, y, v: img.pixels[y * img.width + x] });
  const n = vals.length;
  const sum = vals.reduce((a, p) => a + p.v, 0);
  const mean = sum / n;
  const min = Math.min(...vals.map((p) => p.v)), max = Math.max(...vals.map((p) => p.v));
  const std = Math.sqrt(vals.reduce((a, p) => a + (p.v - mean) ** 2, 0) / (n - 1));
  const w = vals.reduce((a, p) => a + (p.v - min), 0);
  const cx = vals.reduce((a, p) => a + (p.v - min) * p.x, 0) / w;
  const cy = vals.reduce((a, p) => a + (p.v - min) * p.y, 0) / w;
  return {
    n, sum, mean, std, min, max,
    cx: region.x0 + cx * region.hbin + (region.hbin - 1) / 2, cy: region.y0 + cy * region.vbin + (region.vbin - 1) / 2,
  };
}

function assertStats(shown, want, what) {
  for (const k of ['n', 'sum', 'min', 'max']) assert.equal(Number(shown[k]), want[k], `${what}: ${k}`);
  for (const k of ['mean', 'std', 'cx', 'cy']) {
    assert.ok(Math.abs(Number(shown[k]) - want[k]) <= 1e-6 * Math.max(1, Math.abs(want[k])), `${what}: ${k} ${shown[k]} vs ${want[k]}`);
  }
}

describe('rectangle', () => {
  test('its statistics match the raw image from the API, follow the keys and each new image', async () => {
    const img = await holdImage();
    try {
      await page.locator('#tool-rect').click();
      assert.equal(await page.locator('#tool-rect').getAttribute('aria-pressed'), 'true');
      await dragPixels([200, 150], [330, 260]);
      await page.locator('#region-box').waitFor();
      let shown = await statsData();
      const r = ['ix0', 'iy0', 'ix1', 'iy1'].map((k) => Number(shown[k]));
      for (const [got, want] of r.map((v, i) => [v, [200, 150, 330, 260][i]])) assert.ok(Math.abs(got - want) <= 1, `rectangle ${r}`);
      assert.equal(Number(shown.frame), img.frame);
      const rect = { ix0: r[0], iy0: r[1], ix1: r[2], iy1: r[3] };
      const want = expectedStats(img, rect);
      assertStats(shown, want, 'dragged');
      assert.ok(want.std > 0 && want.max > want.min, 'a rectangle of the test scene is not flat');
      // the readout shows them too
      assert.equal(await page.locator('#region-stats [data-stat="sum"]').textContent(), String(want.sum));
      assert.equal(await page.locator('#region-stats [data-stat="max"]').textContent(), String(want.max));

      // keys: the arrow moves the rectangle, Shift+arrow its far corner
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Shift+ArrowDown');
      await page.keyboard.press('Shift+ArrowDown');
      shown = await statsData();
      const moved = { ix0: rect.ix0 + 1, iy0: rect.iy0, ix1: rect.ix1 + 1, iy1: rect.iy1 + 2 };
      assert.deepEqual(['ix0', 'iy0', 'ix1', 'iy1'].map((k) => Number(shown[k])), Object.values(moved));
      assertStats(shown, expectedStats(img, moved), 'after the keys');
      // the geometry line names sensor pixels
      assert.match(await page.locator('#region-geometry').textContent(),
        new RegExp(`^columns ${moved.ix0 + 1} … ${moved.ix1 + 1}, rows ${moved.iy0 + 1} … ${moved.iy1 + 1} `));
    } finally {
      await resume();
    }
    // live: a new image gives new figures
    const before = await statsData();
    await page.waitForFunction((f) => Number(document.querySelector('#region-stats').dataset.frame) > f, Number(before.frame));
    const later = await statsData();
    assert.notEqual(later.sum, before.sum, 'the scene moves between frames');
  });

  test('Escape removes it; Enter places one in the view', async () => {
    await page.locator('#image').focus();
    await page.keyboard.press('Escape');
    await page.locator('#region-box').waitFor({ state: 'hidden' });
    await page.keyboard.press('Enter');
    await page.locator('#region-box').waitFor();
    const shown = await statsData();
    // a quarter of the fitted 512 x 512 image across, in its middle
    const r = ['ix0', 'iy0', 'ix1', 'iy1'].map((k) => Number(shown[k]));
    assert.ok(r[0] > 150 && r[0] < 256 && r[2] > 256 && r[2] < 360 && r[1] < 256 && r[3] > 256, `placed at ${r}`);
  });
});

// The server's statistics of the pixels r (image pixels, unbinned from sensor
// pixel 1): a population standard deviation, a centroid weighted by the counts.
function serverExpected(img, r) {
  let n = 0, sum = 0, sq = 0, wx = 0, wy = 0, min = Infinity, max = -Infinity;
  for (let y = r.iy0; y <= r.iy1; y++) for (let x = r.ix0; x <= r.ix1; x++) {
    const v = img.pixels[y * img.width + x];
    n++, sum += v, wx += v * (x + 1), wy += v * (y + 1), min = Math.min(min, v), max = Math.max(max, v);
  }
  const mean = sum / n;
  for (let y = r.iy0; y <= r.iy1; y++) for (let x = r.ix0; x <= r.ix1; x++) sq += (img.pixels[y * img.width + x] - mean) ** 2;
  return { n, sum, mean, std: Math.sqrt(sq / n), min, max, cx: wx / sum, cy: wy / sum };
}

describe('statistics on the server', () => {
  test('a rectangle becomes a server region: the page shows and plots the server\'s values, its own while they are off', async () => {
    await page.locator('#tool-rect').click();
    await dragPixels([100, 100], [199, 149]);
    const mine = await statsData();
    assert.equal(mine.source, 'page', 'statistics off: the page computes them');
    const span = `${Number(mine.ix0) + 1} ${Number(mine.iy0) + 1} ${Number(mine.ix1) + 1} ${Number(mine.iy1) + 1}`;
    try {
      await page.locator('#region-server').click();
      await page.locator('#region-msg', { hasText: 'region r1 of STATS.REGIONS' }).waitFor();
      assert.equal((await server.property('STATS.REGIONS')).value, `r1 ${span}`);
      assert.equal((await server.property('STATS.ON')).value, 1, 'switched on with the region');
      await page.locator('#region-stats[data-source="server"][data-region="r1"]').waitFor();
      await page.locator('#stats-table tr[data-region="r1"]').waitFor();
      await page.locator('#image[data-marks="r1"]').waitFor();   // outlined on the image
      // the plots gain the server's updates, of the region chosen
      await page.locator('#stats-plot-region').selectOption('r1');
      await page.waitForFunction(() => Number(document.querySelector('#stats-sum-plot').dataset.points) >= 3);

      // Acquisition off: the server's last values are those of the held image's pixels.
      const img = await holdImage();
      await waitProperty('STATS.R1', (v) => v?.[15] === img.frame, 'the values of the last frame');
      await page.waitForFunction((f) => document.querySelector('#region-stats').dataset.frame === String(f), img.frame);
      const shown = await statsData();
      assert.equal(shown.source, 'server');
      const r = { ix0: Number(mine.ix0), iy0: Number(mine.iy0), ix1: Number(mine.ix1), iy1: Number(mine.iy1) };
      assertStats(shown, serverExpected(img, r), 'the server\'s');
      assert.equal(await page.locator('#stats-table tr[data-region="r1"]').getAttribute('data-sum'), shown.sum);
      assert.match(await page.locator('#region-source').textContent(), /^the server's statistics of region r1, frame \d+/);

      // Statistics off: the page's own figures again, from the image shown.
      await page.locator('#stats-on').uncheck();
      await waitProperty('STATS.ON', (v) => v === 0, 'statistics off');
      await page.locator('#region-stats[data-source="page"]').waitFor();
      assertStats(await statsData(), expectedStats(img, r), 'the page\'s');
      // a region removed from the table leaves STATS.REGIONS
      await page.locator('#stats-table tr[data-region="r1"] .stats-remove').click();
      await waitProperty('STATS.REGIONS', (v) => v === '', 'the region removed');
    } finally {
      await put('STATS.ON', 0);
      await put('STATS.REGIONS', '');
      await resume();
      await page.locator('#region-clear').click();
    }
    // Statistics of frames corrected in software: the panel says what the correction does.
    try {
      await put('CORR.DARK', 2);
      await put('CORR.ON', 1);
      await put('STATS.ON', 1);
      await page.locator('#stats-correction', { hasText: 'corrected frames: not applied: no dark taken yet (CORR.DARK.TAKE)' }).waitFor();
    } finally {
      await put('STATS.ON', 0);
      await put('CORR.ON', 0);
      await put('CORR.DARK', 0);
    }
    await page.waitForFunction(() => document.querySelector('#stats-correction').textContent === '');
  });
});

describe('line', () => {
  test('the profile shows the values along the line', async () => {
    const img = await holdImage();
    try {
      await page.locator('#image').focus();
      await page.keyboard.press('l');
      assert.equal(await page.locator('#tool-line').getAttribute('aria-pressed'), 'true');
      // a horizontal and a slanted line through the test scene
      for (const [from, to] of [[[40, 300], [470, 300]], [[100, 80], [300, 400]]]) {
        await dragPixels(from, to);
        await page.locator('#profile-box').waitFor();
        const d = await page.locator('#profile').evaluate((el) => ({ ...el.dataset }));
        assert.equal(Number(d.frame), img.frame);
        const xs = d.xs.split(',').map(Number), ys = d.ys.split(',').map(Number), values = d.values.split(',').map(Number);
        const steps = Math.max(Math.abs(to[0] - from[0]), Math.abs(to[1] - from[1]));
        assert.ok(Math.abs(xs.length - (steps + 1)) <= 2, `${xs.length} samples for ${steps} steps`);
        assert.ok(Math.abs(xs[0] - from[0]) <= 1 && Math.abs(ys[0] - from[1]) <= 1, `starts at ${xs[0]}, ${ys[0]}`);
        assert.ok(Math.abs(xs.at(-1) - to[0]) <= 1 && Math.abs(ys.at(-1) - to[1]) <= 1, `ends at ${xs.at(-1)}, ${ys.at(-1)}`);
        // one pixel per step, each the raw image's value there
        for (let k = 1; k < xs.length; k++) assert.ok(Math.abs(xs[k] - xs[k - 1]) <= 1 && Math.abs(ys[k] - ys[k - 1]) <= 1);
        values.forEach((v, k) => assert.equal(v, img.pixels[ys[k] * img.width + xs[k]], `sample ${k} at (${xs[k]}, ${ys[k]})`));
        assert.ok(new Set(values).size > 10, 'the profile crosses the scene');
        const drawn = await page.locator('#profile').evaluate((c) => {
          const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < px.length; i += 4) if (px[i] === 0x80 && px[i + 1] === 0xde && px[i + 2] === 0xea) n++;
          return n;
        });
        assert.ok(drawn > 100, `profile line pixels ${drawn}`);
      }
      assert.match(await page.locator('#profile-info').textContent(), /^from \(101, 81\) to \(301, 401\), [\d.]+ sensor px, \d+ samples/);
    } finally {
      await resume();
    }
    if (process.env.WEB_SCREENSHOT) {
      await page.locator('#tool-rect').click();
      await page.mouse.move(0, 0);
      await page.waitForFunction(() => Number(document.querySelector('#temp-plot').dataset.points) >= 12);
      // the image, histogram, rectangle with its statistics and the profile
      const bottom = await page.locator('.image-panel').evaluate((el) => el.getBoundingClientRect().bottom + window.scrollY);
      await page.screenshot({ path: process.env.WEB_SCREENSHOT, fullPage: true, clip: { x: 0, y: 0, width: 1400, height: Math.ceil(bottom) + 12 } });
    }
  });
});

describe('camera region', () => {
  test('"make this the region" writes the rectangle in sensor pixels, whole bins; ROIS and the full sensor too', async () => {
    await put('HBIN', 2);
    await put('VBIN', 2);
    await page.locator('#geometry', { hasText: '256 × 256 px' }).waitFor();
    try {
      await page.locator('#tool-rect').click();
      await dragPixels([20, 10], [59, 39]);
      const shown = await statsData();
      const [ix0, iy0, ix1, iy1] = ['ix0', 'iy0', 'ix1', 'iy1'].map((k) => Number(shown[k]));
      const want = { 'X.START': 1 + 2 * ix0, 'X.END': 2 * (ix1 + 1), 'Y.START': 1 + 2 * iy0, 'Y.END': 2 * (iy1 + 1) };
      assert.ok(Math.abs(ix0 - 20) <= 1 && Math.abs(iy1 - 39) <= 1, `rectangle ${ix0} ${iy0} ${ix1} ${iy1}`);
      await page.locator('#region-apply').click();
      await page.locator('#region-msg', { hasText: `region columns ${want['X.START']} … ${want['X.END']}, rows ${want['Y.START']} … ${want['Y.END']}` }).waitFor();
      for (const [name, value] of Object.entries(want)) await waitProperty(name, (v) => v === value, 'the region');
      await page.locator('#region-msg', { hasText: 'in force' }).waitFor();
      const w = ix1 - ix0 + 1, h = iy1 - iy0 + 1;
      await page.locator('#geometry', { hasText: `${w} × ${h} px` }).waitFor();
      // the rectangle stays on the same sensor pixels: now the whole image
      await page.waitForFunction(([a, b]) => {
        const d = document.querySelector('#region-stats').dataset;
        return d.ix0 === '0' && d.iy0 === '0' && d.ix1 === String(a - 1) && d.iy1 === String(b - 1);
      }, [w, h]);

      await page.locator('#region-roi').click();
      await page.locator('#region-msg', { hasText: 'added to ROIS' }).waitFor();
      assert.equal((await server.property('ROIS')).value, `1 1 ${w} ${h}`);

      await page.locator('#region-full').click();
      for (const [name, value] of Object.entries({ 'X.START': 1, 'Y.START': 1, 'X.END': 512, 'Y.END': 512 }))
        await waitProperty(name, (v) => v === value, 'the full sensor');
      await page.locator('#geometry', { hasText: '256 × 256 px' }).waitFor();
      await page.locator('#region-msg', { hasText: 'full sensor (512 × 512) in force' }).waitFor();
    } finally {
      await put('HBIN', 1);
      await put('VBIN', 1);
      for (const [name, value] of Object.entries({ 'X.START': 1, 'Y.START': 1, 'X.END': 512, 'Y.END': 512 })) await put(name, value);
      await page.locator('#geometry', { hasText: '512 × 512 px' }).waitFor();
    }
  });

  test('a refused write shows the server\'s reason', async () => {
    await page.locator('#token-forget').click();
    try {
      await page.locator('#region-roi').click();
      await page.locator('#region-msg', { hasText: 'access token' }).waitFor();
    } finally {
      await page.locator('#token').fill(TOKEN);
      await page.locator('#token-form button[type="submit"]').click();
    }
  });
});

describe('server stop', () => {
  test('while the server stops the page says so, disables Start and shows the time left', async () => {
    await page.locator('#start-button:not([disabled])').waitFor();
    assert.equal(await page.locator('#shutdown').isVisible(), false);
    // the camera is cold: the stop waits for it to warm up
    const t = (await server.property('TEMP.RB')).value;
    assert.ok(t < 0, `sensor at ${t} C`);
    const stopped = server.stop();
    await page.locator('#shutdown').waitFor();
    assert.match(await page.locator('.shutdown-title').textContent(), /^The server is stopping \(SIGTERM\)/);
    await page.locator('.shutdown-camera[data-seconds-left]').waitFor();
    const text = await page.locator('.shutdown-camera').first().textContent();
    assert.match(text, /^CAM1: sensor at -?\d+\.\d °C, warming \d+\.\d °C\/min, switched off above 2\.0 °C, about (\d+ min )?\d+ s left$/);
    assert.equal(await page.locator('#start-button').isDisabled(), true);
    // what the stop does with the configuration, and panels that agree with
    // the stop: the run's frames kept beside the 0, no "1" beside a cooler
    // that is off
    assert.match(await page.locator('.shutdown-config').textContent(),
      /^(Changed values will be written back into the configuration file\.|No value has changed: the configuration file stays as it is\.)$/);
    await page.locator('#frame-counter', { hasText: /^0 \(last run \d+\)$/ }).waitFor();
    await page.locator('#temp-sts', { hasText: /cooler is off/i }).waitFor();
    assert.match(await page.locator('#cooler-on').textContent(), /^off/);
    // the server's end
    await stopped;
    await page.locator('#shutdown[data-state="stopped"]').waitFor();
    assert.equal(await page.locator('#start-button').isDisabled(), true);
  });

  test('the page raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
