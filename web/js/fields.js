// One editable (or read-only) display of a property's value: writes go to the
// server; a refused write shows the server's message beside the field and the
// field returns to the value in force. A request the camera withdraws shows
// the reason the location printed.

import { choicesFrom, formatValue, isSpectrum, parseInput, recordFields, sameValue } from './format.js';

// A drop-down of named values; a value in force it does not name still
// shows, as its number.
function choiceSelect(choices, label) {
  const sel = document.createElement('select');
  sel.className = 'prop-input prop-choice';
  sel.setAttribute('aria-label', label);
  sel.append(...choices.map((c) => new Option(`${c.value} · ${c.name}`, String(c.value))));
  return sel;
}

function setSelect(sel, text) {
  if (![...sel.options].some((o) => o.value === text)) sel.append(new Option(text, text));
  sel.value = text;
}

// Four labelled fields of a record; its value is the four numbers as text,
// as a plain record field would hold them.
class RecordControl {
  constructor(prop, fields) {
    this.el = document.createElement('span');
    this.el.className = 'prop-input prop-record';
    this.parts = fields.map((f, i) => {
      const label = document.createElement('label');
      label.className = 'record-part';
      const name = document.createElement('span');
      name.className = 'record-label';
      name.textContent = f.label;
      let input;
      if (f.choices) {
        input = choiceSelect(f.choices, `${prop.name} ${f.label}`);
      } else {
        input = document.createElement('input');
        input.type = 'text';
        input.className = 'short';
        input.spellcheck = false;
        input.autocomplete = 'off';
        input.setAttribute('aria-label', `${prop.name} ${f.label}`);
      }
      input.dataset.part = String(i);
      const lo = Array.isArray(prop.min) ? prop.min[i] : undefined, hi = Array.isArray(prop.max) ? prop.max[i] : undefined;
      label.title = [f.title ?? f.label, lo !== undefined ? `${lo} … ${hi}${f.unit ? ` ${f.unit}` : ''}` : ''].filter(Boolean).join(': ');
      label.append(name, input);
      if (f.unit) {
        const u = document.createElement('span');
        u.className = 'prop-unit';
        u.textContent = f.unit;
        label.append(u);
      }
      this.el.append(label);
      return input;
    });
  }

  get value() { return this.parts.map((p) => p.value.trim()).join(' '); }
  set value(text) {
    const v = String(text).split(/\s+/);
    this.parts.forEach((p, i) => {
      const t = v[i] ?? '';
      if (p.tagName === 'SELECT') setSelect(p, t); else p.value = t;
    });
  }
  set disabled(d) { for (const p of this.parts) p.disabled = d; }
  blur() { for (const p of this.parts) p.blur(); }
}

export class PropertyField {
  // ctx: { api, location(), store (Map name -> property), publish(prop),
  //        live() (the event stream is open), logMark(), reasonSince(mark) }
  // opts.readOnly: show the value only, whatever the property allows.
  constructor(prop, ctx, opts = {}) {
    this.ctx = ctx;
    this.name = prop.name;
    this.prop = prop;
    this.sent = undefined;   // value of the last accepted write until it is in force
    this.el = document.createElement('div');
    this.el.className = 'field';
    this.el.dataset.prop = prop.name;

    const writable = prop.writable && !opts.readOnly;
    const choices = writable && typeof prop.value === 'number' ? choicesFrom(prop) : null;
    const record = writable ? recordFields(prop) : null;
    if (choices) {
      // an enumerated property: its values by name
      this.input = choiceSelect(choices, prop.name);
      this.input.addEventListener('change', () => { this.dirty = true; this.commit(); });
      this.el.append(this.input);
    } else if (record) {
      this.input = new RecordControl(prop, record);
      const el = this.input.el;
      el.addEventListener('input', () => { this.dirty = true; });
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); this.commit(); }
        if (e.key === 'Escape') { this.dirty = false; this.show(); this.input.blur(); }
      });
      el.addEventListener('change', (e) => {
        this.dirty = true;
        if (e.target.tagName === 'SELECT') this.commit();
      });
      // a typed field is sent once the focus leaves the record
      el.addEventListener('focusout', (e) => { if (!el.contains(e.relatedTarget)) this.commit(); });
      this.el.append(el);
    } else if (writable && !isSpectrum(prop)) {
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
    if (prop.unit && !record) {
      const unit = document.createElement('span');
      unit.className = 'prop-unit';
      unit.textContent = prop.unit;
      this.el.append(unit);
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

  // The camera withdrew a request (the event stream says so, with the line
  // the location printed). Shown when it answers a write of this field.
  withdrawnBy(info) {
    if (!this.busy && this.sent === undefined && !this.withdrawn) return;
    this.sent = undefined;
    this.withdrawnSeen = true;
    this.withdrawn = notTaken(info.reason, info.value);
    if (!this.busy) this.show();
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
        note = notTaken('', p.value);
        this.sent = undefined;
        this.withdrawn = note;
        this.findReason(p.value);
      }
    }
    if (p.requested !== undefined && !sameValue(p.requested, p.value)) note = `requested ${formatValue(p.requested)}, not yet in force`;
    else if (!note && this.withdrawn && !this.busy) note = this.withdrawn;   // with the field back to the value in force
    this.note.textContent = note;
    this.note.classList.toggle('warn', !!this.withdrawn && note === this.withdrawn);
  }

  // Without the event stream the reason is the line the location printed
  // after the write was sent (read from its log).
  async findReason(value) {
    const mark = this.logMark;
    this.logMark = undefined;
    if (mark === undefined || !this.ctx.reasonSince) return;
    const note = this.withdrawn;
    const reason = await this.ctx.reasonSince(mark);
    if (reason && this.withdrawn === note) {
      this.withdrawn = notTaken(reason, value);
      this.show();
    }
  }

  showInput(text) {
    if (this.input.tagName === 'SELECT') setSelect(this.input, text);
    else this.input.value = text;
  }

  async commit() {
    if (!this.input || this.busy || !this.dirty) return;
    const text = this.input.value;
    const value = parseInput(this.prop, text);
    this.busy = true;
    this.input.disabled = true;
    this.error.textContent = '';
    this.withdrawn = undefined;
    this.withdrawnSeen = false;
    const { api } = this.ctx;
    const loc = this.ctx.location();
    try {
      const live = this.ctx.live?.() ?? false;
      this.logMark = !live && this.ctx.logMark ? await this.ctx.logMark() : undefined;
      // (a reply an event crossed is read again by the client: it is the newer state)
      const reply = await api.write(loc, this.name, value);
      this.dirty = false;
      // the camera may have answered already (the event stream said so)
      const asked = 'written' in reply ? reply.written : reply.requested;
      if (!this.withdrawnSeen) this.sent = asked !== undefined ? asked : undefined;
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

function notTaken(reason, value) {
  return `not taken by the camera${reason ? `: ${reason}` : ''}; in force: ${formatValue(value)}`;
}
