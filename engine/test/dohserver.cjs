'use strict';
// A DNS-over-HTTPS server of the test's own on 127.0.0.1, named "dns.test" in
// its certificate, answering from a table.

const https = require('node:https');
const dnsPacket = require('dns-packet');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');

// records: { "name": { A: [[address, ttl]], AAAA: [...] } }; a missing name is NXDOMAIN.
// `stall` never answers, `status` answers with that HTTP status, `garbage`
// with bytes that are no DNS message.
async function dohServer(t, records, { stall = false, status = 200, garbage = false } = {}) {
  const ca = makeAuthority(t, { keyType: 'ec', name: 'Test DNS CA' });
  const { cert, key } = makeServerCert(ca, ['dns.test', '127.0.0.1']);
  const asked = [];
  const server = https.createServer({ key, cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.url !== '/dns-query' || req.headers['content-type'] !== 'application/dns-message') {
        res.writeHead(415).end();
        return;
      }
      const q = dnsPacket.decode(Buffer.concat(chunks));
      const { name, type } = q.questions[0];
      asked.push(`${name} ${type} via ${req.headers.host}`);
      if (stall) return; // never answers
      if (status !== 200 || garbage) {
        res.writeHead(status, { 'content-type': 'application/dns-message' }).end(Buffer.from('not a DNS message'));
        return;
      }
      const entry = records[name];
      const answers = ((entry && entry[type]) || []).map(([data, ttl]) => ({ type, name, ttl, class: 'IN', data }));
      const reply = dnsPacket.encode({
        type: 'response', id: q.id, flags: dnsPacket.RECURSION_DESIRED | dnsPacket.RECURSION_AVAILABLE,
        rcode: entry ? 'NOERROR' : 'NXDOMAIN', questions: q.questions, answers,
      });
      res.writeHead(200, { 'content-type': 'application/dns-message' }).end(reply);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => { server.closeAllConnections(); server.close(); });
  return { port: server.address().port, asked, ca: ca.certPem, caPath: ca.certPath };
}

module.exports = { dohServer };
