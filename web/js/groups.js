// Sorting of a camera location's properties into the groups a user looks for.
// The group of each property is the one the server declares ("group" in the
// API); a property without one lands in "Other".

export const GROUPS = [
  {id: 'acquisition', title: 'Acquisition'},
  {id: 'geometry', title: 'Geometry'},
  {id: 'readout', title: 'Readout'},
  {id: 'trigger', title: 'Trigger and shutter'},
  {id: 'cooling', title: 'Cooling'},
  {id: 'intensifier', title: 'Intensifier'},
  {id: 'files', title: 'Files and stream'},
  {id: 'statistics', title: 'Statistics'},
  {id: 'status', title: 'Status'},
  {id: 'other', title: 'Other'},
];

const KNOWN = new Set(GROUPS.map((g) => g.id));

// Speed and gain tables the camera reports at bring-up; they come and go
// with the camera.
const DYNAMIC = /^(HS|VS|PREAMGAIN)(\d+)$/;
const TABLES = ['HS', 'VS', 'PREAMGAIN'];

export function isDynamic(name) {
  return DYNAMIC.test(name);
}

export function groupOf(p) {
  return KNOWN.has(p.group) ? p.group : 'other';
}

// Properties by group id, in a stable order: the server's order, dynamic
// tables last, by table and index.
export function groupProperties(props) {
  const out = Object.fromEntries(GROUPS.map((g) => [g.id, []]));
  props.forEach((p, i) => out[groupOf(p)].push({p, i}));
  const key = ({p, i}) => {
    const m = DYNAMIC.exec(p.name);
    return m ? [1, TABLES.indexOf(m[1]), Number(m[2])] : [0, i, 0];
  };
  for (const g of Object.keys(out)) {
    out[g] = out[g]
      .map((e) => ({ e, k: key(e) }))
      .sort((a, b) => a.k[0] - b.k[0] || a.k[1] - b.k[1] || a.k[2] - b.k[2])
      .map(({ e }) => e.p);
  }
  return out;
}
