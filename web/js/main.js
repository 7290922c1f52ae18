// The camera server's page: wires the API client to the image view, the
// panels and the settings; takes changes from the event stream (polling
// while it is down) and runs the image loop.

import { Api, ApiError } from './api.js';
import { COLORMAP_NAMES } from './colormaps.js';
import { HistogramView } from './histview.js';
import { ImageView } from './imageview.js';
import { LiveFeed } from './live.js';
import { ServerHistory, StatsSeries } from './history.js';
import { CoolingPanel, RatesPanel, StatusPanel } from './panels.js';
import { SettingsView } from './settings.js';
import { RegionPanel } from './regionpanel.js';
import { ShutdownView } from './shutdown.js';
import { StatsPanel } from './statspanel.js';
import { regionOf } from './signal.js';

const $ = (sel) => document.querySelector(sel);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nextPaint = () => new Promise((r) => requestAnimationFrame(() => r()));

const params = new URLSearchParams(window.location.search);
// Property poll period in ms (?poll=250 for a faster page, e.g. in tests).
const POLL_MS = Math.min(60000, Math.max(100, Number(params.get('poll')) || 1000));
// ?events=off: no event stream, polling only.
const USE_EVENTS = params.get('events') !== 'off';
// The plots read the server's history this often, and its statistics history.
const HISTORY_MS = 2000;
const STATS_HISTORY_MS = 1000;

const api = new Api();
const store = new Map();
// When each property was last read or written outside the poll: a poll that
// started before that carries an older state and must not replace it.
const freshAt = new Map();
let current = null;   // name of the location shown
let generation = 0;
let online = false;
let feed = null;      // the event stream of the location shown
let readings = null;   // the readings the server keeps, for the plots
let statsSeries = null;   // the statistics updates the server keeps, for the plots
const eventCounts = new Map();   // events per property, for writes crossing them
api.changesOf = (name) => eventCounts.get(name) ?? 0;

const ctx = {
  api,
  store,
  location: () => current,
  serverStopping: () => shutdown.stopping,
  live: () => !!feed?.live,
  // Without the stream: the number of the location's newest log line, and
  // the reason of a withdrawal among the lines printed after it.
  async logMark() {
    try { return (await api.log(current)).last; } catch { return undefined; }
  },
  async reasonSince(mark) {
    try {
      const { lines = [] } = await api.log(current, mark);
      // the setter's own line comes first; the settings cycle's summary follows it
      const why = lines.find((l) => l.level === 'error' || l.level === 'warning') ?? lines[lines.length - 1];
      return why?.text;
    } catch { return undefined; }
  },
  // A property object from the server (a write's reply or a read).
  publish(prop) {
    if (!prop || !prop.name) return;
    store.set(prop.name, prop);
    freshAt.set(prop.name, performance.now());
    render(false);
  },
};

const settings = new SettingsView($('#settings'), ctx, $('#settings-filter'));
const status = new StatusPanel($('#status-panel'), ctx);
const cooling = new CoolingPanel($('#cooling-panel'), ctx);
const rates = new RatesPanel($('#rates-panel'));

function render() {
  clearTimeout(renderTimer);
  renderTimer = undefined;
  const list = [...store.values()];
  settings.render(list);
  status.render(store, online);
  cooling.render(store, !!ctx.serverStopping());
  rates.render(store);
  const value = (name) => store.get(name)?.value;
  view.setRegion(regionOf(value));
  histogram.setBitDepth(value('BIT.DEPTH'));
  regions.render();
  stats.render();
}

// Events come many a second: one render for those of 50 ms.
let renderTimer;
function scheduleRender() {
  if (renderTimer === undefined) renderTimer = setTimeout(render, 50);
}

function setConnection(ok, message) {
  const el = $('#connection');
  el.textContent = ok ? `connected · ${feed?.live ? 'live' : 'polling'}` : message;
  el.className = `badge ${ok ? 'ok' : 'bad'}`;
}

