'use strict';
// The DNS-over-HTTPS resolver against a local DoH server of the test's own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Resolver } = require('../doh.cjs');
const { dohServer } = require('./dohserver.cjs');


function resolverFor(t, server, opts = {}) {
  let now = 1_000_000;
  const r = new Resolver({ ca: server.ca, now: () => now, ...opts });
  r.configure({ url: `https://dns.test:${server.port}/dns-query`, bootstrap: ['127.0.0.1'] });
  t.after(() => r.configure(null));
  return { r, advance: (ms) => { now += ms; } };
}

test('names resolve through the server at its bootstrap address, and answers are cached for their TTL', async (t) => {
  const server = await dohServer(t, { 'example.test': { A: [['198.18.0.10', 60]], AAAA: [['2001:db8::10', 30]] } });
  const { r, advance } = resolverFor(t, server);

  const first = await r.resolve('Example.TEST.');
  assert.deepEqual(first, [{ address: '198.18.0.10', family: 4 }, { address: '2001:db8::10', family: 6 }]);
  // The server is reached by its bootstrap address but named by its host.
  assert.deepEqual(server.asked.sort(), [`example.test A via dns.test:${server.port}`, `example.test AAAA via dns.test:${server.port}`]);

  await r.resolve('example.test', 4);
  assert.equal(server.asked.length, 2, 'a cached answer is not asked again');

  advance(31_000); // the AAAA record's 30 s have passed, the A record's 60 s not
  await r.resolve('example.test');
  assert.equal(server.asked.length, 3);
  assert.match(server.asked[2], /AAAA/);

  assert.deepEqual(r.counters(), { encrypted: true, queries: 3, blocked: 0, failures: 0 });
});

test('a blocked name is never asked and counts as blocked', async (t) => {
  const server = await dohServer(t, { 'ads.test': { A: [['198.18.0.66', 60]] } });
  const { r } = resolverFor(t, server, { isBlocked: (h) => h === 'ads.test' });
  await assert.rejects(r.resolve('ads.test'), { code: 'EBLOCKED' });
  assert.deepEqual(server.asked, []);
  assert.deepEqual(r.counters(), { encrypted: true, queries: 0, blocked: 1, failures: 0 });
});

test('a name that does not exist fails as not found, and is not counted as a server failure', async (t) => {
  const server = await dohServer(t, {});
  const { r } = resolverFor(t, server);
  await assert.rejects(r.resolve('missing.test'), { code: 'ENOTFOUND' });
  await assert.rejects(r.resolve('missing.test'), { code: 'ENOTFOUND' });
  assert.equal(server.asked.length, 2, 'the negative answer is cached (one A, one AAAA question)');
  assert.equal(r.counters().failures, 0);
});

test('a DNS service that cannot answer hands the name to the system resolver, counts it and says why', async (t) => {
  const { freePort } = require('./support.cjs');
  const cases = [
    ['unreachable', {}, { port: await freePort() }, /connect ECONNREFUSED/],
    ['refusing', { status: 503 }, {}, /it answered HTTP 503/],
    ['untrusted', {}, { ca: null }, /its certificate was refused \(its certificate was issued by an unknown authority\)/],
    ['malformed', { garbage: true }, {}, /it sent an answer that cannot be read/],
    ['silent', { stall: true }, { timeoutMs: 200 }, /it did not answer within 0\.2 s/],
  ];
  for (const [what, serverOpts, resolverOpts, why] of cases) {
    const server = await dohServer(t, { 'web.test': { A: [['198.18.0.10', 60]] } }, serverOpts);
    const asked = [];
    const reports = [];
    const system = { resolve: async (host, family) => {
      asked.push([host, family]);
      return [{ address: '198.18.0.20', family: 4 }];
    } };
    const r = new Resolver({
      ca: resolverOpts.ca === null ? undefined : server.ca, timeoutMs: resolverOpts.timeoutMs, system,
      isBlocked: (h) => h === 'ads.test', onServiceFailure: (name, text, url) => reports.push([name, text, url]),
    });
    const port = resolverOpts.port || server.port;
    r.configure({ url: `https://dns.test:${port}/dns-query`, bootstrap: ['127.0.0.1'] });
    t.after(() => r.configure(null));
    assert.deepEqual(await r.resolve('web.test', 4), [{ address: '198.18.0.20', family: 4 }], what);
    assert.deepEqual(asked, [['web.test', 4]], what);
    assert.deepEqual(r.counters(), { encrypted: true, queries: 1, blocked: 0, failures: 1 }, what);
    assert.equal(reports.length, 1, what);
    const [name, text, url] = reports[0];
    assert.equal(name, 'web.test', what);
    assert.equal(url, `https://dns.test:${port}/dns-query`, what);
    assert.match(text, new RegExp(`^The DNS service dns\\.test:${port} could not answer for web\\.test: `), what);
    assert.match(text, why, what);
    assert.match(text, /; the system's DNS was asked instead\.$/, what);
    assert.doesNotMatch(text, /site/, what);
    // A blocked name still reaches no resolver at all.
    await assert.rejects(r.resolve('ads.test'), { code: 'EBLOCKED' }, what);
    assert.equal(asked.length, 1, what);
  }
});

test('lookup serves net.connect, and address literals never reach the server', async (t) => {
  const server = await dohServer(t, { 'web.test': { A: [['127.0.0.1', 60]] } });
  const { r } = resolverFor(t, server);
  const viaLookup = await new Promise((resolve, reject) => {
    r.lookup('web.test', { family: 4 }, (err, address, family) => (err ? reject(err) : resolve({ address, family })));
  });
  assert.deepEqual(viaLookup, { address: '127.0.0.1', family: 4 });
  assert.deepEqual(await r.resolve('198.18.0.1'), [{ address: '198.18.0.1', family: 4 }]);
  assert.deepEqual(await r.resolve('[::1]'), [{ address: '::1', family: 6 }]);
  assert.equal(server.asked.length, 1);
});

test('without a server, names go to the system resolver and the state says unencrypted', async () => {
  const r = new Resolver();
  r.configure({ url: 'http://plain.test/dns-query', bootstrap: [] }); // not https: ignored
  assert.equal(r.counters().encrypted, false);
  const list = await r.resolve('localhost', 4);
  assert.equal(list[0].address, '127.0.0.1');
});
