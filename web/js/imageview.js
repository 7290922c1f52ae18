// The live image: 16-bit pixels drawn through a colour map between display
// limits (percentiles of the image, or set by hand), zoom and pan, the pixel
// value under the cursor in sensor coordinates. Binned pixels are drawn with
// their true aspect. A one-line image is drawn as a spectrum plot. A shape
// tool (shapes.js) may take the pointer and keys first and draws over the
// image.

import { colormap } from './colormaps.js';
import { percentileLimits, renderRGBA } from './contrast.js';
import { dataRange, drawPlot, fitCanvas, plotPointAt } from './plot.js';
import { sensorPixel } from './signal.js';

const MIN_SCALE = 1 / 64, MAX_SCALE = 64;

export class ImageView {
  // els: { canvas, spectrum, info: { geometry, frame, limits, cursor }, onLimits(lo, hi) }
  constructor(els) {
    this.els = els;
    this.img = null;
    this.mode = 'auto';
    this.lowPct = 0.5;
    this.highPct = 99.5;
    this.manual = { lo: 0, hi: 65535 };
    this.cmap = 'gray';
    this.view = { scale: 1, ox: 0, oy: 0 };   // screen = image * scale + offset (CSS pixels)
    this.span = null;                         // spectrum: shown x range
    this.needsFit = true;
    this.offscreen = document.createElement('canvas');
    this.cursor = null;
    this.region = { x0: 1, y0: 1, hbin: 1, vbin: 1 };   // where the image lies on the sensor
    this.tool = null;                         // drawing tool over the image
    this.listeners = [];                      // called on a new image or region
    this.bindPointer(els.canvas, false);
    this.bindPointer(els.spectrum, true);
    this.fitted = true;                       // no zoom or pan by the user since the last fit
    new ResizeObserver(() => {
      if (this.fitted) this.needsFit = true;
      this.redraw();
    }).observe(els.canvas.parentElement);
  }

  get isSpectrum() {
    return !!this.img && this.img.height === 1;
  }

  setImage(img) {
    const prev = this.img;
    if (!prev || prev.width !== img.width || prev.height !== img.height) {
      this.needsFit = true;
      this.span = null;
    }
    this.img = img;
    this.els.canvas.hidden = this.isSpectrum;
    this.els.spectrum.hidden = !this.isSpectrum;
    this.els.canvas.dataset.frame = String(img.frame);
    this.els.canvas.dataset.width = String(img.width);
    this.els.canvas.dataset.height = String(img.height);
    this.els.info.geometry.textContent = this.isSpectrum ? `${img.width} px spectrum` : `${img.width} × ${img.height} px`;
    this.els.info.frame.textContent = img.corrected ? `${img.frame} (corrected)` : String(img.frame);
    this.els.canvas.dataset.corrected = img.corrected ? '1' : '0';
    this.renderPixels();
    this.redraw();
    this.showCursor();
    this.notify();
  }

  // The tool that draws shapes over the image (pointer and keys go to it first).
  setTool(tool) {
    this.tool = tool;
    const c = this.els.canvas;
    c.tabIndex = 0;
    c.addEventListener('keydown', (e) => {
      if (this.tool && this.tool.key(e)) e.preventDefault();
    });
  }

  onUpdate(fn) { this.listeners.push(fn); }
  notify() { for (const fn of this.listeners) fn(); }

  setMode(mode) { this.mode = mode; this.refresh(); }
  setPercentiles(lo, hi) { this.lowPct = lo; this.highPct = hi; this.refresh(); }
  setManual(lo, hi) { this.manual = { lo, hi }; this.refresh(); }
  setColormap(name) { this.cmap = name; this.refresh(); }

  // The region read out (origin and binning); a change of binning refits.
  setRegion(region) {
    const r = this.region;
    if (r.x0 === region.x0 && r.y0 === region.y0 && r.hbin === region.hbin && r.vbin === region.vbin) return;
    if (r.hbin !== region.hbin || r.vbin !== region.vbin) { if (this.fitted) this.needsFit = true; }
    this.region = { ...region };
    this.redraw();
    this.showCursor();
    this.notify();
  }

  // The image's extent in sensor pixels: binned pixels keep their aspect.
  get extent() {
    return { w: this.img.width * this.region.hbin, h: this.img.height * this.region.vbin };
  }

