// Line plots on a canvas: axes with round tick values, one or more series,
// long series reduced to their minimum and maximum per screen column.

// About `count` round values covering [lo, hi].
export function niceTicks(lo, hi, count = 5) {
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) return Object.assign([], { step: 0 });
  if (hi < lo) [lo, hi] = [hi, lo];
  if (hi === lo) return Object.assign([lo], { step: 0 });
  const raw = (hi - lo) / Math.max(count, 1);
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) ?? 10 * mag;
  const ticks = [];
  ticks.step = step;
  const first = Math.ceil(lo / step - 1e-9) * step;
  for (let v = first; v <= hi + step * 1e-9; v += step) ticks.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  return ticks;
}

export function formatTick(v, step) {
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1e6 || a < 1e-3) {
    // as many digits as make neighbouring ticks differ (4.6620e+7, 4.6640e+7)
    const digits = step > 0 ? Math.min(6, Math.max(1, Math.ceil(Math.log10(a / step) - 1e-9))) : 1;
    return v.toExponential(digits);
  }
  let decimals = 2;
  if (step > 0) {
    // as many decimals as the step needs (2.5 needs one, 0.05 two)
    decimals = 0;
    while (decimals < 6 && Math.abs(Math.round(step * 10 ** decimals) - step * 10 ** decimals) > 1e-6 * 10 ** decimals) decimals++;
  }
  return v.toFixed(decimals);
}

// Range of the finite values of the series, widened when flat.
export function dataRange(values) {
  let lo = Infinity, hi = -Infinity;
  for (const v of values) {
    if (!Number.isFinite(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (lo === Infinity) return null;
  if (lo === hi) {
    const d = Math.abs(lo) > 0 ? Math.abs(lo) * 0.05 : 1;
    return { lo: lo - d, hi: hi + d };
  }
  return { lo, hi };
}

// A value axis that an isolated outlier does not set, and that holds every
// other value: a value beyond `fence` interquartile ranges of the middle
// half is left out only when neither neighbour (in the series' order) lies
// beyond the fence on the same side, so a spike is left out but a curve,
// however steep (a cooling from 20 to -5 that then holds -5), is kept whole.
// Never narrower than `minSpan` (noise of a steady reading is not blown up
// into a trend), with a little room above and below. `clipped`: the values
// outside it, drawn at the edge and marked. With fewer than 8 values every
// value is in range.
export function robustRange(values, { minSpan = 0, fence = 3, pad = 0.05 } = {}) {
  const v = [];
  for (const x of values) if (Number.isFinite(x)) v.push(x);
  if (!v.length) return null;
  const n = v.length;
  const sorted = [...v].sort((a, b) => a - b);
  let lo = sorted[0], hi = sorted[n - 1];
  if (n >= 8) {
    const q = (p) => sorted[Math.round(p * (n - 1))];
    const q1 = q(0.25), q3 = q(0.75), iqr = q3 - q1;
    const side = (x) => (x < q1 - fence * iqr ? -1 : x > q3 + fence * iqr ? 1 : 0);
    lo = Infinity;
    hi = -Infinity;
    for (let i = 0; i < n; i++) {
      const s = side(v[i]);
      const lone = s !== 0 && (i === 0 || side(v[i - 1]) !== s) && (i === n - 1 || side(v[i + 1]) !== s);
      if (lone) continue;
      lo = Math.min(lo, v[i]);
      hi = Math.max(hi, v[i]);
    }
  }
  let span = hi - lo;
  const room = span * pad;
  lo -= room;
  hi += room;
  span = hi - lo;
  const least = minSpan > 0 ? minSpan : (span === 0 ? (Math.abs(lo) > 0 ? Math.abs(lo) * 0.1 : 1) : 0);
  if (span < least) {
    const mid = (lo + hi) / 2;
    lo = mid - least / 2;
    hi = mid + least / 2;
  }
  let clipped = 0;
  for (const x of v) if (x < lo || x > hi) clipped++;
  return { lo, hi, clipped };
}

// Sizes the canvas's backing store to its displayed size; returns the CSS size.
export function fitCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth));
  const h = Math.max(1, Math.round(canvas.clientHeight));
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, w, h };
}

