// One editable (or read-only) display of a property's value: writes go to the
// server; a refused write shows the server's message beside the field and the
// field returns to the value in force.

import { choicesFrom, formatValue, isSpectrum, parseInput, sameValue } from './format.js';

export class PropertyField {
  // ctx: { api, location(), store (Map name -> property), publish(prop) }
  constructor(prop, ctx) {
    this.ctx = ctx;
    this.name = prop.name;
    this.prop = prop;
    this.sent = undefined;   // value of the last accepted write until it is in force
    this.el = document.createElement('div');
    this.el.className = 'field';
    this.el.dataset.prop = prop.name;

    const choices = prop.writable && typeof prop.value === 'number' ? choicesFrom(prop) : null;
    if (choices) {
      // an enumerated property: its values by name
      this.input = document.createElement('select');
      this.input.className = 'prop-input prop-choice';
      this.input.setAttribute('aria-label', prop.name);
      this.input.append(...choices.map((c) => new Option(`${c.value} · ${c.name}`, String(c.value))));
      this.input.addEventListener('change', () => { this.dirty = true; this.commit(); });
      this.el.append(this.input);
    } else if (prop.writable && !isSpectrum(prop)) {
      this.input = document.createElement('input');
      this.input.type = 'text';
      this.input.className = 'prop-input';
      this.input.spellcheck = false;
      this.input.autocomplete = 'off';
      this.input.setAttribute('aria-label', prop.name);
      this.input.addEventListener('input', () => { this.dirty = true; });
      this.input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); this.commit(); }
        if (e.key === 'Escape') { this.dirty = false; this.show(); this.input.blur(); }
      });
      this.input.addEventListener('change', () => this.commit());
      this.el.append(this.input);
    } else {
      this.output = document.createElement('output');
      this.output.className = 'prop-value';
      this.el.append(this.output);
    }
    this.note = document.createElement('span');
    this.note.className = 'prop-note';
    this.error = document.createElement('span');
    this.error.className = 'prop-error';
    this.error.setAttribute('role', 'alert');
    this.el.append(this.note, this.error);
    this.show();
  }

  valueText(p) {
    if (isSpectrum(p)) {
      const a = Array.isArray(p.value) ? p.value : [];
      if (!a.length) return 'no samples';
      const mean = a.reduce((s, v) => s + v, 0) / a.length;
      return `${a.length} samples, mean ${formatValue(mean)}`;
    }
    return formatValue(p.value);
  }

  // New state of the property from the server.
  update(prop) {
    this.prop = prop;
    this.show();
  }

  show() {
    const p = this.prop;
    if (this.input) {
      if (!this.dirty && !this.busy) this.showInput(this.valueText(p));
    } else {
      this.output.textContent = this.valueText(p);
    }
    let note = '';
    if (this.sent !== undefined) {
      if (sameValue(p.value, this.sent)) {
        this.sent = undefined;
      } else if (p.requested !== undefined && sameValue(p.requested, p.value)) {
        note = `not taken by the camera; in force: ${formatValue(p.value)}`;
        this.sent = undefined;
        this.withdrawn = note;
      }
    }
    if (p.requested !== undefined && !sameValue(p.requested, p.value)) note = `requested ${formatValue(p.requested)}, not yet in force`;
    else if (!note && this.withdrawn) note = this.withdrawn;
    this.note.textContent = note;
    this.note.classList.toggle('warn', !!this.withdrawn && note === this.withdrawn);
  }

  // a value the drop-down does not name still shows, as its number
  showInput(text) {
    const sel = this.input;
    if (sel.tagName === 'SELECT' && ![...sel.options].some((o) => o.value === text)) sel.append(new Option(text, text));
    sel.value = text;
  }

  async commit() {
    if (!this.input || this.busy || !this.dirty) return;
    const text = this.input.value;
    const value = parseInput(this.prop, text);
    this.busy = true;
    this.input.disabled = true;
    this.error.textContent = '';
    this.withdrawn = undefined;
    const { api } = this.ctx;
    const loc = this.ctx.location();
    try {
      const reply = await api.write(loc, this.name, value);
      this.sent = reply.requested !== undefined ? reply.requested : undefined;
      this.dirty = false;
      this.ctx.publish(reply);
    } catch (e) {
      this.error.textContent = e.message;
      this.dirty = false;
      // back to the value in force
      try {
        this.ctx.publish(await api.property(loc, this.name));
      } catch {
        /* keep the last known value */
      }
    } finally {
      this.busy = false;
      this.input.disabled = false;
      this.show();
    }
  }
}