// ---- image ----
const view = new ImageView({
  canvas: $('#image'),
  spectrum: $('#spectrum'),
  info: { geometry: $('#geometry'), frame: $('#frame'), limits: $('#limits'), cursor: $('#cursor'), zoom: $('#zoom') },
  onLimits(lo, hi) {
    $('.signal').hidden = view.isSpectrum;
    if (!view.isSpectrum) histogram.update(view.img, { lo, hi }, view.cmap);
    if (view?.mode === 'manual') return;
    // the limits in force, for a switch to manual ones; not while typed into
    for (const [id, v] of [['#lim-low', lo], ['#lim-high', hi]]) {
      const el = $(id);
      if (!el.dataset.editing) el.value = String(Math.round(v));
    }
  },
});

// dragging a limit on the histogram sets manual limits
const histogram = new HistogramView({
  canvas: $('#histogram'), colorbar: $('#colorbar'), barLow: $('#bar-low'), barHigh: $('#bar-high'),
  saturation: $('#saturation'), logScale: $('#hist-log'),
}, (lo, hi) => {
  $('#lim-low').value = String(lo);
  $('#lim-high').value = String(hi);
  $('#contrast-mode').value = 'manual';
  $('#contrast-mode').dispatchEvent(new Event('change'));
});

// the server's statistics of every frame: its regions, values and plots
ctx.showRegion = (r) => regions.tool.setRect({ sx0: r.sx0, sy0: r.sy0, sx1: r.sx1, sy1: r.sy1 });
ctx.addStatsRegion = (rect) => stats.addRegion(rect);
ctx.markRegions = (list) => regions.tool.setMarks(list);
const stats = new StatsPanel($('#stats-box'), ctx);

// rectangle statistics, region and ROI writes, line profile
const regions = new RegionPanel(view, ctx);

// the server's stop: banner with the warm-up, Start disabled
const shutdown = new ShutdownView($('#shutdown'), api, (stopping) => {
  document.body.classList.toggle('server-stopping', stopping);
  render(false);
}, POLL_MS);

let paused = false;
let shown = 0;

async function imageLoop(gen) {
  let lastKey = null;
  let lastSeq = null;   // X-Seq of the image shown: the server then waits for a newer one
  let backoff = 20;
  while (gen === generation) {
    if (paused || document.hidden) { await sleep(200); continue; }
    try {
      // the event stream announces the next image; without it the request waits
      if (lastSeq != null && feed) await feed.imageAfter(lastSeq);
      if (gen !== generation) return;
      const img = await api.image(current, undefined, lastSeq);
      if (gen !== generation) return;
      $('#image-message').textContent = '';
      if (img === null) {
        // no newer image within the server's wait: ask again (the short pause
        // keeps a server that cannot wait now from being asked in a tight loop)
        await sleep(20);
        continue;
      }
      lastSeq = img.seq;
      if (img.key !== lastKey) {
        lastKey = img.key;
        view.setImage(img);
        shown++;
        backoff = 20;
        await nextPaint();   // the next request waits until this frame is on screen
      } else {
        // no newer image yet: ask again a little later
        await sleep(backoff);
        backoff = Math.min(backoff * 2, 250);
      }
    } catch (e) {
      if (gen !== generation) return;
      $('#image-message').textContent = e.message;
      await sleep(e instanceof ApiError && e.status === 503 ? 300 : 1000);
    }
  }
}

setInterval(() => {
  $('#page-fps').textContent = `${shown} /s`;
  shown = 0;
}, 1000);

