'use strict';
// The engine with a DNS-over-HTTPS service configured: the connections it
// makes for clients are resolved there, and the state reports it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startEngine, serve, request, connectTunnel } = require('./support.cjs');
const { dohServer } = require('./dohserver.cjs');

async function engineWithDns(t, records, opts = {}) {
  const doh = await dohServer(t, records, opts);
  // The test's DNS server is trusted the way a real one is trusted through
  // the system store.
  const engine = await startEngine(t, { env: { NODE_EXTRA_CA_CERTS: doh.caPath } });
  const dns = { url: `https://dns.test:${doh.port}/dns-query`, bootstrap: ['127.0.0.1'] };
  return { doh, engine, dns };
}

test('requests reach hosts that only the DNS service knows, and the counters say so', async (t) => {
  const origin = await serve(t, { '/page': [200, 'hello'] });
  const { doh, engine, dns } = await engineWithDns(t, { 'web.test': { A: [['127.0.0.1', 300]] } });
  await engine.configure({ enabled: true, lists: [], userRules: '||ads.test^', dns, blockUndecrypted: true });

  const reply = await request(engine.proxyPort, 'GET', `http://web.test:${origin.port}/page`, undefined, { 'user-agent': 'test' });
  assert.equal(reply.status, 200);
  assert.equal(reply.body, 'hello');
  assert.equal(origin.hits.length, 1);
  assert.ok(doh.asked.some((q) => q.startsWith('web.test A')));

  // A name the lists block is never asked of the service.
  const blocked = await connectTunnel(engine.proxyPort, 'ads.test:443', 'User-Agent: test\r\n');
  blocked.sock.destroy();
  const state = await engine.json('GET', '/state');
  assert.equal(state.dns.encrypted, true);
  assert.ok(state.dns.queries >= 1);
  assert.equal(state.dns.blocked, 1);
  assert.equal(state.stats.dns, 1);
  assert.ok(!doh.asked.some((q) => q.startsWith('ads.test')));
});

test('a DNS service that fails hands the name to the system DNS: the request goes through, counted and logged', async (t) => {
  const origin = await serve(t, { '/page': [200, 'hello'] });
  const { engine, dns, doh } = await engineWithDns(t, {}, { status: 503 });
  await engine.configure({ enabled: true, lists: [], dns });
  // "localhost" is known to the system only.
  const reply = await request(engine.proxyPort, 'GET', `http://localhost:${origin.port}/page`, undefined, { 'user-agent': 'test' });
  assert.equal(reply.status, 200);
  assert.equal(reply.body, 'hello');
  assert.ok(doh.asked.some((q) => q.startsWith('localhost A')));
  const state = await engine.json('GET', '/state');
  assert.equal(state.dns.failures, 1);
  const entries = await engine.logEntries(2);
  const failure = entries.find((e) => e.action === 'error');
  assert.equal(failure.url, `https://dns.test:${doh.port}/dns-query`);
  assert.equal(failure.error, `The DNS service dns.test:${doh.port} could not answer for localhost: it answered HTTP 503; the system's DNS was asked instead.`);
  assert.ok(entries.some((e) => e.action === 'allowed' && e.url === `http://localhost:${origin.port}/page`));
});

test('without a DNS service the system resolver is used and the state says unencrypted', async (t) => {
  const origin = await serve(t, { '/page': [200, 'hello'] });
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, lists: [] });
  const reply = await request(engine.proxyPort, 'GET', `http://localhost:${origin.port}/page`, undefined, { 'user-agent': 'test' });
  assert.equal(reply.status, 200);
  assert.deepEqual((await engine.json('GET', '/state')).dns, { encrypted: false, queries: 0, blocked: 0, failures: 0 });
});
