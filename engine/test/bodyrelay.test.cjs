'use strict';
// The body relay's own back-pressure, against a client socket that takes
// what it is given and drains when the test says so.
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { BodyRelay, QUEUED_LIMIT } = require('../bodyrelay.cjs');

// A client socket whose queue is as long as the test sets it.
class Socket extends EventEmitter {
  constructor(queued) {
    super();
    this.writableLength = queued;
    this.writable = true;
    this.destroyed = false;
    this.written = [];
  }

  write(data, done) {
    this.written.push(Buffer.from(data));
    this.writableLength += data.length;
    if (done) setImmediate(done);
    return true;
  }

  drain() {
    this.writableLength = 0;
    this.emit('drain');
  }
}

function relayOn(socket) {
  const res = { socket, chunkedEncoding: false, flushHeaders() {}, end() { this.ended = true; } };
  return { relay: BodyRelay.to(res), res };
}

const turn = () => new Promise((r) => setImmediate(r));

test('a relay that asked its writer to wait lets it go on once the client drained, whatever size the pieces came in', async () => {
  const cases = [
    // [what the client holds already, sizes of the pieces written in one turn]
    [QUEUED_LIMIT, [64 * 1024]],
    [QUEUED_LIMIT, [128 * 1024]],
    [QUEUED_LIMIT, [256 * 1024]],
    [QUEUED_LIMIT, [100 * 1024, 156 * 1024]],
    [0, [2 * QUEUED_LIMIT]],
  ];
  for (const [queued, pieces] of cases) {
    const what = `${queued} queued, pieces ${pieces.join(' + ')}`;
    const socket = new Socket(queued);
    const { relay, res } = relayOn(socket);
    const body = Buffer.alloc(pieces.reduce((a, b) => a + b, 0));
    for (let i = 0; i < body.length; i++) body[i] = i % 251;
    let at = 0;
    let more = true;
    for (const size of pieces) {
      more = relay.write(body.subarray(at, at + size));
      at += size;
    }
    assert.equal(more, false, what);
    let drained = false;
    relay.once('drain', () => { drained = true; });
    await turn();
    socket.drain();
    await turn();
    assert.ok(drained, what);
    relay.end();
    assert.ok(res.ended, what);
    assert.ok(Buffer.concat(socket.written).equals(body), what);
  }
});