// ---- properties ----
// Every property once: at the start of a stream, after missed events, and
// each poll while the stream is down.
async function readAll(gen) {
  try {
    const started = performance.now();
    const list = await api.properties(current);
    if (gen !== generation) return;
    const previous = new Map(store);
    store.clear();
    for (const p of list) {
      const newer = (freshAt.get(p.name) ?? -1) > started ? previous.get(p.name) : undefined;
      store.set(p.name, newer ?? p);
    }
    online = true;
    setConnection(true);
    render();
  } catch (e) {
    if (gen !== generation) return;
    setConnection(false, e.message);
  }
}

async function pollLoop(gen) {
  while (gen === generation) {
    if (feed?.live) { await feed.untilDown(); continue; }   // the stream brings the changes
    await readAll(gen);
    await sleep(POLL_MS);
  }
}

let snapshotTimer;
function readAllSoon(gen) {
  clearTimeout(snapshotTimer);
  snapshotTimer = setTimeout(() => readAll(gen), 100);
}

// A change from the event stream.
function onEvent(gen, type, d) {
  if (gen !== generation) return;
  if (type === 'open' || type === 'missed' || type === 'online' || type === 'offline') {
    // properties come and go with the camera; missed events are read anew
    if (type === 'online' || type === 'offline') online = !!d.online;
    if (type === 'open') setConnection(true);
    readAllSoon(gen);
    return;
  }
  if (!d || typeof d.name !== 'string') return;
  const p = store.get(d.name);
  if (!p) { readAllSoon(gen); return; }
  const next = { ...p };
  if (type === 'value') {
    next.value = d.value;
    if ('requested' in d) next.requested = d.requested;
  } else if (type === 'write') {
    if ('requested' in d) next.requested = d.requested;
  } else if (type === 'withdrawn') {
    next.value = d.value;
    if (p.requested !== undefined) next.requested = d.value;
    settings.withdrawn(d);
  } else {
    return;
  }
  eventCounts.set(d.name, (eventCounts.get(d.name) ?? 0) + 1);
  store.set(d.name, next);
  freshAt.set(d.name, performance.now());
  scheduleRender();
}

// The plots' readings: all the server holds, then what it adds.
async function historyLoop(gen, h) {
  while (gen === generation) {
    try {
      const reply = await api.history(current, h.last);
      if (gen !== generation) return;
      h.add(reply);
      cooling.draw();
      rates.drawRate();
    } catch { /* not a camera, or the server is away: try again */ }
    await sleep(HISTORY_MS);
  }
}

// The statistics plots: every update the server kept, then the new ones.
async function statsLoop(gen, series) {
  while (gen === generation) {
    try {
      const asked = series.last;
      const reply = await api.statistics(current, asked, ['sum', 'centroid_x', 'centroid_y']);
      if (gen !== generation) return;
      series.add(reply, asked);
      stats.draw();
    } catch { /* not a camera, or the server is away: try again */ }
    await sleep(STATS_HISTORY_MS);
  }
}

function selectLocation(name) {
  current = name;
  generation++;
  store.clear();
  freshAt.clear();
  eventCounts.clear();
  readings = new ServerHistory(['TEMP.RB', 'TEMP.SET', 'IMAGE.RATE']);
  cooling.setHistory(readings);
  rates.setHistory(readings);
  statsSeries = new StatsSeries();
  stats.setSeries(statsSeries);
  settings.signature = '';
  const url = new URL(window.location.href);
  url.searchParams.set('loc', name);
  history.replaceState(null, '', url);
  document.title = `${name} · camserver`;
  const gen = generation;
  feed?.stop();
  feed = null;
  if (USE_EVENTS) {
    feed = new LiveFeed(api.eventsUrl(name), {
      onEvent: (type, d) => onEvent(gen, type, d),
      onState: () => { if (gen === generation) setConnection(true); },
    });
    feed.start();
  }
  pollLoop(gen);
  imageLoop(gen);
  historyLoop(gen, readings);
  statsLoop(gen, statsSeries);
}

