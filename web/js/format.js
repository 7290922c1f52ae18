// Texts of property values and bounds, and the reading of values typed by a user.

export function isSpectrum(p) {
  return p.kind === 'spectrum' || (Array.isArray(p.value) && p.value.length > 4);
}

export function isRecord(p) {
  return /iiii/.test(p.kind) || (Array.isArray(p.value) && p.value.length === 4);
}

export function isText(p) {
  return p.kind === 'string' || /str/.test(p.kind) || typeof p.value === 'string';
}

export function formatValue(v) {
  if (v === null || v === undefined) return '—';
  if (Array.isArray(v)) return v.join(' ');
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(7)));
  return String(v);
}

export function formatBounds(p) {
  if (p.min === undefined && p.max === undefined) return '';
  return withUnit(`${formatValue(p.min)} … ${formatValue(p.max)}`, p);
}

// The JSON value to send for the text a user typed into the field of `p`.
// Text that is not a number goes to the server as it is, so its reply says
// what the property takes.
export function parseInput(p, text) {
  const t = text.trim();
  if (isRecord(p)) return t.split(/[\s,;]+/).filter(Boolean).map((s) => (isNumeric(s) ? Number(s) : s));
  if (isText(p)) return text;
  return isNumeric(t) ? Number(t) : t;
}

function isNumeric(s) {
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s);
}

// Equality of property values, floats compared to single precision.
export function sameValue(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  }
  if (typeof a === 'number' && typeof b === 'number') {
    if (a === b) return true;
    return Math.abs(a - b) <= 1e-6 * Math.max(Math.abs(a), Math.abs(b));
  }
  return a === b;
}

// The named values of an enumerated integer property, read from its
// description: "(1 single, 2 accumulate)", "on(1) off(0)", "(Off-0, On-1)",
// "(1-on/0-off)". At least two distinct names within the bounds, else null.
export function choicesFrom(p) {
  const text = String(p.description ?? '');
  const found = new Map();
  for (const m of text.matchAll(/([A-Za-z]+)\((-?\d+)\)/g)) found.set(Number(m[2]), m[1]);
  if (found.size < 2) {
    found.clear();
    for (const group of text.matchAll(/\(([^()]*)\)/g)) {
      const items = group[1].split(/[,/]/).map((s) => s.trim());
      const named = items.map((s) => {
        const m = /^(-?\d+)\s*-?\s*([A-Za-z][\w ]*)$/.exec(s);
        if (m) return [Number(m[1]), m[2].trim()];
        const r = /^([A-Za-z][\w ]*?)\s*-\s*(-?\d+)$/.exec(s);
        return r ? [Number(r[2]), r[1].trim()] : null;
      });
      if (named.length >= 2 && named.every(Boolean)) {
        for (const [value, name] of named) found.set(value, name);
        break;
      }
    }
  }
  if (found.size < 2) return null;
  const inBounds = (v) => (typeof p.min !== 'number' || v >= p.min) && (typeof p.max !== 'number' || v <= p.max);
  const list = [...found].map(([value, name]) => ({ value, name }));
  return list.every((c) => inBounds(c.value)) ? list.sort((a, b) => a.value - b.value) : null;
}

// A number with the property's unit ("0.05 s", "-60 °C"); texts and
// records as they are.
export function withUnit(text, p) {
  return p?.unit && text !== '' && text !== '—' ? `${text} ${p.unit}` : text;
}

// Records of four integers whose fields have names: label, unit and the
// named values of each field. Others are typed as four numbers.
const SHUTTER_MODES = [
  { value: 0, name: 'auto' }, { value: 1, name: 'open' }, { value: 2, name: 'closed' },
  { value: 4, name: 'open for FVB' }, { value: 5, name: 'open for any series' },
];
export const RECORD_FIELDS = {
  SHUTTER: [
    { label: 'type', title: 'shutter type (TTL level that opens it)' },
    { label: 'mode', choices: SHUTTER_MODES },
    { label: 'closing', unit: 'ms', title: 'closing time' },
    { label: 'opening', unit: 'ms', title: 'opening time' },
  ],
};

export function recordFields(p) {
  return isRecord(p) ? RECORD_FIELDS[p.name] ?? null : null;
}

// Whether a property matches the filter text: every word of it is found in
// the name or the description (case ignored).
export function matchesFilter(p, text) {
  const words = String(text ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = `${p.name} ${p.description ?? ''}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}
