// The panel of the image tools: the tool buttons, the rectangle's statistics
// (updated with every image) with the buttons that make it the camera's
// region or add it to the regions of interest the files record, and the
// profile plot along the line.

import { drawPlot } from './plot.js';
import {
  formatCount, fullSensorRect, geometryWrites, lineProfile, rectFromImage, rectInImage, rectStats, roisWith,
  sensorToImage,
} from './regions.js';
import { serverStatsFor } from './serverstats.js';
import { ShapeTool, TOOLS } from './shapes.js';

const $ = (sel) => document.querySelector(sel);
const serverKey = (s) => (s ? `${s.name}/${s.frame}/${s.sum}/${s.cx}` : '');

export class RegionPanel {
  // view: the ImageView; ctx: { api, store, location(), publish(prop),
  // addStatsRegion(rect) (resolves to the region's name) }
  constructor(view, ctx) {
    this.view = view;
    this.ctx = ctx;
    this.tool = new ShapeTool(view, () => this.update());
    view.setTool(this.tool);
    view.onUpdate(() => this.update());
    for (const t of TOOLS) $(`#tool-${t}`).addEventListener('click', () => { this.tool.setTool(t); view.els.canvas.focus(); });
    $('#region-apply').addEventListener('click', () => this.applyRegion());
    $('#region-roi').addEventListener('click', () => this.addRoi());
    $('#region-full').addEventListener('click', () => this.fullSensor());
    $('#region-server').addEventListener('click', () => this.serverStats());
    $('#region-clear').addEventListener('click', () => this.tool.setRect(null));
    $('#profile-clear').addEventListener('click', () => this.tool.setLine(null));
    new ResizeObserver(() => this.drawProfile()).observe($('#profile'));
    this.busy = false;
    this.update();
  }

  get img() { return this.view.img; }

  update() {
    for (const t of TOOLS) $(`#tool-${t}`).setAttribute('aria-pressed', String(this.tool.tool === t));
    this.view.els.canvas.dataset.tool = this.tool.tool;
    this.showStats();
    this.showProfile();
    this.render();
  }

  // the buttons that need a property or a rectangle on the image
  render() {
    const store = this.ctx.store;
    // the server's figures come with property changes, not with images
    if (serverKey(this.serverFigures(this.tool.rect)) !== serverKey(this.serverStats_)) this.showStats();
    const px = this.pixels();
    const writable = (n) => !!store.get(n)?.writable;
    const geometry = ['X.START', 'X.END', 'Y.START', 'Y.END'].every(writable);
    $('#region-apply').disabled = this.busy || !px || !geometry;
    $('#region-roi').disabled = this.busy || !px || !writable('ROIS');
    $('#region-full').disabled = this.busy || !geometry || !(store.get('MAX.WIDTH')?.value > 0);
    $('#region-server').disabled = this.busy || !this.tool.rect || !writable('STATS.REGIONS') || !!this.serverStats_;
    this.followWrites();
  }

  // Geometry written: once the camera has it in force, or has withdrawn a
  // part of it, the message says so.
  followWrites() {
    const p = this.pending;
    if (!p || this.busy) return;
    const store = this.ctx.store;
    const props = p.writes.map(([name, want]) => ({ name, want, prop: store.get(name) }));
    if (props.every((x) => x.prop && x.prop.value === x.want)) {
      this.pending = null;
      this.message(`${p.what} in force`, true);
      return;
    }
    const gone = props.find((x) => x.prop && x.prop.requested !== undefined && x.prop.requested !== x.want && x.prop.value !== x.want);
    if (gone) {
      this.pending = null;
      const why = store.get('ERROR.TEXT')?.value;
      this.message(`not taken by the camera: ${gone.name} stays ${gone.prop.value}${why ? ` (${why})` : ''}`);
    }
  }