async function loadLocations() {
  for (;;) {
    try {
      const list = await api.locations();
      const sel = $('#location');
      sel.replaceChildren(...list.map((l) => {
        const o = document.createElement('option');
        o.value = l.name;
        o.textContent = `${l.name}${l.online ? '' : ' (offline)'}`;
        return o;
      }));
      if (!list.length) { setConnection(false, 'the server has no locations'); return; }
      const wanted = params.get('loc');
      const pick = list.find((l) => l.name === wanted) ?? list.find((l) => l.fct_code === 801) ?? list[0];
      sel.value = pick.name;
      setConnection(true);
      selectLocation(pick.name);
      return;
    } catch (e) {
      setConnection(false, e.message);
      await sleep(2000);
    }
  }
}

// ---- controls ----
function wireControls() {
  $('#location').addEventListener('change', (e) => selectLocation(e.target.value));

  const cmap = $('#cmap');
  cmap.replaceChildren(...COLORMAP_NAMES.map((n) => {
    const o = document.createElement('option');
    o.value = n;
    o.textContent = n;
    return o;
  }));
  cmap.addEventListener('change', () => view.setColormap(cmap.value));

  const mode = $('#contrast-mode');
  const autoBox = $('#auto-limits'), manualBox = $('#manual-limits');
  const showMode = () => {
    autoBox.classList.toggle('inactive', mode.value !== 'auto');
    manualBox.classList.toggle('inactive', mode.value !== 'manual');
  };
  const applyManual = () => {
    const lo = Number($('#lim-low').value), hi = Number($('#lim-high').value);
    if (Number.isFinite(lo) && Number.isFinite(hi) && hi > lo) {
      $('#limits-error').textContent = '';
      view.setManual(lo, hi);
    } else {
      $('#limits-error').textContent = 'the upper limit must lie above the lower one';
    }
  };
  mode.addEventListener('change', () => {
    showMode();
    if (mode.value === 'manual') applyManual();
    view.setMode(mode.value);
  });
  for (const id of ['#lim-low', '#lim-high']) {
    $(id).addEventListener('input', (e) => { e.target.dataset.editing = '1'; });
    $(id).addEventListener('blur', (e) => { delete e.target.dataset.editing; });
    $(id).addEventListener('change', (e) => {
      delete e.target.dataset.editing;
      if (mode.value !== 'manual') { mode.value = 'manual'; showMode(); view.setMode('manual'); }
      applyManual();
    });
  }
  const applyPct = () => {
    const lo = Number($('#pct-low').value), hi = Number($('#pct-high').value);
    if (Number.isFinite(lo) && Number.isFinite(hi) && lo >= 0 && hi <= 100 && hi > lo) {
      $('#limits-error').textContent = '';
      view.setPercentiles(lo, hi);
    } else {
      $('#limits-error').textContent = 'percentiles: 0 ≤ low < high ≤ 100';
    }
  };
  $('#pct-low').addEventListener('change', applyPct);
  $('#pct-high').addEventListener('change', applyPct);
  showMode();

  $('#zoom-fit').addEventListener('click', () => view.fit());
  $('#zoom-1').addEventListener('click', () => view.actualSize());
  $('#zoom-in').addEventListener('click', () => view.zoomBy(1.25));
  $('#zoom-out').addEventListener('click', () => view.zoomBy(0.8));
  const pause = $('#pause');
  pause.addEventListener('click', () => {
    paused = !paused;
    pause.textContent = paused ? 'Resume' : 'Pause';
    pause.setAttribute('aria-pressed', String(paused));
  });

  // access token for writes, kept in this tab's session storage
  const token = $('#token');
  const tokenState = () => {
    $('#token-state').textContent = api.token ? 'token set for this tab' : 'no token';
  };
  $('#token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    api.setToken(token.value);
    token.value = '';
    tokenState();
  });
  $('#token-forget').addEventListener('click', () => {
    api.setToken('');
    token.value = '';
    tokenState();
  });
  tokenState();
}

wireControls();
loadLocations();
shutdown.run();
