// Drawing a rectangle and a line on the image, with the pointer or the
// keyboard. The image view hands its pointer events and keys here first; the
// shapes are drawn over the image and kept in sensor coordinates (see
// regions.js).
//
// Keys (the image has the focus): R rectangle, L line, P pan; Enter places a
// shape in the middle of the view; arrows move the shape by one image pixel,
// with Shift they move its far corner (or the line's second end); Escape
// cancels a drag or removes the shape; + and − zoom, 0 fits.

import { imageToSensor, lineFromImage, rectFromImage, rectInImage, sensorToImage } from './regions.js';

const GRAB_PX = 7;   // how near a corner or an end the pointer takes it
const MIN_DRAG_PX = 3;   // a shorter drag is a click, which keeps the shape

export const TOOLS = ['pan', 'rect', 'line'];

export class ShapeTool {
  // view: the ImageView (its image, region and view transform);
  // onChange(): the shapes or the tool changed
  constructor(view, onChange) {
    this.view = view;
    this.onChange = onChange;
    this.tool = 'pan';
    this.rect = null;
    this.line = null;
    this.drag = null;
    this.marks = [];   // regions drawn for reference: [{ name, sx0, sy0, sx1, sy1 }]
  }

  setTool(tool) {
    if (!TOOLS.includes(tool) || tool === this.tool) return;
    this.cancelDrag();
    this.tool = tool;
    this.changed();
  }

  setRect(rect) { this.rect = rect; this.changed(); }
  setLine(line) { this.line = line; this.changed(); }
  // The server's statistics regions, outlined with their names.
  setMarks(marks) {
    const key = (list) => list.map((m) => `${m.name} ${m.sx0} ${m.sy0} ${m.sx1} ${m.sy1}`).join(';');
    if (key(marks) === key(this.marks)) return;
    this.marks = marks;
    this.view.els.canvas.dataset.marks = marks.map((m) => m.name).join(',');
    this.view.redraw();
  }

  changed() {
    this.view.redraw();
    this.onChange();
  }

  // ---- coordinates ----
  get ready() { return !!this.view.img && !this.view.isSpectrum; }

  // continuous image coordinates of a canvas point
  imagePoint(cx, cy) {
    const v = this.view.view, r = this.view.region;
    return { x: (cx - v.ox) / (v.scale * r.hbin), y: (cy - v.oy) / (v.scale * r.vbin) };
  }

  screenPoint(ix, iy) {
    const v = this.view.view, r = this.view.region;
    return { x: v.ox + ix * v.scale * r.hbin, y: v.oy + iy * v.scale * r.vbin };
  }

  clampPixel(p) {
    const { width, height } = this.view.img;
    return { x: Math.min(width - 1, Math.max(0, Math.floor(p.x))), y: Math.min(height - 1, Math.max(0, Math.floor(p.y))) };
  }

  // the rectangle's image pixels and screen box, or null when it is not on the image
  rectOnScreen() {
    if (!this.rect || !this.ready) return null;
    const { width, height } = this.view.img;
    const px = rectInImage(this.view.region, this.rect, width, height);
    if (!px) return null;
    const a = this.screenPoint(px.ix0, px.iy0), b = this.screenPoint(px.ix1 + 1, px.iy1 + 1);
    return { px, a, b };
  }

  lineOnScreen() {
    if (!this.line || !this.ready) return null;
    const r = this.view.region;
    const p = sensorToImage(r, this.line.ux0, this.line.uy0), q = sensorToImage(r, this.line.ux1, this.line.uy1);
    return { a: this.screenPoint(p.x, p.y), b: this.screenPoint(q.x, q.y), p, q };
  }

  // ---- pointer ----
  // True when the tool takes the press (the view then neither pans nor zooms).
  pointerDown(e) {
    if (this.tool === 'pan' || !this.ready || e.button !== 0) return false;
    const at = { x: e.offsetX, y: e.offsetY };
    const pix = this.clampPixel(this.imagePoint(at.x, at.y));
    const near = (s) => Math.hypot(s.x - at.x, s.y - at.y) <= GRAB_PX;
    if (this.tool === 'rect') {
      const s = this.rectOnScreen();
      if (s) {
        // a corner: resize with the opposite corner fixed
        const corners = [
          [s.a.x, s.a.y, s.px.ix1, s.px.iy1], [s.b.x, s.a.y, s.px.ix0, s.px.iy1],
          [s.a.x, s.b.y, s.px.ix1, s.px.iy0], [s.b.x, s.b.y, s.px.ix0, s.px.iy0],
        ];
        const c = corners.find(([x, y]) => near({ x, y }));
        if (c) { this.drag = { kind: 'rect', anchor: { x: c[2], y: c[3] }, before: this.rect, at, moved: true }; return true; }
        if (at.x >= s.a.x && at.x <= s.b.x && at.y >= s.a.y && at.y <= s.b.y) {
          this.drag = { kind: 'move-rect', from: pix, px: s.px, before: this.rect, at, moved: false };
          return true;
        }
      }
      this.drag = { kind: 'rect', anchor: pix, before: this.rect, at, moved: false };
      return true;
    }
    const s = this.lineOnScreen();
    if (s) {
      const fixed = near(s.a) ? s.q : near(s.b) ? s.p : null;
      if (fixed) {
        this.drag = { kind: 'line', anchor: { x: Math.floor(fixed.x), y: Math.floor(fixed.y) }, before: this.line, at, moved: true };
        return true;
      }
    }
    this.drag = { kind: 'line', anchor: pix, before: this.line, at, moved: false };
    return true;
  }

