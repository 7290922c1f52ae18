// The status, cooling and rates panels.

import { PropertyField } from './fields.js';
import { formatValue, sameValue } from './format.js';
import { drawPlot } from './plot.js';
import { coolerStopText, framesText } from './shutdown.js';

const $ = (root, sel) => root.querySelector(sel);

function num(p) {
  return p && typeof p.value === 'number' ? p.value : NaN;
}

// Fields of a panel that take a whole PropertyField (TEMP.SET, COOLER.ON).
class FieldSlots {
  constructor(ctx) {
    this.ctx = ctx;
    this.fields = new Map();
  }

  update(slot, prop) {
    let f = this.fields.get(slot);
    if (!prop) {
      if (f) { f.el.remove(); this.fields.delete(slot); }
      slot.textContent = '—';
      return;
    }
    if (!f || f.prop.writable !== prop.writable) {
      f = new PropertyField(prop, this.ctx);
      slot.replaceChildren(f.el);
      this.fields.set(slot, f);
    } else {
      f.update(prop);
    }
  }
}

export class StatusPanel {
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.start = $(root, '#start-button');
    this.calib = $(root, '#calib-button');
    this.bkg = $(root, '#bkg-switch');
    this.msg = $(root, '#status-error');
    this.start.addEventListener('click', () => {
      const p = ctx.store.get('START');
      this.write('START', p && p.value ? 0 : 1);
    });
    this.calib.addEventListener('click', () => this.write('CALIB.MAKE', 1));
    this.bkg.addEventListener('change', () => this.write('BKG.SUBST', this.bkg.checked ? 1 : 0));
  }

  async write(name, value) {
    if (this.writing) return;
    this.writing = true;
    this.msg.textContent = '';
    const loc = this.ctx.location();
    try {
      this.ctx.publish(await this.ctx.api.write(loc, name, value));
    } catch (e) {
      this.msg.textContent = e.message;
      try { this.ctx.publish(await this.ctx.api.property(loc, name)); } catch { /* keep */ }
    } finally {
      this.writing = false;
      this.render(this.ctx.store, this.online);
    }
  }

  render(store, online) {
    this.online = online;
    const get = (n) => store.get(n);
    const sts = get('STS');
    const on = sts ? (Number(sts.value) & 8) !== 0 : online;
    const badge = $(this.root, '#online-state');
    badge.textContent = on ? 'online' : 'offline';
    badge.className = `badge ${on ? 'ok' : 'bad'}`;
    $(this.root, '#camera-status').textContent = formatValue(get('CAMERA.STATUS')?.value);
    const code = get('ERROR.CODE')?.value;
    const errEl = $(this.root, '#error-code');
    errEl.textContent = formatValue(code);
    errEl.classList.toggle('bad', code !== undefined && code !== 20002);
    $(this.root, '#error-text').textContent = formatValue(get('ERROR.TEXT')?.value);

    const start = get('START');
    this.start.disabled = !start || !!this.writing || !!this.ctx.serverStopping?.();
    const running = !!(start && start.value);
    this.start.textContent = running ? 'Stop acquisition' : 'Start acquisition';
    this.start.dataset.state = running ? 'on' : 'off';

    const calib = get('CALIB.MAKE');
    const done = get('CALIB.DONE');
    const pending = !!calib && (calib.value === 1 || calib.requested === 1);
    this.calib.disabled = !calib || pending || !!this.writing;
    this.calib.textContent = pending ? 'Taking background…' : 'Take background';
    $(this.root, '#calib-done').textContent = done ? (done.value ? 'background taken' : 'no background yet') : '—';

    const bkg = get('BKG.SUBST');
    this.bkg.disabled = !bkg || !!this.writing;
    if (bkg && !this.writing) {
      const want = bkg.requested !== undefined ? bkg.requested : bkg.value;
      this.bkg.checked = !!want;
    }
    const applying = bkg && bkg.requested !== undefined && !sameValue(bkg.requested, bkg.value);
    $(this.root, '#bkg-state').textContent = applying ? 'applying…' : formatValue(get('BKG.SUBST.NAME')?.value ?? (bkg?.value ? 'On' : 'Off'));
  }
}

export class CoolingPanel {
  constructor(root, ctx) {
    this.root = root;
    this.slots = new FieldSlots(ctx);
    this.canvas = $(root, '#temp-plot');
    this.history = null;
    new ResizeObserver(() => this.draw()).observe(this.canvas);
  }

  setHistory(history) {
    this.history = history;
    this.draw();
  }

