// The settings of a location, grouped, one row per property with its
// description, bounds and kind.

import { GROUPS, groupProperties, isDynamic } from './groups.js';
import { PropertyField } from './fields.js';
import { formatBounds } from './format.js';

export class SettingsView {
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.fields = new Map();   // name -> PropertyField
    this.bounds = new Map();   // name -> cell with the bounds
    this.signature = '';
    this.openGroups = new Set(['acquisition', 'geometry', 'readout', 'trigger', 'cooling']);
  }

  // The property list of the location; the rows are rebuilt only when the set
  // of properties changes (dynamic tables appear at bring-up, go at shutdown).
  render(props) {
    const sig = props.map((p) => `${p.name}:${p.writable ? 1 : 0}`).join(',');
    if (sig === this.signature) {
      for (const p of props) {
        this.fields.get(p.name)?.update(p);
        const b = this.bounds.get(p.name);
        if (b) b.textContent = formatBounds(p);
      }
      return;
    }
    this.signature = sig;
    for (const d of this.root.querySelectorAll('details.group')) {
      if (d.open) this.openGroups.add(d.dataset.group); else this.openGroups.delete(d.dataset.group);
    }
    this.fields.clear();
    this.bounds.clear();
    this.root.replaceChildren();
    const grouped = groupProperties(props);
    for (const g of GROUPS) {
      const list = grouped[g.id];
      if (!list.length) continue;
      const details = document.createElement('details');
      details.className = 'group';
      details.dataset.group = g.id;
      details.open = this.openGroups.has(g.id);
      const summary = document.createElement('summary');
      const writable = list.filter((p) => p.writable).length;
      summary.innerHTML = `<span class="group-title"></span> <span class="group-count"></span>`;
      summary.querySelector('.group-title').textContent = g.title;
      summary.querySelector('.group-count').textContent = `${list.length} properties, ${writable} writable`;
      details.append(summary);
      const table = document.createElement('table');
      table.className = 'props';
      table.innerHTML = '<thead><tr><th>Name</th><th>Value</th><th>Bounds</th><th>Description</th></tr></thead>';
      const body = document.createElement('tbody');
      for (const p of list) body.append(this.row(p));
      table.append(body);
      details.append(table);
      if (g.id === 'readout' && !list.some((p) => isDynamic(p.name))) {
        const note = document.createElement('p');
        note.className = 'hint';
        note.textContent = 'The speed and gain tables (HS0.., VS0.., PREAMGAIN0..) appear once the camera is up and the server publishes them.';
        details.append(note);
      }
      this.root.append(details);
    }
  }

  row(p) {
    const tr = document.createElement('tr');
    tr.dataset.prop = p.name;
    const dyn = isDynamic(p.name);
    tr.className = [p.writable ? 'rw' : 'ro', dyn ? 'dynamic' : ''].join(' ').trim();
    const name = document.createElement('td');
    name.className = 'prop-name';
    const code = document.createElement('code');
    code.textContent = p.name;
    name.append(code);
    const tags = [];
    if (!p.writable) tags.push(['ro', 'read-only']);
    if (dyn) tags.push(['dyn', 'dynamic']);
    for (const [cls, text] of tags) {
      const t = document.createElement('span');
      t.className = `tag ${cls}`;
      t.textContent = text;
      t.title = cls === 'dyn' ? 'created when the camera comes up, removed at shutdown' : 'cannot be written';
      name.append(' ', t);
    }
    const value = document.createElement('td');
    const field = new PropertyField(p, this.ctx);
    this.fields.set(p.name, field);
    value.append(field.el);
    const bounds = document.createElement('td');
    bounds.className = 'prop-bounds';
    bounds.textContent = formatBounds(p);
    this.bounds.set(p.name, bounds);
    const descr = document.createElement('td');
    descr.className = 'prop-descr';
    descr.textContent = (p.description || '').trim();
    tr.append(name, value, bounds, descr);
    return tr;
  }
}