  pointerMove(e) {
    const d = this.drag;
    if (!d || !this.ready) return;
    if (Math.hypot(e.offsetX - d.at.x, e.offsetY - d.at.y) >= MIN_DRAG_PX) d.moved = true;
    if (!d.moved) return;
    const pix = this.clampPixel(this.imagePoint(e.offsetX, e.offsetY));
    const r = this.view.region;
    if (d.kind === 'rect') this.rect = rectFromImage(r, d.anchor.x, d.anchor.y, pix.x, pix.y);
    else if (d.kind === 'line') this.line = lineFromImage(r, d.anchor.x, d.anchor.y, pix.x, pix.y);
    else if (d.kind === 'move-rect') this.rect = this.movedRect(d.px, pix.x - d.from.x, pix.y - d.from.y);
    this.changed();
  }

  pointerUp() {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    if (!d.moved) {
      // a click: the shape stays as it was
      if (d.kind === 'rect' || d.kind === 'move-rect') this.rect = d.before; else this.line = d.before;
    }
    this.changed();
  }

  cancelDrag() {
    const d = this.drag;
    if (!d) return false;
    this.drag = null;
    if (d.kind === 'line') this.line = d.before; else this.rect = d.before;
    this.changed();
    return true;
  }

  // the rectangle's image pixels px moved by (dx, dy), kept on the image
  movedRect(px, dx, dy) {
    const { width, height } = this.view.img;
    const mx = Math.min(Math.max(dx, -px.ix0), width - 1 - px.ix1);
    const my = Math.min(Math.max(dy, -px.iy0), height - 1 - px.iy1);
    return rectFromImage(this.view.region, px.ix0 + mx, px.iy0 + my, px.ix1 + mx, px.iy1 + my);
  }

  // ---- keyboard ----
  // True when the key was taken.
  key(e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return false;
    const k = e.key;
    const lower = k.length === 1 ? k.toLowerCase() : k;
    if (lower === 'r') { this.setTool('rect'); return true; }
    if (lower === 'l') { this.setTool('line'); return true; }
    if (lower === 'p') { this.setTool('pan'); return true; }
    if (k === '+' || k === '=') { this.view.zoomBy(1.25); return true; }
    if (k === '-') { this.view.zoomBy(0.8); return true; }
    if (k === '0') { this.view.fit(); return true; }
    const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (!this.ready) return false;
    if (k === 'Escape') {
      if (this.cancelDrag()) return true;
      if (this.tool === 'rect' && this.rect) { this.setRect(null); return true; }
      if (this.tool === 'line' && this.line) { this.setLine(null); return true; }
      if (this.tool !== 'pan') { this.setTool('pan'); return true; }
      return false;
    }
    if (k === 'Delete' || k === 'Backspace') {
      if (this.tool === 'rect' && this.rect) { this.setRect(null); return true; }
      if (this.tool === 'line' && this.line) { this.setLine(null); return true; }
      return false;
    }
    if (k === 'Enter') return this.place();
    const step = arrows[k];
    if (!step) return false;
    if (this.tool === 'pan') {
      const v = this.view.view;
      this.view.view = { ...v, ox: v.ox - step[0] * 20, oy: v.oy - step[1] * 20 };
      this.view.needsFit = false;
      this.view.fitted = false;
      this.view.redraw();
      return true;
    }
    if (this.tool === 'rect') return this.nudgeRect(step[0], step[1], e.shiftKey);
    return this.nudgeLine(step[0], step[1], e.shiftKey);
  }

