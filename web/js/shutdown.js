// The server's stop as the page shows it: while the server stops it waits for
// each camera's sensor to warm up before switching the camera off; the page
// says so, shows the warm-up progress and the estimated time left, and Start
// is disabled. The state comes from GET /api/server.

import { ApiError } from './api.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// "1 min 25 s", "40 s"
export function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

// Share of the warm-up done (0..1) from the first temperature seen during the
// stop to the switch-off temperature, or null when not known.
export function warmUpShare(first, now, target) {
  if (![first, now, target].every(Number.isFinite) || target <= first) return null;
  return Math.min(1, Math.max(0, (now - first) / (target - first)));
}

// One line per camera: where its warm-up stands.
export function cameraText(c) {
  if (!c.up) return `${c.location}: camera switched off` + (Number.isFinite(c.temperature) ? ` (sensor at ${c.temperature.toFixed(1)} °C)` : '');
  const parts = [`${c.location}: sensor at ${Number.isFinite(c.temperature) ? `${c.temperature.toFixed(1)} °C` : '—'}`];
  parts.push(Number.isFinite(c.warming_per_min) ? `warming ${c.warming_per_min.toFixed(1)} °C/min` : 'measuring the warming rate');
  parts.push(`switched off above ${Number(c.switch_off_above).toFixed(1)} °C`);
  parts.push(Number.isFinite(c.seconds_left) ? `about ${durationText(c.seconds_left)} left` : 'time left not known yet');
  return parts.join(', ');
}

// What the stop will do with the configuration file, from the server's
// "configuration_changed" ("" while it is not known).
export function configurationText(changed) {
  if (changed === true) return 'Changed values will be written back into the configuration file.';
  if (changed === false) return 'No value has changed: the configuration file stays as it is.';
  return '';
}

// The cooler as the cooling panel shows it: during the stop the camera
// switches its cooler off by itself (COOLER.ON keeps the value it had), so
// the cooler's own status text decides; null: show COOLER.ON as it is.
export function coolerStopText(coolerOn, coolerStatus, stopping) {
  if (!stopping) return null;
  const off = /\boff\b/i.test(String(coolerStatus ?? ''));
  if (off) return coolerOn ? 'off (switched off for the stop; COOLER.ON stays 1 for the next start)' : 'off';
  return coolerOn ? 'on until the stop switches it off' : 'off';
}

// The frame counter as the rates panel shows it: once acquisition has
// stopped it reads 0, and the frames of the run that ended are given beside it.
export function framesText(counter, lastRun) {
  if (!Number.isFinite(counter)) return '—';
  return counter === 0 && lastRun > 0 ? `0 (last run ${lastRun})` : String(counter);
}

export class ShutdownView {
  // root: the banner element; onChange(stopping): the page updates its controls
  constructor(root, api, onChange, periodMs = 1000) {
    this.root = root;
    this.api = api;
    this.onChange = onChange;
    this.period = periodMs;
    this.stopping = false;
    this.stopped = false;
    this.first = new Map();   // location -> first temperature seen during the stop
  }

  async run() {
    for (;;) {
      let state;
      try {
        state = await this.api.request('GET', '/api/server');
      } catch (e) {
        if (e instanceof ApiError && e.status === 404) return;   // a server without the route
        if (this.stopping) this.showStopped();
        await sleep(this.period);
        continue;
      }
      this.show(state);
      await sleep(this.period);
    }
  }

  show(state) {
    const stopping = state && state.state === 'stopping';
    this.stopped = false;
    if (stopping !== this.stopping) {
      this.stopping = stopping;
      if (!stopping) this.first.clear();
      this.onChange(stopping);
    }
    this.root.hidden = !stopping;
    this.root.dataset.state = state?.state ?? '';
    if (!stopping) return;
    const cams = Array.isArray(state.cameras) ? state.cameras : [];
    this.root.querySelector('.shutdown-title').textContent =
      `The server is stopping (${state.reason || 'stop'}): the cameras are switched off once their sensors have warmed up.`
      + ' Writes are refused meanwhile.';
    const list = this.root.querySelector('.shutdown-cameras');
    list.replaceChildren(...cams.map((c) => {
      const row = document.createElement('div');
      row.className = 'shutdown-camera';
      row.dataset.location = c.location;
      if (Number.isFinite(c.seconds_left) && c.up) row.dataset.secondsLeft = String(c.seconds_left);
      const text = document.createElement('span');
      text.textContent = cameraText(c);
      if (!this.first.has(c.location) && Number.isFinite(c.temperature)) this.first.set(c.location, c.temperature);
      const share = c.up ? warmUpShare(this.first.get(c.location), c.temperature, c.switch_off_above) : 1;
      const bar = document.createElement('progress');
      bar.max = 1;
      if (share !== null) bar.value = share;   // without a value: indeterminate
      bar.setAttribute('aria-label', `${c.location} warm-up`);
      row.append(bar, text);
      return row;
    }));
    if (!cams.length) list.textContent = 'taking the cameras offline…';
    const config = this.root.querySelector('.shutdown-config');
    if (config) config.textContent = configurationText(state.configuration_changed);
  }

  showStopped() {
    if (this.stopped) return;
    this.stopped = true;
    this.root.hidden = false;
    this.root.dataset.state = 'stopped';
    this.root.querySelector('.shutdown-title').textContent = 'The server has stopped (or cannot be reached).';
    for (const bar of this.root.querySelectorAll('progress')) bar.value = bar.max;
  }
}