  refresh() {
    if (!this.img) return;
    this.renderPixels();
    this.redraw();
  }

  limits() {
    if (this.mode === 'manual') return this.manual;
    if (this.isSpectrum) {
      const r = dataRange(this.img.pixels);
      return r ? { lo: r.lo, hi: r.hi } : { lo: 0, hi: 1 };
    }
    return percentileLimits(this.img.pixels, this.lowPct, this.highPct);
  }

  renderPixels() {
    const img = this.img;
    const { lo, hi } = this.limits();
    this.current = { lo, hi };
    this.els.info.limits.textContent = `${Math.round(lo)} … ${Math.round(hi)}`;
    if (this.els.onLimits) this.els.onLimits(lo, hi);
    if (this.isSpectrum) return;
    const off = this.offscreen;
    if (off.width !== img.width || off.height !== img.height) {
      off.width = img.width;
      off.height = img.height;
    }
    const octx = off.getContext('2d');
    // one pixel buffer for as long as the geometry stays
    let data = this.imageData;
    if (!data || data.width !== img.width || data.height !== img.height) {
      data = this.imageData = octx.createImageData(img.width, img.height);
    }
    renderRGBA(img.pixels, lo, hi, colormap(this.cmap), data.data);
    octx.putImageData(data, 0, 0);
  }

  fit() {
    this.needsFit = true;
    this.fitted = true;
    this.span = null;
    this.redraw();
  }

  actualSize() {
    if (!this.img || this.isSpectrum) return this.fit();
    const { clientWidth: w, clientHeight: h } = this.els.canvas;
    const e = this.extent;
    this.view = { scale: 1 / this.region.hbin, ox: Math.round((w - e.w / this.region.hbin) / 2), oy: Math.round((h - e.h / this.region.hbin) / 2) };
    this.needsFit = false;
    this.fitted = false;
    this.redraw();
  }

  zoomBy(factor, cx, cy) {
    if (!this.img) return;
    if (this.isSpectrum) return this.zoomSpectrum(factor, cx);
    const c = this.els.canvas;
    if (cx === undefined) { cx = c.clientWidth / 2; cy = c.clientHeight / 2; }
    const v = this.view;
    const s = Math.min(MAX_SCALE, Math.max(MIN_SCALE, v.scale * factor));
    // keep the image point under (cx, cy) in place
    v.ox = cx - ((cx - v.ox) / v.scale) * s;
    v.oy = cy - ((cy - v.oy) / v.scale) * s;
    v.scale = s;
    this.needsFit = false;
    this.fitted = false;
    this.redraw();
  }

  zoomSpectrum(factor, cx) {
    const n = this.img.width;
    const span = this.span ?? { lo: 0, hi: n - 1 };
    const layout = this.layout;
    let centre = (span.lo + span.hi) / 2;
    if (layout && cx !== undefined) {
      const p = plotPointAt(layout, cx, layout.area.y + 1);
      if (p) centre = p.x;
    }
    const width = Math.min(n - 1, Math.max(4, (span.hi - span.lo) / factor));
    const f = (centre - span.lo) / (span.hi - span.lo || 1);
    let lo = centre - width * f;
    lo = Math.max(0, Math.min(n - 1 - width, lo));
    this.span = { lo, hi: lo + width };
    this.redraw();
  }

  redraw() {
    if (!this.img) return;
    if (this.isSpectrum) return this.drawSpectrum();
    const c = this.els.canvas;
    const { ctx, w, h } = fitCanvas(c);
    const e = this.extent;
    if (this.needsFit) {
      const s = Math.min(w / e.w, h / e.h);
      this.view = { scale: s, ox: (w - e.w * s) / 2, oy: (h - e.h * s) / 2 };
      this.needsFit = false;
    }
    const v = this.view;
    ctx.fillStyle = '#0b0e13';
    ctx.fillRect(0, 0, w, h);
    ctx.imageSmoothingEnabled = v.scale * Math.min(this.region.hbin, this.region.vbin) < 1;
    const dw = e.w * v.scale, dh = e.h * v.scale;
    ctx.drawImage(this.offscreen, v.ox, v.oy, dw, dh);
    if (this.tool) this.tool.draw(ctx);
    c.dataset.drawn = `${dw.toFixed(1)}x${dh.toFixed(1)}`;
    this.els.info.zoom.textContent = `${Math.round(v.scale * this.region.hbin * 100)} %`;
  }

