// Client of the camera server's HTTP/JSON API. The access token for writes is
// kept in the browser tab's session storage only.

import { pixelsFromLittleEndian } from './contrast.js';

const TOKEN_KEY = 'camserver.token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function loadToken() {
  try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch { return ''; }
}

export function saveToken(token) {
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch { /* storage unavailable: the token lasts as long as the page */ }
}

async function errorOf(res) {
  let msg = `HTTP ${res.status}`;
  try {
    const text = await res.text();
    try {
      const j = JSON.parse(text);
      if (j && typeof j.error === 'string') msg = j.error;
    } catch {
      if (text.trim()) msg = text.trim();
    }
  } catch { /* body unreadable: keep the status */ }
  return new ApiError(res.status, msg);
}

const enc = encodeURIComponent;
// Reads of a written property that changes while they are under way.
const WRITE_REREADS = 5;

export class Api {
  constructor(base = '') {
    this.base = base;
    this.token = loadToken();
    // Set by the page: how many changes of a property it has seen (events).
    this.changesOf = null;
  }

  setToken(token) {
    this.token = token.trim();
    saveToken(this.token);
  }

  async request(method, path, body) {
    const headers = { Accept: 'application/json' };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (method !== 'GET' && this.token) headers.Authorization = `Bearer ${this.token}`;
    let res;
    try {
      res = await fetch(this.base + path, init);
    } catch (e) {
      throw new ApiError(0, 'the camera server cannot be reached');
    }
    if (!res.ok) throw await errorOf(res);
    return res.json();
  }

  locations() { return this.request('GET', '/api/locations'); }
  properties(loc) { return this.request('GET', `/api/locations/${enc(loc)}/properties`); }
  property(loc, name) { return this.request('GET', `/api/locations/${enc(loc)}/properties/${enc(name)}`); }
  // The readings the server keeps (temperature, set point, image rate):
  // { time: [ms], series: { name: [v] }, period_ms, now, units }.
  history(loc, after = null) {
    const q = after != null ? `?after=${enc(after)}` : '';
    return this.request('GET', `/api/locations/${enc(loc)}/history${q}`);
  }
  // The server's statistics updates after update `after` as columns:
  // { last, time: [ms], names, regions: { name: { field: [v] } } }.
  statistics(loc, after = 0, fields = []) {
    const f = fields.length ? `&fields=${enc(fields.join(','))}` : '';
    return this.request('GET', `/api/locations/${enc(loc)}/statistics?after=${enc(after)}${f}`);
  }
  // Lines the location printed after line `after`: { last, lines: [{ seq, level, text }] }.
  log(loc, after = null) {
    const q = after != null ? `?after=${enc(after)}` : '';
    return this.request('GET', `/api/locations/${enc(loc)}/log${q}`);
  }
  eventsUrl(loc) { return `${this.base}/api/locations/${enc(loc)}/events`; }
  // The property after the write. A reply that a change of the same property
  // crossed (an event that came while the write was under way) may be older
  // than that change: then the property is read again, and `written` holds
  // the request as the write's reply had it. A read can be crossed the same
  // way (the camera puts the request in force while it is under way) and is
  // then read again too, a few times at most: a property that keeps changing
  // is brought up to date by its events.
  async write(loc, name, value) {
    let seen = this.changesOf?.(name);
    const reply = await this.request('PUT', `/api/locations/${enc(loc)}/properties/${enc(name)}`, { value });
    if (!this.changesOf) return reply;
    let state = reply;
    for (let reads = 0; reads < WRITE_REREADS && this.changesOf(name) !== seen; reads++) {
      seen = this.changesOf(name);
      state = { ...(await this.property(loc, name)), written: reply.requested };
    }
    return state;
  }

  // Several properties in one request ({ NAME: value, ... }): the server
  // refuses all when it refuses one, else the camera applies them together.
  // The properties after the write, as a list.
  // A reply that a change crossed is read again, as write() does.
  async writeMany(loc, values) {
    const names = Object.keys(values);
    const seen = new Map(names.map((n) => [n, this.changesOf?.(n)]));
    const reply = await this.request('PATCH', `/api/locations/${enc(loc)}/properties`, values);
    if (!this.changesOf) return reply;
    return Promise.all(reply.map(async (p) => (this.changesOf(p.name) === seen.get(p.name)
      ? p : { ...(await this.property(loc, p.name)), written: p.requested })));
  }

  // The newest image: { width, height, frame, event, seq, key, corrected, pixels (Uint16Array) };
  // `corrected`: the server's software correction made it (X-Corrected).
  // With `after` (the seq of the image shown) the server answers once a newer
  // image is published, or after a while with no image: then null.
  async image(loc, signal, after = null) {
    let res;
    const wait = after != null ? `&after=${encodeURIComponent(after)}` : '';
    try {
      res = await fetch(`${this.base}/api/locations/${enc(loc)}/image?format=raw${wait}`, { cache: 'no-store', signal });
    } catch (e) {
      if (e && e.name === 'AbortError') throw e;
      throw new ApiError(0, 'the camera server cannot be reached');
    }
    if (!res.ok) throw await errorOf(res);
    if (res.status === 204) return null;
    const width = Number(res.headers.get('X-Width'));
    const height = Number(res.headers.get('X-Height'));
    const frame = Number(res.headers.get('X-Frame'));
    const event = res.headers.get('X-Event') ?? '';
    const seq = res.headers.get('X-Seq');
    const corrected = res.headers.get('X-Corrected') === '1';
    const buf = await res.arrayBuffer();
    if (!(width > 0 && height > 0) || buf.byteLength < width * height * 2)
      throw new ApiError(502, `image of ${buf.byteLength} bytes does not hold ${width} x ${height} pixels`);
    const pixels = pixelsFromLittleEndian(buf).subarray(0, width * height);
    return {width, height, frame, event, seq, key: seq ?? `${frame}/${event}`, corrected, pixels};
  }
}