const COLORS = { axis: '#8a94a6', grid: 'rgba(138,148,166,0.18)', text: '#c9d1dc' };

// Draws series [{ x?: number[], y: number[], color, dash? }] into the canvas.
// opts: { xRange, yRange ({lo, hi}, else from the data), robust ({ minSpan }:
// the value axis from robustRange, outliers marked at its edges), xLabel,
// yLabel, empty }.
// Returns the layout (plot area and ranges) so callers can map the cursor.
export function drawPlot(canvas, series, opts = {}) {
  const { ctx, w, h } = fitCanvas(canvas);
  ctx.clearRect(0, 0, w, h);
  ctx.font = '11px system-ui, sans-serif';
  const pad = { left: 58, right: 10, top: 8, bottom: opts.xLabel ? 34 : 22 };
  const area = { x: pad.left, y: pad.top, w: Math.max(10, w - pad.left - pad.right), h: Math.max(10, h - pad.top - pad.bottom) };

  const xs = [], ys = [];
  for (const s of series) {
    const n = s.y.length;
    for (let i = 0; i < n; i++) {
      ys.push(s.y[i]);
      xs.push(s.x ? s.x[i] : i);
    }
  }
  const xr = opts.xRange ?? dataRange(xs);
  const yr = opts.yRange ?? (opts.robust ? robustRange(ys, opts.robust) : dataRange(ys));
  const layout = { area, xr, yr, clipped: yr?.clipped ?? 0 };
  if (!xr || !yr) {
    ctx.fillStyle = COLORS.text;
    ctx.textAlign = 'center';
    ctx.fillText(opts.empty ?? 'no data yet', area.x + area.w / 2, area.y + area.h / 2);
    return layout;
  }
  const xspan = xr.hi - xr.lo || 1, yspan = yr.hi - yr.lo || 1;
  const px = (x) => area.x + ((x - xr.lo) / xspan) * area.w;
  const py = (y) => area.y + area.h - ((y - yr.lo) / yspan) * area.h;

  // grid and tick labels
  ctx.strokeStyle = COLORS.grid;
  ctx.fillStyle = COLORS.text;
  ctx.lineWidth = 1;
  const yt = niceTicks(yr.lo, yr.hi, Math.max(2, Math.floor(area.h / 28)));
  const ystep = yt.step ?? 0;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const t of yt) {
    const y = Math.round(py(t)) + 0.5;
    ctx.beginPath(); ctx.moveTo(area.x, y); ctx.lineTo(area.x + area.w, y); ctx.stroke();
    ctx.fillText(formatTick(t, ystep), area.x - 5, y);
  }
  const xt = niceTicks(xr.lo, xr.hi, Math.max(2, Math.floor(area.w / 70)));
  const xstep = xt.step ?? 0;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const t of xt) {
    const x = Math.round(px(t)) + 0.5;
    ctx.beginPath(); ctx.moveTo(x, area.y); ctx.lineTo(x, area.y + area.h); ctx.stroke();
    ctx.fillText(formatTick(t, xstep), x, area.y + area.h + 4);
  }
  ctx.strokeStyle = COLORS.axis;
  ctx.strokeRect(area.x + 0.5, area.y + 0.5, area.w, area.h);
  if (opts.xLabel) {
    ctx.fillText(opts.xLabel, area.x + area.w / 2, area.y + area.h + 18);
  }
  if (opts.yLabel) {
    ctx.save();
    ctx.translate(11, area.y + area.h / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textBaseline = 'middle';
    ctx.fillText(opts.yLabel, 0, 0);
    ctx.restore();
  }

  // series, clipped to the plot area
  ctx.save();
  ctx.beginPath();
  ctx.rect(area.x, area.y, area.w, area.h);
  ctx.clip();
  for (const s of series) {
    ctx.strokeStyle = s.color ?? '#4fc3f7';
    ctx.lineWidth = s.width ?? 1.25;
    ctx.setLineDash(s.dash ?? []);
    ctx.beginPath();
    const n = s.y.length;
    const columns = area.w;
    if (n > columns * 2 && !s.x) {
      // min/max per column keeps spikes visible in long series
      const first = Math.max(0, Math.floor(xr.lo)), last = Math.min(n - 1, Math.ceil(xr.hi));
      let started = false;
      for (let c = 0; c < columns; c++) {
        const i0 = Math.max(first, Math.floor(xr.lo + (c / columns) * xspan));
        const i1 = Math.min(last, Math.floor(xr.lo + ((c + 1) / columns) * xspan));
        let mn = Infinity, mx = -Infinity;
        for (let i = i0; i <= i1; i++) {
          const v = s.y[i];
          if (!Number.isFinite(v)) continue;
          if (v < mn) mn = v;
          if (v > mx) mx = v;
        }
        if (mn === Infinity) continue;
        const x = area.x + c + 0.5;
        if (!started) { ctx.moveTo(x, py(mn)); started = true; } else ctx.lineTo(x, py(mn));
        ctx.lineTo(x, py(mx));
      }
    } else {
      let started = false;
      for (let i = 0; i < n; i++) {
        const v = s.y[i];
        if (!Number.isFinite(v)) { started = false; continue; }
        const x = px(s.x ? s.x[i] : i), y = py(v);
        if (!started) { ctx.moveTo(x, y); started = true; } else ctx.lineTo(x, y);
      }
      if (n === 1 && Number.isFinite(s.y[0])) {
        ctx.moveTo(px(s.x ? s.x[0] : 0) - 2, py(s.y[0]));
        ctx.lineTo(px(s.x ? s.x[0] : 0) + 2, py(s.y[0]));
      }
    }
    ctx.stroke();
    if (s.points) {
      ctx.fillStyle = ctx.strokeStyle;
      for (let i = 0; i < n; i++) {
        if (!Number.isFinite(s.y[i])) continue;
        ctx.fillRect(px(s.x ? s.x[i] : i) - 1.5, py(s.y[i]) - 1.5, 3, 3);
      }
    }
  }
  ctx.restore();
  ctx.setLineDash([]);
  if (layout.clipped) {
    // values beyond the axis: a small triangle at the edge, pointing out
    for (const s of series) {
      ctx.fillStyle = s.color ?? '#4fc3f7';
      for (let i = 0; i < s.y.length; i++) {
        const v = s.y[i];
        if (!Number.isFinite(v) || (v >= yr.lo && v <= yr.hi)) continue;
        const x = px(s.x ? s.x[i] : i);
        if (x < area.x || x > area.x + area.w) continue;
        const up = v > yr.hi, y = up ? area.y + 1 : area.y + area.h - 1;
        ctx.beginPath();
        ctx.moveTo(x, y);
        ctx.lineTo(x - 4, y + (up ? 6 : -6));
        ctx.lineTo(x + 4, y + (up ? 6 : -6));
        ctx.closePath();
        ctx.fill();
      }
    }
    ctx.fillStyle = COLORS.text;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'top';
    ctx.fillText(`${layout.clipped} outside the scale ▲▼`, area.x + area.w - 4, area.y + 3);
  }
  return layout;
}

// Data coordinates of a canvas-relative CSS point, or null outside the plot.
export function plotPointAt(layout, cx, cy) {
  const { area, xr, yr } = layout;
  if (!xr || !yr) return null;
  if (cx < area.x || cx > area.x + area.w || cy < area.y || cy > area.y + area.h) return null;
  return {
    x: xr.lo + ((cx - area.x) / area.w) * (xr.hi - xr.lo),
    y: yr.lo + ((area.y + area.h - cy) / area.h) * (yr.hi - yr.lo),
  };
}