  drawSpectrum() {
    const n = this.img.width;
    const span = this.span ?? { lo: 0, hi: Math.max(1, n - 1) };
    const y = this.mode === 'manual' ? this.manual : null;
    // only the shown part sets the automatic range
    let yr = y;
    if (!yr) {
      const a = Math.max(0, Math.floor(span.lo)), b = Math.min(n, Math.ceil(span.hi) + 1);
      const r = dataRange(this.img.pixels.subarray(a, b));
      yr = r ? { lo: r.lo - (r.hi - r.lo) * 0.05, hi: r.hi + (r.hi - r.lo) * 0.05 } : null;
    }
    this.layout = drawPlot(this.els.spectrum, [{ y: this.img.pixels, color: '#4fc3f7' }], {
      xRange: span, yRange: yr ?? undefined, xLabel: 'pixel', yLabel: 'counts',
    });
    this.els.info.zoom.textContent = `${Math.round(((n - 1) / Math.max(span.hi - span.lo, 1)) * 100)} %`;
  }

  // ---- pointer: drag pans, wheel zooms, double click fits ----
  bindPointer(el, spectrum) {
    let drag = null;
    let toolDrag = false;
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      if (!spectrum) el.focus({ preventScroll: true });
      if (!spectrum && this.tool && this.tool.pointerDown(e)) {
        toolDrag = true;
        el.setPointerCapture(e.pointerId);
        return;
      }
      el.setPointerCapture(e.pointerId);
      drag = { x: e.offsetX, y: e.offsetY, view: { ...this.view }, span: this.span ? { ...this.span } : null };
      el.classList.add('dragging');
    });
    el.addEventListener('pointermove', (e) => {
      if (toolDrag) this.tool.pointerMove(e);
      if (drag && this.img) {
        if (spectrum) {
          const layout = this.layout;
          const n = this.img.width;
          const span = drag.span ?? { lo: 0, hi: n - 1 };
          const dx = ((e.offsetX - drag.x) / (layout?.area.w || 1)) * (span.hi - span.lo);
          const width = span.hi - span.lo;
          const lo = Math.max(0, Math.min(n - 1 - width, span.lo - dx));
          this.span = { lo, hi: lo + width };
        } else {
          this.view = { ...drag.view, ox: drag.view.ox + e.offsetX - drag.x, oy: drag.view.oy + e.offsetY - drag.y };
          this.needsFit = false;
          this.fitted = false;
        }
        this.redraw();
      }
      this.cursor = { x: e.offsetX, y: e.offsetY, spectrum };
      this.showCursor();
    });
    const end = () => {
      if (toolDrag) { toolDrag = false; this.tool.pointerUp(); }
      drag = null;
      el.classList.remove('dragging');
    };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
    el.addEventListener('pointerleave', () => { this.cursor = null; this.showCursor(); });
    el.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoomBy(e.deltaY < 0 ? 1.25 : 0.8, e.offsetX, e.offsetY);
    }, { passive: false });
    el.addEventListener('dblclick', () => this.fit());
  }

  // Image pixel (column, row from the image's top left) under the cursor;
  // the readout turns it into sensor coordinates.
  pixelAt(cx, cy) {
    const img = this.img;
    if (!img) return null;
    if (this.isSpectrum) {
      const p = this.layout && plotPointAt(this.layout, cx, cy);
      if (!p) return null;
      const x = Math.round(p.x);
      return x >= 0 && x < img.width ? { x, y: 0 } : null;
    }
    const v = this.view;
    const x = Math.floor((cx - v.ox) / (v.scale * this.region.hbin));
    const y = Math.floor((cy - v.oy) / (v.scale * this.region.vbin));
    return x >= 0 && y >= 0 && x < img.width && y < img.height ? { x, y } : null;
  }

  showCursor() {
    const out = this.els.info.cursor;
    const c = this.cursor;
    const at = c && this.pixelAt(c.x, c.y);
    if (!at) { out.textContent = '—'; return; }
    const value = this.img.pixels[at.y * this.img.width + at.x];
    const s = sensorPixel(this.region, at.x, at.y);
    out.textContent = this.isSpectrum ? `pixel ${s.x}: ${value}` : `(${s.x}, ${s.y}): ${value}`;
  }
}
