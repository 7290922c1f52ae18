// The server's statistics of every frame: the switch (STATS.ON), a row per
// region with its latest values (the whole frame first), the buttons that
// show a region as the rectangle or remove it, and plots of a region's sum
// and centroid over the updates the server kept.

import { formatValue } from './format.js';
import { drawPlot } from './plot.js';
import { formatCount } from './regions.js';
import { regionsWith, regionsWithout, serverValues, statusText } from './serverstats.js';

const $ = (root, sel) => root.querySelector(sel);
const CELLS = ['span', 'sum', 'mean', 'std', 'min', 'max', 'centroid', 'sigma', 'saturated', 'status'];

function pair(a, b, digits) {
  return typeof a === 'number' ? `(${a.toFixed(digits)}, ${typeof b === 'number' ? b.toFixed(digits) : '—'})` : '—';
}

function cellTexts(entry) {
  const v = entry.values, r = entry.region;
  return {
    span: r ? `${r.sx0} … ${r.sx1} × ${r.sy0} … ${r.sy1}` : 'whole frame',
    sum: formatCount(v?.sum), mean: formatCount(v?.mean), std: formatCount(v?.std),
    min: formatCount(v?.min), max: formatCount(v?.max),
    centroid: pair(v?.centroid_x, v?.centroid_y, 1), sigma: pair(v?.sigma_x, v?.sigma_y, 1),
    saturated: formatValue(v?.saturated ?? '—'), status: statusText(v),
  };
}

