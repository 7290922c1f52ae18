import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { Api } from '../../../web/js/api.js';

const realFetch = globalThis.fetch;
afterEach(() => { globalThis.fetch = realFetch; });

// Answers in order; `events` of the property arrive on the stream while that
// request is under way.
function serve(answers, counter) {
  const requests = [];
  globalThis.fetch = async (url, init) => {
    const a = answers[requests.length];
    requests.push(`${init.method} ${url}`);
    if (!a) throw new Error(`no answer for request ${requests.length}`);
    counter.events += a.events ?? 0;
    return { ok: true, status: 200, json: async () => a.body };
  };
  return requests;
}

const state = (value, requested) => ({ name: 'BKG.SUBST', value, requested });
const PUT = 'PUT /api/locations/CAM1/properties/BKG.SUBST';
const GET = 'GET /api/locations/CAM1/properties/BKG.SUBST';

test('a write ends with a state no event of the property crossed', async () => {
  const cases = [
    {
      what: 'no event while the write is under way: its reply',
      answers: [{ body: state(1, 0) }],
      want: state(1, 0), requests: [PUT],
    },
    {
      what: 'the write event crosses the write: read again',
      answers: [{ body: state(1, 0), events: 1 }, { body: state(0, 0) }],
      want: { ...state(0, 0), written: 0 }, requests: [PUT, GET],
    },
    {
      what: 'the value put in force crosses the read again: read once more',
      answers: [{ body: state(1, 0), events: 1 }, { body: state(1, 0), events: 1 }, { body: state(0, 0) }],
      want: { ...state(0, 0), written: 0 }, requests: [PUT, GET, GET],
    },
    {
      what: 'a property that keeps changing: a few reads, then its events bring it up to date',
      answers: Array.from({ length: 10 }, (_, i) => ({ body: state(i % 2, 0), events: 1 })),
      want: { ...state(1, 0), written: 0 }, requests: [PUT, GET, GET, GET, GET, GET],
    },
  ];
  for (const c of cases) {
    const counter = { events: 0 };
    const requests = serve(c.answers, counter);
    const api = new Api();
    api.changesOf = (name) => (name === 'BKG.SUBST' ? counter.events : 0);
    assert.deepEqual(await api.write('CAM1', 'BKG.SUBST', 0), c.want, c.what);
    assert.deepEqual(requests, c.requests, c.what);
  }
});

test('several properties go in one request; a property a change crossed is read again', async () => {
  const bodies = [];
  const counter = { 'X.START': 0, 'X.END': 0 };
  const requests = [];
  globalThis.fetch = async (url, init) => {
    requests.push(`${init.method} ${url}`);
    if (init.method === 'PATCH') {
      bodies.push(JSON.parse(init.body));
      counter['X.END'] += 1;  // the camera put X.END in force while the write was under way
      return { ok: true, status: 200, json: async () => [
        { name: 'X.END', value: 200, requested: 400 }, { name: 'X.START', value: 1, requested: 300 }] };
    }
    return { ok: true, status: 200, json: async () => ({ name: 'X.END', value: 400, requested: 400 }) };
  };
  const api = new Api();
  api.changesOf = (name) => counter[name];
  const got = await api.writeMany('CAM1', { 'X.START': 300, 'X.END': 400 });
  assert.deepEqual(bodies, [{ 'X.START': 300, 'X.END': 400 }]);
  assert.deepEqual(requests, ['PATCH /api/locations/CAM1/properties', 'GET /api/locations/CAM1/properties/X.END']);
  assert.deepEqual(got, [{ name: 'X.END', value: 400, requested: 400, written: 400 },
    { name: 'X.START', value: 1, requested: 300 }]);
});
