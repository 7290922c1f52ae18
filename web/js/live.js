// The location's event stream (Server-Sent Events): property changes,
// withdrawn requests with their reason, image announcements, online state.
// After a break the browser reconnects by itself and names the last event it
// has (Last-Event-ID), so the stream resumes where it stopped. While the
// stream is down the page polls; a stream the server refused (no more event
// clients, say) is tried again after a while.

const EVENTS = ['value', 'write', 'withdrawn', 'image', 'online', 'offline', 'missed'];
const RETRY_MS = 10000;   // a new stream after the browser gave up
const GRACE_MS = 3000;    // a break this long, and the page polls meanwhile

export class LiveFeed {
  // handlers: { onEvent(type, data), onState(state) } with state 'live',
  // 'connecting' or 'down'; `onEvent('open')` when a new stream begins (the
  // page then reads the whole state once).
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.state = 'connecting';
    this.imageSeq = 0;           // newest image announced
    this.waiters = new Set();    // image waits: { after, resolve }
    this.changeWaiters = new Set();
    this.stopped = false;
  }

  get live() { return this.state === 'live'; }

  start() {
    if (typeof EventSource === 'undefined') { this.setState('down'); return; }
    this.connect();
  }

  connect() {
    if (this.stopped) return;
    const es = new EventSource(this.url);
    this.es = es;
    let opened = false;
    es.onopen = () => {
      clearTimeout(this.graceTimer);
      this.setState('live');
      // the browser's own reconnects resume from the last event: no new read
      if (!opened) this.handlers.onEvent('open', {});
      opened = true;
    };
    es.onerror = () => {
      if (this.stopped || this.es !== es) return;
      if (es.readyState === EventSource.CLOSED) {
        // refused or not a stream: poll, and try a new stream later
        this.setState('down');
        clearTimeout(this.retryTimer);
        this.retryTimer = setTimeout(() => this.connect(), RETRY_MS);
        return;
      }
      // the browser reconnects; poll if that takes long
      if (this.state === 'live') {
        this.setState('connecting');
        clearTimeout(this.graceTimer);
        this.graceTimer = setTimeout(() => { if (this.state === 'connecting') this.setState('down'); }, GRACE_MS);
      }
    };
    for (const type of EVENTS) {
      es.addEventListener(type, (e) => {
        if (this.es !== es) return;
        let data;
        try { data = JSON.parse(e.data); } catch { return; }
        if (type === 'image' && Number(data.seq) > this.imageSeq) {
          this.imageSeq = Number(data.seq);
          for (const w of [...this.waiters]) if (this.imageSeq > w.after) { this.waiters.delete(w); w.resolve(true); }
        }
        this.handlers.onEvent(type, data);
      });
    }
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    // waits for the stream end: the caller polls instead
    if (state !== 'live') {
      for (const w of [...this.waiters]) { this.waiters.delete(w); w.resolve(false); }
      for (const w of [...this.changeWaiters]) { this.changeWaiters.delete(w); w(); }
    }
    this.handlers.onState?.(state);
  }

  // Resolves once an image newer than publication `after` is announced
  // (true), at once when the stream is not live, or after `timeoutMs` (false).
  imageAfter(after, timeoutMs = 2000) {
    if (!this.live || after == null || this.imageSeq > Number(after)) return Promise.resolve(this.live);
    return new Promise((resolve) => {
      const w = { after: Number(after), resolve };
      this.waiters.add(w);
      setTimeout(() => { if (this.waiters.delete(w)) resolve(false); }, timeoutMs);
    });
  }

  // Resolves when the stream stops being live (the poll loop then takes over).
  untilDown() {
    if (!this.live) return Promise.resolve();
    return new Promise((resolve) => this.changeWaiters.add(resolve));
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    clearTimeout(this.graceTimer);
    this.es?.close();
    for (const w of [...this.waiters]) w.resolve(false);
    this.waiters.clear();
    for (const w of [...this.changeWaiters]) w();
    this.changeWaiters.clear();
  }
}
