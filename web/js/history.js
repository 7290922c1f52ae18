// A time series that keeps its whole span in bounded memory. Readings are
// kept on a grid of every `stride`-th one; when the grid exceeds `capacity`
// points, every second one is dropped and the stride doubles, so the series
// stays evenly spaced from the first reading on. The newest reading is always
// the last point, kept off the grid until the next one replaces it.

export class History {
  constructor(capacity = 4000) {
    this.capacity = Math.max(4, capacity);
    this.clear();
  }

  get length() {
    return this.t.length;
  }

  clear() {
    this.t = [];
    this.series = [];
    this.stride = 1;
    this.count = 0;
    this.provisional = false;   // the last point is off the grid
  }

  push(t, ...values) {
    if (!this.series.length) this.series = values.map(() => []);
    if (this.provisional) {
      this.t.pop();
      this.series.forEach((s) => s.pop());
    }
    const onGrid = this.count % this.stride === 0;
    this.count++;
    this.t.push(t);
    values.forEach((v, i) => this.series[i].push(v));
    this.provisional = !onGrid;
    if (onGrid && this.t.length > this.capacity) {
      const n = this.t.length;
      const keep = (_, i) => i % 2 === 0;
      this.t = this.t.filter(keep);
      this.series = this.series.map((s) => s.filter(keep));
      this.stride *= 2;
      if ((n - 1) % 2 !== 0) {
        // the newest reading left the grid: keep it as the provisional last point
        this.t.push(t);
        values.forEach((v, i) => this.series[i].push(v));
        this.provisional = true;
      }
    }
  }
}

// Readings the server keeps (GET …/history), one sample per update period:
// the plots show them, so a page opened late shows the last hour.
export class ServerHistory {
  constructor(names) {
    this.names = names;
    this.data = new History(4000);   // time (ms on the server's clock), one value per name
  }

  clear() { this.data.clear(); this.last = undefined; }

  // A reply of the history route; samples not newer than the last one are skipped.
  add(reply) {
    const t = reply?.time ?? [];
    const cols = this.names.map((n) => reply.series?.[n] ?? []);
    for (let i = 0; i < t.length; i++) {
      if (this.last !== undefined && t[i] <= this.last) continue;
      this.data.push(t[i], ...cols.map((c) => (c[i] === null || c[i] === undefined ? NaN : c[i])));
      this.last = t[i];
    }
  }

  get length() { return this.data.length; }
  // Minutes before the newest sample (0 = now), and the series by name.
  minutes() {
    const t = this.data.t, end = t.length ? t[t.length - 1] : 0;
    return t.map((v) => (v - end) / 60000);
  }
  series(name) { return this.data.series[this.names.indexOf(name)] ?? []; }
}

// The server's statistics history (GET …/statistics?fields=sum,centroid_x,
// centroid_y): per region name the sum and the centroid over time, each in
// bounded memory. `last` is the newest update read, for the next request.
export class StatsSeries {
  constructor(capacity = 4000) {
    this.capacity = capacity;
    this.clear();
  }

  clear() {
    this.byName = new Map();
    this.last = 0;
    this.newest = undefined;
  }

  // A reply of the statistics route. A `last` below the one asked for: the
  // server started again, with new numbers; the series start afresh.
  add(reply, asked = this.last) {
    if (typeof reply?.last !== 'number') return;
    if (reply.last < asked) { this.clear(); return; }
    const t = reply.time ?? [];
    for (const [name, cols] of Object.entries(reply.regions ?? {})) {
      let h = this.byName.get(name);
      for (let i = 0; i < t.length; i++) {
        const sum = cols.sum?.[i];
        if (typeof sum !== 'number') continue;
        if (!h) { h = new History(this.capacity); this.byName.set(name, h); }
        h.push(t[i], sum, cols.centroid_x?.[i] ?? NaN, cols.centroid_y?.[i] ?? NaN);
      }
    }
    if (t.length) this.newest = Math.max(this.newest ?? -Infinity, t[t.length - 1]);
    this.last = reply.last;
  }

  names() { return [...this.byName.keys()]; }
  length(name) { return this.byName.get(name)?.length ?? 0; }
  // Seconds before the newest update (0 = now), and a region's series
  // ('sum', 'centroid_x', 'centroid_y').
  seconds(name) {
    const h = this.byName.get(name);
    return h ? h.t.map((v) => (v - this.newest) / 1000) : [];
  }
  series(name, which) {
    const k = ['sum', 'centroid_x', 'centroid_y'].indexOf(which);
    return this.byName.get(name)?.series[k] ?? [];
  }
}
