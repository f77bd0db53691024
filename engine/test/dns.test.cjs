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

test('requests reach hosts that only the DNS service knows; a block is counted once, where it belongs', async (t) => {
  const origin = await serve(t, { '/page': [200, 'hello'], '/threats.txt': [200, '||malware.test^'] });
  const { doh, engine, dns } = await engineWithDns(t, {
    'web.test': { A: [['127.0.0.1', 300]] },
    // What a blocking DNS service answers for a name it blocks.
    'sinkholed.test': { A: [['0.0.0.0', 300]], AAAA: [['::', 300]] },
  });
  await engine.configure({
    enabled: true, userRules: '', dns, blockUndecrypted: true,
    lists: [{ id: 'threats', url: origin.url('/threats.txt'), category: 'security' }],
  });

  const reply = await request(engine.proxyPort, 'GET', `http://web.test:${origin.port}/page`, undefined, { 'user-agent': 'test' });
  assert.equal(reply.status, 200);
  assert.equal(reply.body, 'hello');
  assert.equal(origin.hits.filter((h) => h.url === '/page').length, 1);
  assert.ok(doh.asked.some((q) => q.startsWith('web.test A')));

  // A name the lists block is never asked of the service: a block by its
  // list, not one by the DNS service.
  const blocked = await connectTunnel(engine.proxyPort, 'malware.test:443', 'User-Agent: test\r\n');
  blocked.sock.destroy();
  assert.match(blocked.head, /^HTTP\/1\.1 403 /);
  assert.ok(!doh.asked.some((q) => q.startsWith('malware.test')));
  const counts = ({ stats, dns: d }) => ({ blocked: stats.blocked, security: stats.security, dns: stats.dns, service: d.blocked });
  assert.deepEqual(counts(await engine.json('GET', '/state')), { blocked: 1, security: 1, dns: 0, service: 0 });

  // A name the service blocks is never connected to (0.0.0.0 is this
  // machine): the DNS service's block.
  const refused = await request(engine.proxyPort, 'GET', `http://sinkholed.test:${origin.port}/page`, undefined, { 'user-agent': 'test' });
  assert.equal(refused.status, 502);
  assert.match(refused.body, /sinkholed\.test is blocked by the DNS service/);
  assert.equal(origin.hits.filter((h) => h.url === '/page').length, 1, 'nothing reached this machine for the blocked name');

  const state = await engine.json('GET', '/state');
  assert.equal(state.dns.encrypted, true);
  assert.ok(state.dns.queries >= 2);
  assert.deepEqual(counts(state), { blocked: 1, security: 1, dns: 1, service: 1 });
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
