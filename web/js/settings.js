// The settings of a location, grouped, one row per property with its
// description, bounds and kind. Properties of features the camera lacks are
// shown read-only under a fold of their own; a filter box narrows the rows
// to the properties whose name or description holds its words.

import { GROUPS, groupProperties, isDynamic } from './groups.js';
import { PropertyField } from './fields.js';
import { formatBounds, matchesFilter } from './format.js';

const UNSUPPORTED = { id: 'unsupported', title: 'Not supported by this camera' };

export class SettingsView {
  constructor(root, ctx, filterInput = null) {
    this.root = root;
    this.ctx = ctx;
    this.fields = new Map();   // name -> PropertyField
    this.bounds = new Map();   // name -> cell with the bounds
    this.signature = '';
    this.filter = '';
    this.openGroups = new Set(['acquisition', 'geometry', 'readout', 'trigger', 'cooling']);
    this.filterInput = filterInput;
    if (filterInput) filterInput.addEventListener('input', () => this.setFilter(filterInput.value));
  }

  // The property list of the location; the rows are rebuilt only when the set
  // of properties changes (dynamic tables appear at bring-up, go at shutdown;
  // the camera's capabilities become known).
  render(props) {
    const sig = props.map((p) => `${p.name}:${p.writable ? 1 : 0}:${p.supported === false ? 0 : 1}`).join(',');
    if (sig === this.signature) {
      for (const p of props) {
        this.fields.get(p.name)?.update(p);
        const b = this.bounds.get(p.name);
        if (b) b.textContent = formatBounds(p);
      }
      return;
    }
    this.signature = sig;
    if (!this.filter) this.rememberOpen();
    this.fields.clear();
    this.bounds.clear();
    this.root.replaceChildren();
    const supported = props.filter((p) => p.supported !== false);
    const lacking = props.filter((p) => p.supported === false);
    const grouped = groupProperties(supported);
    for (const g of GROUPS) {
      const list = grouped[g.id];
      if (!list.length) continue;
      const details = this.group(g, list, `${list.length} properties, ${list.filter((p) => p.writable).length} writable`);
      if (g.id === 'readout' && !list.some((p) => isDynamic(p.name))) {
        const note = document.createElement('p');
        note.className = 'hint';
        note.textContent = 'The speed and gain tables (HS0.., VS0.., PREAMGAIN0..) appear once the camera is up and the server publishes them.';
        details.append(note);
      }
      this.root.append(details);
    }
    if (lacking.length) {
      const details = this.group(UNSUPPORTED, lacking, `${lacking.length} properties the camera's capabilities leave out`,
        { readOnly: true });
      details.classList.add('unsupported');
      this.root.append(details);
    }
    this.applyFilter();
  }

  group(g, list, count, opts = {}) {
    const details = document.createElement('details');
    details.className = 'group';
    details.dataset.group = g.id;
    details.open = this.openGroups.has(g.id);
    const summary = document.createElement('summary');
    summary.innerHTML = '<span class="group-title"></span> <span class="group-count"></span>';
    summary.querySelector('.group-title').textContent = g.title;
    summary.querySelector('.group-count').textContent = count;
    details.append(summary);
    const table = document.createElement('table');
    table.className = 'props';
    table.innerHTML = '<thead><tr><th>Name</th><th>Value</th><th>Bounds</th><th>Description</th></tr></thead>';
    const body = document.createElement('tbody');
    for (const p of list) body.append(this.row(p, opts));
    table.append(body);
    details.append(table);
    return details;
  }

  row(p, opts = {}) {
    const tr = document.createElement('tr');
    tr.dataset.prop = p.name;
    const dyn = isDynamic(p.name);
    const writable = p.writable && !opts.readOnly;
    tr.className = [writable ? 'rw' : 'ro', dyn ? 'dynamic' : ''].join(' ').trim();
    tr.prop = p;
    const name = document.createElement('td');
    name.className = 'prop-name';
    const code = document.createElement('code');
    code.textContent = p.name;
    name.append(code);
    const tags = [];
    if (!p.writable) tags.push(['ro', 'read-only', 'cannot be written']);
    if (opts.readOnly && p.writable) tags.push(['na', 'not supported', 'the camera lacks this feature: it would withdraw a write']);
    if (dyn) tags.push(['dyn', 'dynamic', 'created when the camera comes up, removed at shutdown']);
    for (const [cls, text, title] of tags) {
      const t = document.createElement('span');
      t.className = `tag ${cls}`;
      t.textContent = text;
      t.title = title;
      name.append(' ', t);
    }
    const value = document.createElement('td');
    const field = new PropertyField(p, this.ctx, { readOnly: opts.readOnly });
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

  // A request the camera withdrew, with the reason the location printed.
  withdrawn(info) {
    this.fields.get(info.name)?.withdrawnBy(info);
  }

  rememberOpen() {
    for (const d of this.root.querySelectorAll('details.group')) {
      if (d.open) this.openGroups.add(d.dataset.group); else this.openGroups.delete(d.dataset.group);
    }
  }

  setFilter(text) {
    const was = this.filter;
    this.filter = String(text ?? '').trim();
    if (!was && this.filter) this.rememberOpen();
    this.applyFilter();
  }

  // While filtering, groups with matches are open and the others hidden;
  // without a filter every group is back as the user left it.
  applyFilter() {
    let shown = 0, total = 0;
    for (const d of this.root.querySelectorAll('details.group')) {
      let hits = 0;
      for (const tr of d.querySelectorAll('tbody tr')) {
        const hit = matchesFilter(tr.prop ?? { name: tr.dataset.prop }, this.filter);
        tr.hidden = !hit;
        hits += hit ? 1 : 0;
        total++;
      }
      shown += hits;
      d.hidden = !!this.filter && hits === 0;
      d.open = this.filter ? hits > 0 : this.openGroups.has(d.dataset.group);
    }
    this.root.dataset.shown = String(shown);
    if (this.filterInput) {
      const status = this.filterInput.parentElement?.querySelector('.filter-count');
      if (status) status.textContent = this.filter ? `${shown} of ${total}` : '';
    }
  }
}
