'use strict';
// Undecrypted tunnels carried by the addon's relay: what reaches each end, how each
// end is passed on, and that the engine's tunnels do go this way.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const { peerAddon, connectTunnel, readToEnd, tempDir, freePort, withTimeout, WAIT_MS } = require('./support.cjs');

// The module reads the addon's place once, when first used.
if (!process.env.OVELIX_PEER_ADDON && peerAddon()) process.env.OVELIX_PEER_ADDON = peerAddon();
const { spliceTunnel } = require('../tunnelsplice.cjs');
const { Engine, launch } = require('../engine.cjs');

const skip = peerAddon() ? false : 'the native addon is not built';

// Two connected pairs on 127.0.0.1: [near, nearInside] and [farInside, far].
// The test holds near and far; the insides are what a tunnel carries.
async function pairs(t) {
  const inside = [];
  const server = net.createServer({ allowHalfOpen: true, pauseOnConnect: false }, (s) => inside.push(s));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const connect = async () => {
    const before = inside.length;
    const s = net.connect({ port: server.address().port, host: '127.0.0.1', allowHalfOpen: true });
    await new Promise((r) => s.once('connect', r));
    while (inside.length === before) await new Promise((r) => setImmediate(r));
    return [s, inside[before]];
  };
  const [near, nearInside] = await connect();
  const [far, farInside] = await connect();
  for (const s of [near, nearInside, far, farInside]) s.on('error', () => {});
  t.after(() => [near, nearInside, far, farInside].forEach((s) => s.destroy()));
  return { near, nearInside, far, farInside };
}

// Resolves once the socket has at least `n` bytes waiting unread in Node.
async function readAhead(socket, n) {
  socket.pause();
  const deadline = Date.now() + 5000;
  while (socket.readableLength < n) {
    if (Date.now() > deadline) throw new Error('nothing was read ahead');
    socket.read(0);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const closed = (s) => withTimeout(new Promise((r) => (s.destroyed && s.closed ? r() : s.once('close', r))), WAIT_MS, 'a close');

test('a spliced tunnel keeps the bytes read ahead, its order and each half-close', { skip }, async (t) => {
  const { near, nearInside, far, farInside } = await pairs(t);
  // Bytes each inside socket had already read, and bytes to send first.
  near.write('early from near;');
  far.write('early from far;');
  await readAhead(nearInside, 16);
  await readAhead(farInside, 15);
  assert.equal(spliceTunnel(nearInside, farInside, Buffer.from('[to far]'), Buffer.from('[to near]')), true);

  const big = crypto.randomBytes(4 * 1024 * 1024 + 3);
  const atFar = readToEnd(far);
  near.end(big);
  const fromNear = await atFar;
  assert.ok(fromNear.equals(Buffer.concat([Buffer.from('[to far]early from near;'), big])), 'near to far, in order');
  // Near has half-closed; far can still answer before closing its side.
  const atNear = readToEnd(near);
  far.end('answer after the half-close');
  assert.equal((await atNear).toString(), '[to near]early from far;answer after the half-close');
  // Both ends passed on: the tunnel lets both inside sockets go.
  await closed(nearInside);
  await closed(farInside);
});

test('a reset on either side of a spliced tunnel resets the other', { skip }, async (t) => {
  for (const side of ['near', 'far']) {
    const p = await pairs(t);
    assert.equal(spliceTunnel(p.nearInside, p.farInside, null, null), true);
    const [resetting, other] = side === 'near' ? [p.near, p.far] : [p.far, p.near];
    // Some bytes first, so the tunnel is surely carrying.
    const seen = new Promise((r) => other.once('data', r));
    resetting.write('x');
    await seen;
    const failed = new Promise((resolve) => {
      other.once('error', (err) => resolve(err.code));
      other.once('end', () => resolve('a clean end'));
    });
    resetting.resetAndDestroy();
    assert.equal(await withTimeout(failed, 5000, `the ${side} reset`), 'ECONNRESET', side);
    await closed(p.nearInside);
    await closed(p.farInside);
  }
});

test('a socket with writes still queued, or no plain descriptor, is left to the caller', { skip }, async (t) => {
  const p = await pairs(t);
  const { Duplex } = require('node:stream');
  assert.equal(spliceTunnel(new Duplex({ read() {}, write(c, e, d) { d(); } }), p.farInside, null, null), false);
  p.nearInside.cork();
  p.nearInside.write('queued');
  assert.equal(spliceTunnel(p.nearInside, p.farInside, null, null), false);
  p.nearInside.uncork();
  // Nothing was taken: the sockets work as before.
  const got = new Promise((r) => p.near.once('data', r));
  assert.equal(String(await got), 'queued');
});

test("the engine's undecrypted tunnels are carried by the addon's relay, bytes behind the CONNECT first", { skip }, async (t) => {
  const origin = net.createServer({ allowHalfOpen: true }, (s) => {
    s.write('greeting;');
    s.on('data', (c) => s.write(c));
    s.on('end', () => s.end('<bye>'));
    s.on('error', () => {});
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  t.after(() => origin.close());
  const engine = new Engine({ dataDir: tempDir(t), token: 'x'.repeat(64), proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const accepted = [];
  engine.proxyServer.on('connection', (s) => accepted.push(s));

  const authority = `127.0.0.1:${origin.address().port}`;
  const sock = net.connect(engine.proxyPort, '127.0.0.1');
  // The first bytes come in the same write as the CONNECT.
  sock.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\nX-Ovelix-App-Path: /usr/bin/test\r\n\r\nahead;`);
  const payload = crypto.randomBytes(2 * 1024 * 1024);
  const answered = new Promise((r) => sock.once('readable', r));
  const reading = readToEnd(sock);
  await answered;
  sock.end(payload);
  const got = await reading;
  const head = 'HTTP/1.1 200 Connection Established\r\n\r\n';
  assert.equal(got.subarray(0, head.length).toString(), head);
  const body = got.subarray(head.length);
  assert.equal(body.subarray(0, 15).toString(), 'greeting;ahead;');
  assert.ok(body.subarray(15, 15 + payload.length).equals(payload), 'the echo, in order');
  assert.equal(body.subarray(15 + payload.length).toString(), '<bye>');
  // The engine's own socket read the CONNECT and hardly more: the payload
  // went through the relay.
  assert.equal(accepted.length, 1);
  assert.ok(accepted[0].bytesRead < 64 * 1024, `the engine read ${accepted[0].bytesRead} bytes itself`);
});
