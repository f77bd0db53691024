'use strict';
// Bulk bodies as a site sends them (framed by their length or in chunks, a
// tall head, 204 and 304, one broken off), and what a client of the engine
// must read of them on one connection: every answer whole and byte for
// byte, also when asked for at once.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { writeInPieces } = require('./support.cjs');

const BULK = crypto.randomBytes(5 * 1024 * 1024 + 333);
const TALL = crypto.randomBytes(15000).toString('hex');
const CUT = 1024 * 1024;

function bulk(res, headers, piece) {
  res.writeHead(200, { 'content-type': 'application/octet-stream', ...headers });
  writeInPieces(res, BULK, piece);
}

// The site's routes (path -> (req, res) handler).
const bulkRoutes = {
  '/length': (req, res) => bulk(res, { 'content-length': BULK.length }, 64 * 1024),
  '/chunked': (req, res) => bulk(res, {}, 10000),
  // A head over one read's worth (a TLS record's 16 KB, say) arrives in
  // more than one read.
  '/tall': (req, res) => bulk(res, { 'content-length': BULK.length, 'x-tall': TALL }, 64 * 1024),
  '/empty': (req, res) => {
    res.writeHead(204);
    res.end();
  },
  '/same': (req, res) => {
    res.writeHead(304, { etag: '"v1"' });
    res.end();
  },
};

// The first megabyte, then the site's connection breaks.
function cutRoute(headers) {
  return (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream', ...headers });
    writeInPieces(res, BULK.subarray(0, CUT), 16 * 1024, () => setImmediate(() => res.socket.destroy()));
  };
}
const cutRoutes = { '/length': cutRoute({ 'content-length': BULK.length }), '/chunked': cutRoute({}) };

const BULK_CASES = [
  ['GET', '/length', 200, BULK, 'content-length'],
  ['HEAD', '/length', 200, Buffer.alloc(0), 'content-length'],
  ['GET', '/chunked', 200, BULK, 'transfer-encoding'],
  ['GET', '/tall', 200, BULK, 'content-length'],
  ['GET', '/empty', 204, Buffer.alloc(0)],
  ['GET', '/same', 304, Buffer.alloc(0)],
  ['GET', '/chunked', 200, BULK, 'transfer-encoding'],
  ['GET', '/length', 200, BULK, 'content-length'],
];

// Asks for every case in turn on one connection (`ask(method, path)`),
// then for `pipelined` paths at once, each answer reading BULK whole.
// `answers`: an Answers on the client's socket.
async function checkBulkAnswers(answers, ask, label, pipelined) {
  for (const [method, p, status, body, framing] of BULK_CASES) {
    ask(method, p);
    const got = await answers.next(method);
    const what = `${label}${method} ${p}`;
    assert.equal(got.status, status, what);
    assert.ok(got.whole, what);
    assert.ok(got.body.equals(body), `${what}: ${got.body.length} bytes`);
    if (framing === 'content-length') assert.equal(got.headers['content-length'], String(BULK.length), what);
    if (framing === 'transfer-encoding') assert.equal(got.headers['transfer-encoding'], 'chunked', what);
    if (p === '/tall') assert.equal(got.headers['x-tall'], TALL, what);
  }
  // Asked at once: each answer waits behind the one before, whole.
  for (const p of pipelined) ask('GET', p);
  for (const p of pipelined) {
    const got = await answers.next();
    assert.ok(got.whole && got.body.equals(BULK), `${label}pipelined ${p}: ${got.body.length} bytes`);
  }
}

// The answer of a cut route: its status, cut short, every byte as sent.
function checkCut(got, what) {
  assert.equal(got.status, 200, what);
  assert.equal(got.whole, false, what);
  assert.ok(got.body.length <= CUT && BULK.subarray(0, got.body.length).equals(got.body), `${what}: ${got.body.length} bytes`);
}

module.exports = { BULK, BULK_CASES, bulk, bulkRoutes, cutRoutes, checkBulkAnswers, checkCut };
