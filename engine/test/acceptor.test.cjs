'use strict';
// Proxy helpers share the primary's listening socket. Each polling process is
// woken for every new connection unless it accepts through the addon's
// exclusive acceptor, with which the kernel wakes one helper alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const { fork } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { peerAddon, tempDir, withTimeout, WAIT_MS } = require('./support.cjs');

const HELPERS = 3;
const CONNECTIONS = 60;

function nextMessage(child, type) {
  return withTimeout(new Promise((resolve) => {
    const on = (msg) => {
      if (msg && msg.t === type) {
        child.off('message', on);
        resolve(msg);
      }
    };
    child.on('message', on);
  }), WAIT_MS, `a helper's ${type}`);
}

function get(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      const client = `${res.socket.localAddress}:${res.socket.localPort}`;
      res.on('data', (c) => { body += c; });
      res.on('end', () => {
        const [pid, ends] = body.split(' ');
        resolve({ pid: Number(pid), ends, client });
      });
    });
    req.on('error', reject);
  });
}

const modes = [
  ['through the exclusive acceptor', () => peerAddon(), true],
  ['without the addon (each helper polls the socket)', (t) => path.join(tempDir(t), 'absent.node'), false],
];

for (const [name, addonFor, exclusive] of modes) {
  test(`helpers sharing a listening socket ${name}: every connection is served once, by one of them`, async (t) => {
    const addon = addonFor(t);
    if (!addon) return t.skip('the native addon is not built');
    const listener = net.createServer();
    await new Promise((r) => listener.listen(0, '127.0.0.1', r));
    const { port } = listener.address();
    const helpers = [];
    t.after(() => {
      for (const h of helpers) h.kill();
      listener.close();
    });
    for (let i = 0; i < HELPERS; i++) {
      const child = fork(path.join(__dirname, 'sharedserver.cjs'), [], {
        env: { ...process.env, OVELIX_PEER_ADDON: addon },
        stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
      });
      helpers.push(child);
      const serving = nextMessage(child, 'serving');
      child.send({ t: 'listen' }, listener);
      assert.equal((await serving).exclusive, exclusive);
    }
    // As the primary does once its helpers serve: only their copies remain.
    net.Server.prototype.close.call(listener);

    const pids = new Set(helpers.map((h) => h.pid));
    for (let i = 0; i < CONNECTIONS; i++) {
      const got = await get(port);
      assert.ok(pids.has(got.pid), 'answered by one of the helpers');
      // The acceptor hands over both ends, so the peer lookup asks the
      // kernel for neither.
      assert.equal(got.ends, exclusive ? `${got.client}>127.0.0.1:${port}` : '-');
      // Every helper is back waiting before the next connection comes.
      await new Promise((r) => setTimeout(r, 3));
    }
    if (!exclusive) return;
    let wakeups = 0;
    for (const h of helpers) {
      const counted = nextMessage(h, 'count');
      h.send({ t: 'count' });
      wakeups += (await counted).wakeups;
    }
    // Polling the socket in every helper wakes all three for each connection.
    assert.ok(wakeups >= CONNECTIONS && wakeups <= CONNECTIONS * 1.3, `${wakeups} wake-ups for ${CONNECTIONS} connections`);
  });
}