export class StatsPanel {
  // ctx: { api, store, location(), publish(prop), showRegion(region) }
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.series = null;
    this.signature = null;
    this.switch = $(root, '#stats-on');
    this.select = $(root, '#stats-plot-region');
    this.switch.addEventListener('change', () => this.write([['STATS.ON', this.switch.checked ? 1 : 0]]));
    this.select.addEventListener('change', () => this.draw());
    for (const c of [$(root, '#stats-sum-plot'), $(root, '#stats-centroid-plot')]) new ResizeObserver(() => this.draw()).observe(c);
  }

  value(name) { return this.ctx.store.get(name)?.value; }

  setSeries(series) {
    this.series = series;
    this.draw();
  }

  message(text) { $(this.root, '#stats-msg').textContent = text; }

  // Writes in one request (all or none), then shows the properties written.
  async write(writes) {
    if (this.writing) return false;
    this.writing = true;
    this.message('');
    const loc = this.ctx.location();
    try {
      if (writes.length === 1) this.ctx.publish(await this.ctx.api.write(loc, ...writes[0]));
      else for (const p of await this.ctx.api.writeMany(loc, Object.fromEntries(writes))) this.ctx.publish(p);
      return true;
    } catch (e) {
      this.message(e.message);
      for (const [name] of writes) {
        try { this.ctx.publish(await this.ctx.api.property(loc, name)); } catch { /* keep */ }
      }
      return false;
    } finally {
      this.writing = false;
      this.render();
    }
  }

  // The rectangle as one of the server's regions, statistics switched on
  // with it. Resolves to the region's name; throws with the reason.
  async addRegion(rect) {
    const { text, name } = regionsWith(this.value('STATS.REGIONS'), rect);
    const writes = [['STATS.REGIONS', text]];
    if (Number(this.value('STATS.ON')) !== 1) writes.push(['STATS.ON', 1]);
    if (!(await this.write(writes))) throw new Error($(this.root, '#stats-msg').textContent);
    return name;
  }

  render() {
    const store = this.ctx.store;
    const on = store.get('STATS.ON');
    this.root.hidden = !on;
    if (!on) return;
    this.switch.disabled = !!this.writing || !on.writable;
    if (!this.writing) this.switch.checked = Number(on.value) === 1;
    const n = (name) => formatValue(this.value(name) ?? '—');
    $(this.root, '#stats-info').textContent = Number(on.value) === 1
      ? `${n('STATS.FRAMES')} frames computed, ${n('STATS.SKIPPED')} skipped, ${n('STATS.ALARM')} in alarm; up to ${n('STATS.RATE')} updates a second`
      : 'off: the page computes the rectangle\'s statistics itself';
    // frames corrected in software before the statistics (CORR.ON, CORR.USE)
    const corrected = Number(this.value('CORR.ON')) === 1 && /\bstats\b/.test(String(this.value('CORR.USE') ?? ''));
    $(this.root, '#stats-correction').textContent = corrected ? `corrected frames: ${formatValue(this.value('CORR.STATE') ?? '—')}` : '';
    const entries = serverValues((name) => this.value(name));
    this.ctx.markRegions?.(entries.filter((e) => e.region).map((e) => e.region));
    this.rows(entries, Number(on.value) === 1);
    this.choices(entries);
  }

  // One row per region, made again only when the regions change.
  rows(entries, live) {
    const body = $(this.root, '#stats-table tbody');
    const signature = entries.map((e) => e.name).join(';') + (this.ctx.store.get('STATS.REGIONS')?.writable ? 'w' : '');
    if (signature !== this.signature) {
      this.signature = signature;
      body.replaceChildren(...entries.map((e) => this.row(e)));
    }
    entries.forEach((e, k) => {
      const tr = body.children[k];
      tr.classList.toggle('stale', !live);
      tr.dataset.frame = String(e.values?.frame ?? '');
      tr.dataset.sum = String(e.values?.sum ?? '');
      tr.classList.toggle('alarm', !!e.values?.alarm);
      const texts = cellTexts(e);
      for (const c of CELLS) tr.querySelector(`[data-cell="${c}"]`).textContent = texts[c];
    });
  }

  row(entry) {
    const tr = document.createElement('tr');
    tr.dataset.region = entry.name;
    const name = document.createElement('td');
    name.textContent = entry.name;
    tr.append(name);
    for (const c of CELLS) {
      const td = document.createElement('td');
      td.dataset.cell = c;
      tr.append(td);
    }
    const actions = document.createElement('td');
    if (entry.region) {
      const show = document.createElement('button');
      show.className = 'small-button stats-show';
      show.textContent = 'show';
      show.title = 'draw this region as the rectangle';
      show.addEventListener('click', () => this.ctx.showRegion(entry.region));
      const remove = document.createElement('button');
      remove.className = 'small-button stats-remove';
      remove.textContent = '×';
      remove.title = 'remove the region from STATS.REGIONS';
      remove.disabled = !this.ctx.store.get('STATS.REGIONS')?.writable;
      remove.addEventListener('click', () => this.write([['STATS.REGIONS', regionsWithout(this.value('STATS.REGIONS'), entry.name)]]));
      actions.append(show, remove);
    }
    tr.append(actions);
    return tr;
  }

  // The plot's choice of region: the frame, the regions, and any the history holds.
  choices(entries) {
    const names = [...new Set([...entries.map((e) => e.name), ...(this.series?.names() ?? [])])];
    const have = [...this.select.options].map((o) => o.value);
    if (have.join(';') === names.join(';')) return;
    const chosen = this.select.value;
    this.select.replaceChildren(...names.map((n) => {
      const o = document.createElement('option');
      o.value = n;
      o.textContent = n;
      return o;
    }));
    this.select.value = names.includes(chosen) ? chosen : names[0];
    this.draw();
  }

  draw() {
    const s = this.series, name = this.select.value || 'frame';
    const x = s ? s.seconds(name) : [];
    const sumPlot = $(this.root, '#stats-sum-plot'), cPlot = $(this.root, '#stats-centroid-plot');
    sumPlot.dataset.points = String(s ? s.length(name) : 0);
    sumPlot.dataset.region = name;
    drawPlot(sumPlot, [{ x, y: s ? s.series(name, 'sum') : [], color: '#4fc3f7', width: 1.5 }],
      { xLabel: 'seconds (0 = now)', yLabel: 'sum', empty: 'no statistics yet (STATS.ON)', robust: { minSpan: 1 } });
    drawPlot(cPlot, [
      { x, y: s ? s.series(name, 'centroid_x') : [], color: '#f0b429', width: 1.5 },
      { x, y: s ? s.series(name, 'centroid_y') : [], color: '#c792ea', width: 1.5 },
    ], { xLabel: 'seconds (0 = now); centroid x (yellow), y (violet)', yLabel: 'sensor px', empty: 'no centroid yet', robust: { minSpan: 1 } });
  }
}
