// Histogram of the image's counts with the display limits drawn on it (drag
// a limit to move it), the colour bar between the limits, and the warning
// when pixels reach the top of the bit depth.

import { colormap } from './colormaps.js';
import { dataRange, fitCanvas } from './plot.js';
import { saturation, wholeCountBins, wholeCountHistogram } from './signal.js';

const BINS = 256;
const GRAB_PX = 8;   // how near a limit line the pointer must be to take it

export class HistogramView {
  // els: { canvas, colorbar, barLow, barHigh, saturation, logScale (checkbox) }
  // onDrag(lo, hi): a limit was dragged to a new place
  constructor(els, onDrag) {
    this.els = els;
    this.onDrag = onDrag;
    this.img = null;
    this.limits = { lo: 0, hi: 1 };
    this.cmap = 'gray';
    this.bitDepth = null;
    this.bindPointer();
    els.logScale.addEventListener('change', () => this.draw());
  }

  update(img, limits, cmap) {
    this.img = img;
    this.limits = { ...limits };
    this.cmap = cmap;
    this.draw();
  }

  setBitDepth(bits) {
    if (bits === this.bitDepth) return;
    this.bitDepth = bits;
    this.draw();
  }

  // value axis: the limits with half their span on either side (within the
  // pixel range), so a few bright pixels do not squeeze the histogram
  range() {
    const r = (this.img && dataRange(this.img.pixels)) || { lo: 0, hi: 1 };
    const { lo, hi } = this.limits;
    const margin = (hi - lo) / 2;
    const a = Math.min(lo, Math.max(r.lo, lo - margin)), b = Math.max(hi, Math.min(r.hi, hi + margin));
    return { lo: a, hi: b > a ? b : a + 1 };
  }

  toX(v, w) { const r = this.axis; return ((v - r.lo) / (r.hi - r.lo)) * w; }
  toValue(x, w) { const r = this.axis; return r.lo + (x / w) * (r.hi - r.lo); }

  draw() {
    if (!this.img) return;
    const { ctx, w, h } = fitCanvas(this.els.canvas);
    // Bins of whole counts; the axis spans them and holds still under a drag.
    const r = this.range();
    const layout = this.frozenLayout ?? wholeCountBins(r.lo, r.hi, BINS);
    this.layout = layout;
    this.axis = { lo: layout.lo, hi: layout.hi };
    this.width = w;
    const hist = wholeCountHistogram(this.img.pixels, layout);
    const log = this.els.logScale.checked;
    const scale = (c) => (log ? Math.log10(1 + c) / Math.log10(1 + hist.peak || 10) : c / (hist.peak || 1));
    ctx.fillStyle = '#0b0e13';
    ctx.fillRect(0, 0, w, h);
    ctx.fillStyle = '#4fc3f7';
    const bw = w / layout.bins;
    hist.counts.forEach((c, i) => {
      const bh = scale(c) * (h - 2);
      if (bh > 0) ctx.fillRect(i * bw, h - bh, Math.max(bw, 1), bh);
    });
    this.els.canvas.dataset.bins = String(layout.bins);
    this.els.canvas.dataset.binWidth = String(layout.width);
    ctx.strokeStyle = '#ffb74d';
    ctx.lineWidth = 2;
    for (const v of [this.limits.lo, this.limits.hi]) {
      const x = this.toX(v, w);
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
      ctx.stroke();
    }
    Object.assign(this.els.canvas.dataset, { axisLo: String(this.axis.lo), axisHi: String(this.axis.hi) });
    this.els.canvas.dataset.lo = String(Math.round(this.limits.lo));
    this.els.canvas.dataset.hi = String(Math.round(this.limits.hi));
    this.drawColorbar();
    this.showSaturation();
  }

  drawColorbar() {
    const { ctx, w, h } = fitCanvas(this.els.colorbar);
    const lut = colormap(this.cmap);
    for (let x = 0; x < w; x++) {
      const k = Math.min(255, Math.round((x / Math.max(w - 1, 1)) * 255));
      ctx.fillStyle = `rgb(${lut[k * 3]},${lut[k * 3 + 1]},${lut[k * 3 + 2]})`;
      ctx.fillRect(x, 0, 1, h);
    }
    this.els.barLow.textContent = String(Math.round(this.limits.lo));
    this.els.barHigh.textContent = String(Math.round(this.limits.hi));
  }

  showSaturation() {
    const el = this.els.saturation;
    const s = saturation(this.img.pixels, this.bitDepth);
    if (!s || s.count === 0) {
      el.textContent = '';
      el.hidden = true;
      return;
    }
    el.hidden = false;
    const pct = s.share * 100;
    el.textContent = `saturated: ${s.count} px (${pct < 0.01 ? pct.toExponential(1) : pct.toFixed(2)} %) at ${s.top}`;
  }

  // drag the nearer limit line; the limits never cross
  bindPointer() {
    const el = this.els.canvas;
    let which = null;
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !this.axis) return;
      const dLo = Math.abs(e.offsetX - this.toX(this.limits.lo, this.width));
      const dHi = Math.abs(e.offsetX - this.toX(this.limits.hi, this.width));
      if (Math.min(dLo, dHi) > GRAB_PX) return;
      which = dHi <= dLo ? 'hi' : 'lo';
      this.frozenLayout = this.layout;
      el.setPointerCapture(e.pointerId);
    });
    el.addEventListener('pointermove', (e) => {
      if (!which) {
        const near = this.axis && [this.limits.lo, this.limits.hi]
          .some((v) => Math.abs(e.offsetX - this.toX(v, this.width)) <= GRAB_PX);
        el.style.cursor = near ? 'ew-resize' : '';
        return;
      }
      const v = Math.round(this.toValue(Math.min(Math.max(e.offsetX, 0), this.width), this.width));
      const next = { ...this.limits };
      if (which === 'hi') next.hi = Math.max(v, next.lo + 1); else next.lo = Math.min(v, next.hi - 1);
      this.limits = next;
      this.onDrag(next.lo, next.hi);
    });
    const end = () => {
      which = null;
      this.frozenLayout = null;
      this.draw();
    };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  }
}