  render(store, stopping = false) {
    this.slots.update($(this.root, '#temp-set'), store.get('TEMP.SET'));
    const cooler = store.get('COOLER.ON');
    const during = coolerStopText(cooler?.value, store.get('TEMP.STS')?.value, stopping);
    if (during === null) {
      this.slots.update($(this.root, '#cooler-on'), cooler);
    } else {
      this.slots.update($(this.root, '#cooler-on'), null);   // no field to write while stopping
      $(this.root, '#cooler-on').textContent = during;
    }
    const rb = num(store.get('TEMP.RB'));
    $(this.root, '#temp-rb').textContent = Number.isFinite(rb) ? `${rb.toFixed(1)} °C` : '—';
    $(this.root, '#temp-sts').textContent = formatValue(store.get('TEMP.STS')?.value);
    const lo = num(store.get('TEMP.MIN')), hi = num(store.get('TEMP.MAX'));
    $(this.root, '#temp-range').textContent = Number.isFinite(lo) && Number.isFinite(hi) ? `${lo} … ${hi} °C` : '—';
  }

  draw() {
    const h = this.history;
    // samples the server holds (the plot may show fewer, thinned)
    this.canvas.dataset.points = String(h?.length ?? 0);
    const x = h ? h.minutes() : [];
    const layout = drawPlot(this.canvas, [
      { x, y: h ? h.series('TEMP.SET') : [], color: '#f0b429', dash: [4, 3] },
      { x, y: h ? h.series('TEMP.RB') : [], color: '#4fc3f7', width: 1.5 },
    ], { xLabel: 'minutes (0 = now)', yLabel: '°C', empty: 'waiting for TEMP.RB', robust: { minSpan: 1 } });
    this.canvas.dataset.span = layout.yr ? String(layout.yr.hi - layout.yr.lo) : '';
    this.canvas.dataset.clipped = String(layout.clipped ?? 0);
  }
}

export class RatesPanel {
  constructor(root) {
    this.root = root;
    this.rateCanvas = $(root, '#rate-plot');
    this.history = null;
    if (this.rateCanvas) new ResizeObserver(() => this.drawRate()).observe(this.rateCanvas);
    this.plots = [
      { name: 'IMGRATE', canvas: $(root, '#imgrate-plot'), info: $(root, '#imgrate-info'), color: '#7bd88f' },
      { name: 'UPDSETS', canvas: $(root, '#updsets-plot'), info: $(root, '#updsets-info'), color: '#c792ea' },
    ];
    this.store = new Map();
    for (const p of this.plots) new ResizeObserver(() => this.drawOne(p)).observe(p.canvas);
  }

  render(store) {
    this.store = store;
    const rate = num(store.get('IMAGE.RATE'));
    $(this.root, '#image-rate').textContent = Number.isFinite(rate) ? `${rate.toFixed(2)} Hz` : '—';
    const frames = num(store.get('FRAME.COUNTER'));
    if (frames > 0) this.runFrames = frames;   // the run's count, kept once it ends
    $(this.root, '#frame-counter').textContent = framesText(frames, this.runFrames ?? 0);
    $(this.root, '#skipped-events').textContent = formatValue(store.get('SKIPPED.EVENTS')?.value);
    for (const p of this.plots) this.drawOne(p);
  }

  setHistory(history) {
    this.history = history;
    this.drawRate();
  }

  drawRate() {
    const c = this.rateCanvas, h = this.history;
    if (!c) return;
    c.dataset.points = String(h?.length ?? 0);
    const layout = drawPlot(c, [{ x: h ? h.minutes() : [], y: h ? h.series('IMAGE.RATE') : [], color: '#7bd88f', width: 1.5 }],
      { xLabel: 'minutes (0 = now)', yLabel: 'Hz', empty: 'waiting for IMAGE.RATE', robust: { minSpan: 1 } });
    c.dataset.clipped = String(layout.clipped ?? 0);
  }

  drawOne(p) {
    const prop = this.store.get(p.name);
    const samples = prop && Array.isArray(prop.value) ? prop.value : [];
    p.canvas.dataset.samples = String(samples.length);
    if (samples.length) {
      let sum = 0, mx = -Infinity;
      for (const v of samples) { sum += v; if (v > mx) mx = v; }
      p.info.textContent = `${samples.length} samples · mean ${(sum / samples.length).toFixed(2)} ms · max ${mx.toFixed(2)} ms · last ${samples[samples.length - 1].toFixed(2)} ms`;
    } else {
      p.info.textContent = prop ? 'no samples yet' : 'not published';
    }
    drawPlot(p.canvas, [{ y: samples, color: p.color }], { xLabel: 'sample', yLabel: 'ms', empty: 'no samples yet', robust: { minSpan: 1 } });
  }
}