  // the rectangle's image pixels, or null
  pixels() {
    const img = this.img, rect = this.tool.rect;
    if (!img || this.view.isSpectrum || !rect) return null;
    return rectInImage(this.view.region, rect, img.width, img.height);
  }

  serverFigures(rect) {
    return rect && !this.view.isSpectrum ? serverStatsFor((n) => this.ctx.store.get(n)?.value, rect) : null;
  }

  showStats() {
    const box = $('#region-box');
    const rect = this.tool.rect;
    box.hidden = !rect || this.view.isSpectrum;
    if (box.hidden) { this.serverStats_ = null; return; }
    const out = $('#region-stats');
    const px = this.pixels();
    const r = this.view.region;
    $('#region-geometry').textContent = `columns ${rect.sx0} … ${rect.sx1}, rows ${rect.sy0} … ${rect.sy1}`
      + ` (${rect.sx1 - rect.sx0 + 1} × ${rect.sy1 - rect.sy0 + 1} sensor px`
      + (px ? `, ${px.ix1 - px.ix0 + 1} × ${px.iy1 - px.iy0 + 1} image px)` : ')');
    // The server's figures while it has them for this rectangle (one of its
    // regions, statistics on); the page's own from the image shown otherwise.
    const server = this.serverFigures(rect);
    this.serverStats_ = server;
    const s = server ?? (px && rectStats(this.img.pixels, this.img.width, px, r));
    $('#region-source').textContent = server
      ? `the server's statistics of region ${server.name}, frame ${server.frame} (std. dev. of the population, centroid weighted by the counts)`
      : s ? `computed by the page from frame ${this.img.frame} (std. dev. of a sample, centroid weighted by the counts above the minimum)` : '';
    const cells = s ? {
      mean: formatCount(s.mean), std: formatCount(s.std), min: formatCount(s.min), max: formatCount(s.max),
      sum: formatCount(s.sum),
      centroid: Number.isFinite(s.cx) ? `(${s.cx.toFixed(1)}, ${Number.isFinite(s.cy) ? s.cy.toFixed(1) : '—'})` : '—',
    } : null;
    for (const k of ['mean', 'std', 'min', 'max', 'sum', 'centroid']) out.querySelector(`[data-stat="${k}"]`).textContent = cells ? cells[k] : '—';
    $('#region-note').textContent = px ? '' : 'the rectangle lies outside the image read out';
    // the figures in full, for scripts reading the page
    for (const k of Object.keys(out.dataset)) delete out.dataset[k];
    if (s) {
      out.dataset.source = server ? 'server' : 'page';
      if (server) out.dataset.region = server.name;
      Object.assign(out.dataset, {
        frame: String(server ? server.frame : this.img.frame),
        ...(px ? { ix0: String(px.ix0), iy0: String(px.iy0), ix1: String(px.ix1), iy1: String(px.iy1) } : {}),
        n: String(s.n), sum: String(s.sum), mean: String(s.mean), std: String(s.std), min: String(s.min), max: String(s.max),
        cx: String(s.cx), cy: String(s.cy),
      });
    }
  }

  showProfile() {
    const box = $('#profile-box');
    const line = this.tool.line;
    box.hidden = !line || !this.img || this.view.isSpectrum;
    this.profile = null;
    if (box.hidden) return;
    const img = this.img, r = this.view.region;
    this.profile = lineProfile(img.pixels, img.width, img.height, r, line);
    const p = this.profile;
    const a = sensorToImage(r, line.ux0, line.uy0), b = sensorToImage(r, line.ux1, line.uy1);
    const end = (q) => `(${r.x0 + Math.floor(q.x) * r.hbin}, ${r.y0 + Math.floor(q.y) * r.vbin})`;
    const n = p.values.length;
    let lo = Infinity, hi = -Infinity;
    for (const v of p.values) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    $('#profile-info').textContent = `from ${end(a)} to ${end(b)}, ${p.distance[n - 1].toFixed(1)} sensor px, ${n} samples`
      + (lo <= hi ? `, ${lo} … ${hi} counts` : '');
    const c = $('#profile');
    Object.assign(c.dataset, {
      frame: String(img.frame), samples: String(n),
      xs: Array.from(p.xs).join(','), ys: Array.from(p.ys).join(','),
      values: Array.from(p.values, (v) => (Number.isFinite(v) ? String(v) : '')).join(','),
    });
    this.drawProfile();
  }