  // A shape in the middle of the visible part of the image: a quarter of it
  // across, or a horizontal line over half of it.
  place() {
    if (this.tool === 'pan') return false;
    const c = this.view.els.canvas;
    const { width, height } = this.view.img;
    const a = this.clampPixel(this.imagePoint(0, 0));
    const b = this.clampPixel(this.imagePoint(c.clientWidth - 1, c.clientHeight - 1));
    const mx = Math.round((a.x + b.x) / 2), my = Math.round((a.y + b.y) / 2);
    const hw = Math.max(0, Math.round((b.x - a.x) / 8)), hh = Math.max(0, Math.round((b.y - a.y) / 8));
    const r = this.view.region;
    const clampX = (x) => Math.min(width - 1, Math.max(0, x)), clampY = (y) => Math.min(height - 1, Math.max(0, y));
    if (this.tool === 'rect') {
      if (this.rect && this.rectOnScreen()) return false;
      this.setRect(rectFromImage(r, clampX(mx - hw), clampY(my - hh), clampX(mx + hw), clampY(my + hh)));
    } else {
      if (this.line && this.lineOnScreen()) return false;
      this.setLine(lineFromImage(r, clampX(mx - 2 * hw), clampY(my), clampX(mx + 2 * hw), clampY(my)));
    }
    return true;
  }

  nudgeRect(dx, dy, resize) {
    const s = this.rectOnScreen();
    if (!s) return false;
    const { px } = s;
    if (!resize) { this.setRect(this.movedRect(px, dx, dy)); return true; }
    const { width, height } = this.view.img;
    const ix1 = Math.min(width - 1, Math.max(px.ix0, px.ix1 + dx));
    const iy1 = Math.min(height - 1, Math.max(px.iy0, px.iy1 + dy));
    this.setRect(rectFromImage(this.view.region, px.ix0, px.iy0, ix1, iy1));
    return true;
  }

  nudgeLine(dx, dy, secondEnd) {
    const s = this.lineOnScreen();
    if (!s) return false;
    const r = this.view.region;
    const { width, height } = this.view.img;
    const inside = (p) => p.x >= 0 && p.y >= 0 && p.x < width && p.y < height;
    const p = { x: s.p.x + (secondEnd ? 0 : dx), y: s.p.y + (secondEnd ? 0 : dy) };
    const q = { x: s.q.x + dx, y: s.q.y + dy };
    if (!inside(p) || !inside(q)) return true;   // stays on the image
    const a = imageToSensor(r, p.x, p.y), b = imageToSensor(r, q.x, q.y);
    this.setLine({ ux0: a.ux, uy0: a.uy, ux1: b.ux, uy1: b.uy });
    return true;
  }

  // ---- drawing over the image ----
  drawMarks(ctx) {
    const { width, height } = this.view.img;
    ctx.lineWidth = 1;
    ctx.strokeStyle = ctx.fillStyle = '#7bd88f';
    ctx.setLineDash([2, 3]);
    ctx.font = '11px system-ui, sans-serif';
    for (const m of this.marks) {
      const px = rectInImage(this.view.region, m, width, height);
      if (!px) continue;
      const a = this.screenPoint(px.ix0, px.iy0), b = this.screenPoint(px.ix1 + 1, px.iy1 + 1);
      ctx.strokeRect(a.x, a.y, b.x - a.x, b.y - a.y);
      ctx.fillText(m.name, a.x + 3, a.y + 12);
    }
  }

  draw(ctx) {
    if (!this.ready) return;
    ctx.save();
    this.drawMarks(ctx);
    ctx.lineWidth = 1.5;
    const rs = this.rectOnScreen();
    if (rs) {
      const active = this.tool === 'rect';
      ctx.strokeStyle = '#ffd54f';
      ctx.setLineDash(active ? [] : [5, 4]);
      ctx.strokeRect(rs.a.x, rs.a.y, rs.b.x - rs.a.x, rs.b.y - rs.a.y);
      if (active) handles(ctx, [rs.a, { x: rs.b.x, y: rs.a.y }, { x: rs.a.x, y: rs.b.y }, rs.b], '#ffd54f');
    }
    const ls = this.lineOnScreen();
    if (ls) {
      const active = this.tool === 'line';
      ctx.strokeStyle = '#80deea';
      ctx.setLineDash(active ? [] : [5, 4]);
      ctx.beginPath();
      ctx.moveTo(ls.a.x, ls.a.y);
      ctx.lineTo(ls.b.x, ls.b.y);
      ctx.stroke();
      if (active) handles(ctx, [ls.a, ls.b], '#80deea');
    }
    ctx.restore();
  }
}

function handles(ctx, points, color) {
  ctx.setLineDash([]);
  ctx.fillStyle = color;
  for (const p of points) ctx.fillRect(p.x - 3, p.y - 3, 6, 6);
}
