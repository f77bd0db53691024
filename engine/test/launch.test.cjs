'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startEngine, freePort, withTimeout, WAIT_MS } = require('./support.cjs');

function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

test('ready event names an integer control port that answers, and the proxy port accepts', async (t) => {
  const engine = await startEngine(t);
  assert.equal(engine.event.event, 'ready');
  assert.ok(Number.isInteger(engine.event.controlPort) && engine.event.controlPort > 0);
  assert.notEqual(engine.event.controlPort, engine.proxyPort);
  assert.equal(engine.lines.length, 1, 'one event line');
  const state = await engine.json('GET', '/state');
  assert.equal(state.proxyPort, engine.proxyPort);
  assert.equal(await portIsFree(engine.proxyPort), false);
});

test('a proxy port in use gives a failed event with EADDRINUSE and the engine exits', async (t) => {
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  t.after(() => holder.close());
  const engine = await startEngine(t, { proxyPort: holder.address().port });
  assert.equal(engine.event.event, 'failed');
  assert.equal(engine.event.code, 'EADDRINUSE');
  assert.match(engine.event.error, new RegExp(`Port ${holder.address().port} is already in use`));
  const { code } = await withTimeout(engine.exited, WAIT_MS, 'exit');
  assert.notEqual(code, 0);
});

test('a proxy port outside 1-65535 gives a failed event with a sentence for the user', async (t) => {
  for (const port of ['0', '65536', 'abc', '']) {
    const engine = await startEngine(t, { proxyPort: port });
    assert.equal(engine.event.event, 'failed', `port "${port}"`);
    assert.equal(engine.event.code, 'EINVAL');
    assert.equal(typeof engine.event.error, 'string');
    assert.ok(engine.event.error.length > 10);
    await withTimeout(engine.exited, WAIT_MS, 'exit');
  }
});

test('the engine exits when its standard input ends and leaves the proxy port free', async (t) => {
  const engine = await startEngine(t);
  engine.child.stdin.end();
  const { code } = await withTimeout(engine.exited, WAIT_MS, 'exit after end of input');
  assert.equal(code, 0);
  assert.equal(await portIsFree(engine.proxyPort), true);
});

test('the engine exits promptly on SIGTERM, also with an open tunnel client', async (t) => {
  const engine = await startEngine(t);
  const idle = net.connect(engine.proxyPort, '127.0.0.1');
  idle.on('error', () => {});
  await new Promise((r) => idle.once('connect', r));
  engine.child.kill('SIGTERM');
  const { code } = await withTimeout(engine.exited, WAIT_MS, 'exit after SIGTERM');
  assert.equal(code, 0);
  idle.destroy();
  assert.equal(await portIsFree(engine.proxyPort), true);
});

test('the copy laid into the application bundle runs with its own node_modules', async (t) => {
  const path = require('node:path');
  const fs = require('node:fs');
  const contents = process.env.OVELIX_CONTENTS_DIR ||
    path.join(__dirname, '..', '..', 'build', 'OvelixHalvon.app', 'Contents');
  const node = path.join(contents, 'Helpers', 'node');
  const script = path.join(contents, 'Resources', 'engine.cjs');
  if (!fs.existsSync(script) || !fs.existsSync(node)) {
    t.skip('no built bundle');
    return;
  }
  const engine = await startEngine(t, { node, script });
  assert.equal(engine.event.event, 'ready');
  const state = await engine.configure({ enabled: true, lists: [], userRules: '||ads.example^' });
  assert.equal(state.filters.networkFilters, 1, 'the filtering library loads from the bundle');
  assert.equal(state.filters.error, undefined);
});