  drawProfile() {
    const p = this.profile;
    if (!p) return;
    drawPlot($('#profile'), [{ x: p.distance, y: p.values, color: '#80deea', points: p.values.length <= 64 }], {
      xLabel: 'distance along the line (sensor pixels)', yLabel: 'counts',
    });
  }

  // ---- writes ----
  message(text, ok = false) {
    const el = $('#region-msg');
    el.textContent = text;
    el.classList.toggle('ok-note', ok);
  }

  // Several properties go in one request, so the camera never applies part
  // of a region.
  async writeAll(writes) {
    const loc = this.ctx.location();
    if (writes.length > 1) {
      let props;
      try {
        props = await this.ctx.api.writeMany(loc, Object.fromEntries(writes));
      } catch (e) {
        throw new Error(`${writes.map(([n, v]) => `${n} = ${v}`).join(', ')}: ${e.message}`);
      }
      for (const p of props) this.ctx.publish(p);
      return;
    }
    for (const [name, value] of writes) {
      try {
        this.ctx.publish(await this.ctx.api.write(loc, name, value));
      } catch (e) {
        try { this.ctx.publish(await this.ctx.api.property(loc, name)); } catch { /* keep */ }
        throw new Error(`${name} = ${value}: ${e.message}`);
      }
    }
  }

  async run(what, fn, writes = null) {
    if (this.busy) return;
    this.busy = true;
    this.pending = null;
    this.render();
    this.message('');
    try {
      await fn();
      this.message(writes ? `${what} requested; the camera applies it between images` : what, true);
      if (writes) this.pending = { what, writes };
    } catch (e) {
      this.message(e.message);
    } finally {
      this.busy = false;
      this.render();
    }
  }

  // The rectangle as the region read out: whole bins of the binning in force.
  applyRegion() {
    const px = this.pixels();
    if (!px) return;
    const rect = rectFromImage(this.view.region, px.ix0, px.iy0, px.ix1, px.iy1);
    const text = `region columns ${rect.sx0} … ${rect.sx1}, rows ${rect.sy0} … ${rect.sy1}`;
    const writes = geometryWrites(rect);
    return this.run(text, () => this.writeAll(writes), writes);
  }

  fullSensor() {
    const store = this.ctx.store, r = this.view.region;
    const rect = fullSensorRect(store.get('MAX.WIDTH')?.value, store.get('MAX.HEIGHT')?.value, r.hbin, r.vbin);
    const writes = geometryWrites(rect);
    return this.run(`full sensor (${rect.sx1} × ${rect.sy1})`, () => this.writeAll(writes), writes);
  }

  // The rectangle as one of the server's statistics regions (STATS.ON with it).
  async serverStats() {
    const rect = this.tool.rect;
    if (!rect) return;
    let name;
    await this.run('statistics on the server', async () => { name = await this.ctx.addStatsRegion(rect); });
    if (name) this.message(`region ${name} of STATS.REGIONS: the server computes its statistics for every frame`, true);
  }

  // The rectangle's image pixels added to ROIS, the regions the ROI files record.
  addRoi() {
    const px = this.pixels();
    if (!px) return;
    const text = roisWith(this.ctx.store.get('ROIS')?.value, px);
    return this.run(`added to ROIS: ${px.ix0 + 1} ${px.iy0 + 1} ${px.ix1 + 1} ${px.iy1 + 1} (image pixels)`,
      () => this.writeAll([['ROIS', text]]));
  }
}
