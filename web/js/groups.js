// Sorting of a camera location's properties into the groups a user looks for.

export const GROUPS = [
  { id: 'acquisition', title: 'Acquisition' },
  { id: 'geometry', title: 'Geometry' },
  { id: 'readout', title: 'Readout' },
  { id: 'trigger', title: 'Trigger and shutter' },
  { id: 'cooling', title: 'Cooling' },
  { id: 'intensifier', title: 'Intensifier' },
  { id: 'status', title: 'Status' },
  { id: 'other', title: 'Other' },
];

// Speed and gain tables the camera reports at bring-up; they come and go
// with the camera.
const DYNAMIC = /^(HS|VS|PREAMGAIN)\d+$/;

export function isDynamic(name) {
  return DYNAMIC.test(name);
}

const EXACT = {
  acquisition: ['EXPOSURE', 'ACQ.MODE', 'N.ACCUM', 'TIME.ACCUM', 'LOOPS', 'ONCHIP.ON', 'ONCHIP.FREQ', 'ONCHIP.PULS',
    'START', 'CANCEL', 'CALIB.MAKE', 'CALIB.DONE', 'BKG.SUBST', 'BKG.SUBST.NAME', 'SAVE.IMAGE', 'SAVE.ROIS', 'ROIS',
    'CAMERA.GROUP', 'SENDER', 'PICINBUFFER', 'PINNED.ON'],
  geometry: ['READ.MODE', 'READ.MODE.NAME', 'HBIN', 'VBIN', 'X.START', 'X.END', 'Y.START', 'Y.END', 'MAX.WIDTH',
    'MAX.HEIGHT', 'CROP.MODE', 'PIXEL.COUNT', 'SCALE.X.ON', 'SCALE.X', 'SCALE.Y.ON', 'SCALE.Y'],
  readout: ['HIGHCAP.MODE', 'BIT.DEPTH'],
  trigger: ['TRIGGER.MODE', 'TRIGGER.MODE.NAME', 'FAST.EXT.TRIGGER', 'FAST.EXT.TRIGGER.NAME', 'EXT.TRIGGER.OPTION',
    'NO.TRIGGER.HOLD'],
  cooling: ['COOLER.ON', 'FAN.MODE'],
  intensifier: ['CAMGAIN', 'PHOSPHORDECAY', 'MCPGAIN', 'MCPGATE'],
  status: ['STS', 'CAMERA.STATUS', 'ERROR.CODE', 'ERROR.TEXT', 'CAMERA.TYPE', 'MODEL', 'CAMERA.ID', 'INIT.PATH',
    'FEATURES.AVAILABLE', 'SETFUNC.AVAILABLE', 'DEBUG.LEVEL', 'FRAME.COUNTER', 'IMAGE.RATE', 'SKIPPED.EVENTS',
    'IMGRATE', 'UPDSETS', 'IMGSENDTIME'],
};

const PREFIX = [
  [/^TEMP\./, 'cooling'],
  [/^(GT|DDG\.)/, 'intensifier'],
  [/^(HS|VS|PREAMP|PREAMGAIN|AMP\.|EMCCD\.|VSA\.)/, 'readout'],
  [/^SHUTTER/, 'trigger'],
  [/^TRIGGER/, 'trigger'],
];

const BY_NAME = new Map();
for (const [group, names] of Object.entries(EXACT)) names.forEach((n, i) => BY_NAME.set(n, { group, rank: i }));

export function groupOf(name) {
  const hit = BY_NAME.get(name);
  if (hit) return hit.group;
  for (const [re, group] of PREFIX) if (re.test(name)) return group;
  return 'other';
}

// Properties by group id, in a stable order: named ones as listed above, the
// rest in the server's order, dynamic tables last and by index.
export function groupProperties(props) {
  const out = Object.fromEntries(GROUPS.map((g) => [g.id, []]));
  props.forEach((p, i) => out[groupOf(p.name)].push({ p, i }));
  const key = ({ p, i }) => {
    const hit = BY_NAME.get(p.name);
    if (hit) return [0, hit.rank, 0];
    const m = /^(HS|VS|PREAMGAIN)(\d+)$/.exec(p.name);
    if (m) return [2, ['HS', 'VS', 'PREAMGAIN'].indexOf(m[1]), Number(m[2])];
    return [1, i, 0];
  };
  for (const g of Object.keys(out)) {
    out[g] = out[g]
      .map((e) => ({ e, k: key(e) }))
      .sort((a, b) => a.k[0] - b.k[0] || a.k[1] - b.k[1] || a.k[2] - b.k[2])
      .map(({ e }) => e.p);
  }
  return out;
}
