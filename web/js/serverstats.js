// The server's statistics of every frame (STATS.ON 1): its regions
// (STATS.REGIONS, "name x0 y0 x1 y1; …" in sensor pixels, 1-based and
// inclusive), the latest values of the whole frame (STATS.FRAME) and of each
// region (STATS.R1 … STATS.R8), and the writes that make a rectangle one of
// its regions. Values come as lists in the order of FIELDS, null where the
// region has none.

export const FIELDS = ['cover', 'alarm', 'pixels', 'sum', 'mean', 'min', 'max', 'max_x', 'max_y', 'std',
  'centroid_x', 'centroid_y', 'sigma_x', 'sigma_y', 'saturated', 'frame'];
export const MAX_REGIONS = 8;
const NAME = /^[A-Za-z0-9_-]+$/;

// The regions of a STATS.REGIONS text; entries that are not a name and four
// integers are left out (the server refuses such a text anyway).
export function parseRegions(text) {
  const out = [];
  for (const entry of String(text ?? '').split(';')) {
    const words = entry.trim().split(/\s+/).filter((w) => w);
    if (words.length !== 5 || !NAME.test(words[0])) continue;
    const [sx0, sy0, sx1, sy1] = words.slice(1).map(Number);
    if (![sx0, sy0, sx1, sy1].every(Number.isInteger)) continue;
    out.push({ name: words[0], sx0, sy0, sx1, sy1 });
  }
  return out;
}

export function regionsText(regions) {
  return regions.map((r) => `${r.name} ${r.sx0} ${r.sy0} ${r.sx1} ${r.sy1}`).join('; ');
}

const sameSpan = (a, b) => a.sx0 === b.sx0 && a.sy0 === b.sy0 && a.sx1 === b.sx1 && a.sy1 === b.sy1;

// The region whose sensor span is the rectangle's, or null.
export function regionAt(regions, rect) {
  return (rect && regions.find((r) => sameSpan(r, rect))) ?? null;
}

// STATS.REGIONS with the rectangle as a region: { text, name }. A rectangle
// that is a region already keeps its name; otherwise it gets the first free
// name r1, r2, …. Throws when the server's eight regions are taken.
export function regionsWith(text, rect) {
  const regions = parseRegions(text);
  const same = regionAt(regions, rect);
  if (same) return { text: regionsText(regions), name: same.name };
  if (regions.length >= MAX_REGIONS) throw new Error(`the server has ${MAX_REGIONS} regions already: remove one first`);
  const used = new Set(regions.map((r) => r.name.toLowerCase()));
  let k = 1;
  while (used.has(`r${k}`)) k++;
  const name = `r${k}`;
  regions.push({ name, sx0: rect.sx0, sy0: rect.sy0, sx1: rect.sx1, sy1: rect.sy1 });
  return { text: regionsText(regions), name };
}

export function regionsWithout(text, name) {
  return regionsText(parseRegions(text).filter((r) => r.name !== name));
}

// A value list as { field: value }, or null for an empty or missing one.
export function valuesOf(list) {
  if (!Array.isArray(list) || list.length < FIELDS.length) return null;
  return Object.fromEntries(FIELDS.map((f, i) => [f, typeof list[i] === 'number' ? list[i] : null]));
}

// The server's latest values by name ("frame", then the regions), from the
// properties the page holds (`value(name)` gives a property's value).
export function serverValues(value) {
  const regions = parseRegions(value('STATS.REGIONS'));
  const out = [{ name: 'frame', region: null, values: valuesOf(value('STATS.FRAME')) }];
  regions.slice(0, MAX_REGIONS).forEach((r, k) => out.push({ name: r.name, region: r, values: valuesOf(value(`STATS.R${k + 1}`)) }));
  return out;
}

// The server's figures for the rectangle in the shape of the page's own
// ({ n, sum, mean, std, min, max, cx, cy, frame, name }), or null while the
// server has none for it: statistics off, the rectangle not one of its
// regions, no values yet, or no pixel of the frame in it.
export function serverStatsFor(value, rect) {
  if (Number(value('STATS.ON')) !== 1 || !rect) return null;
  const entry = serverValues(value).find((e) => e.region && sameSpan(e.region, rect));
  const v = entry?.values;
  if (!v || !(v.pixels > 0)) return null;
  return {
    name: entry.name, frame: v.frame, n: v.pixels, sum: v.sum, mean: v.mean, std: v.std, min: v.min, max: v.max,
    cx: v.centroid_x, cy: v.centroid_y, sigmaX: v.sigma_x, sigmaY: v.sigma_y, saturated: v.saturated,
    cover: v.cover, alarm: v.alarm,
  };
}

// What a region's state says: off the frame, clipped, or its sum against the limits.
export function statusText(v) {
  if (!v) return 'no values yet';
  if (v.cover === 2) return 'off the frame';
  const alarm = v.alarm === 1 ? 'sum below its limit' : v.alarm === 2 ? 'sum above its limit' : 'ok';
  return v.cover === 1 ? `${alarm} (clipped to the frame)` : alarm;
}
