'use strict';
// The system resolver against a plain DNS server of the test's own (UDP on
// 127.0.0.1) that answers some names and stays silent for others.
const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const dnsPacket = require('dns-packet');
const { SystemResolver } = require('../sysdns.cjs');
const { tempDir } = require('./support.cjs');

// records: { name: [[address, ttl]] } (A only); other names get no answer.
async function plainDns(t, records) {
  const asked = [];
  const server = dgram.createSocket('udp4');
  server.on('message', (msg, peer) => {
    const q = dnsPacket.decode(msg);
    const { name, type } = q.questions[0];
    asked.push(`${name} ${type}`);
    if (!records[name]) return; // silent
    const answers = type === 'A' ? records[name].map(([data, ttl]) => ({ type, name, ttl, class: 'IN', data })) : [];
    server.send(dnsPacket.encode({
      type: 'response', id: q.id, flags: dnsPacket.RECURSION_DESIRED | dnsPacket.RECURSION_AVAILABLE,
      questions: q.questions, answers,
    }), peer.port, peer.address);
  });
  await new Promise((r) => server.bind(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { asked, server: `127.0.0.1:${server.address().port}` };
}

test('names held by a silent server do not delay another name, and answers are kept for their TTL', async (t) => {
  const dns = await plainDns(t, { 'fast.test': [['198.18.0.7', 60]] });
  const hosts = path.join(tempDir(t), 'hosts');
  fs.writeFileSync(hosts, '# local names\n198.18.0.8 listed.test listed\n::1 listed.test\n');
  let now = 1_000_000;
  const sys = new SystemResolver({ servers: [dns.server], hostsFile: hosts, resolvConf: null, timeoutMs: 500, now: () => now });
  t.after(() => sys.close());

  const held = ['a', 'b', 'c', 'd'].map((n) => {
    const p = sys.resolve(`silent-${n}.test`, 4);
    const state = { settled: false, error: null };
    p.then(() => { state.settled = true; }, (err) => { state.settled = true; state.error = err; });
    return { p, state };
  });
  assert.deepEqual(await sys.resolve('fast.test', 4), [{ address: '198.18.0.7', family: 4 }]);
  assert.ok(held.every((h) => !h.state.settled), 'the fifth name was answered while the four still wait');
  await Promise.allSettled(held.map((h) => h.p));
  for (const h of held) assert.match(h.state.error.message, /did not answer for silent-.\.test within 0\.5 s/);

  // The answer's TTL: asked again only once 60 s have passed.
  const askedFast = () => dns.asked.filter((q) => q === 'fast.test A').length;
  await sys.resolve('fast.test', 4);
  assert.equal(askedFast(), 1);
  now += 61_000;
  await sys.resolve('fast.test', 4);
  assert.equal(askedFast(), 2);

  // The hosts file answers first, IPv4 first.
  assert.deepEqual(await sys.resolve('listed.test'), [{ address: '198.18.0.8', family: 4 }, { address: '::1', family: 6 }]);
  assert.deepEqual(await sys.resolve('listed.test', 6), [{ address: '::1', family: 6 }]);
  assert.ok(!dns.asked.some((q) => q.startsWith('listed')));
});
