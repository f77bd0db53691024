'use strict';
// The decrypting tunnel on its own: a client that trusts the engine's
// authority reads a verified origin through it; a client that refuses the
// leaf puts the host on the pass-through list; an origin whose certificate
// fails is refused with the reason; a client that speaks no TLS is relayed.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const tls = require('node:tls');
const { Decryptor, describeTlsError } = require('../decrypt.cjs');
const { LeafIssuer } = require('../leafissuer.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { withTimeout } = require('./support.cjs');

async function listen(t, server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    if (server.closeAllConnections) server.closeAllConnections();
    server.close();
  });
  return server.address().port;
}

async function rig(t) {
  const engineCa = makeAuthority(t, { name: 'Engine Test CA' });
  const originCa = makeAuthority(t, { name: 'Origin Test CA' });
  const good = makeServerCert(originCa, ['localhost', '127.0.0.1']);
  const expired = makeServerCert(originCa, ['localhost'], { expired: true });
  const stranger = makeServerCert(makeAuthority(t, { name: 'Unknown CA' }), ['localhost']);
  const origin = (cert) => listen(t, https.createServer(cert, (req, res) => res.end(`origin ${req.url}`)));
  const ports = { good: await origin(good), expired: await origin(expired), stranger: await origin(stranger) };

  const errors = [];
  const inner = http.createServer((req, res) => {
    const tunnel = req.socket.ovelixTunnel;
    const up = d.upstream(tunnel, { method: req.method, path: req.url, headers: { host: tunnel.host } });
    up.on('response', (r) => {
      res.writeHead(r.statusCode, { 'content-type': r.headers['content-type'] || 'text/plain' });
      r.pipe(res);
    });
    up.on('error', (err) => {
      errors.push(describeTlsError(err));
      res.writeHead(502);
      res.end(describeTlsError(err));
    });
    up.end();
  });
  const d = new Decryptor({
    issuer: new LeafIssuer({ caCertPem: engineCa.certPem, caKeyPem: engineCa.keyPem }),
    server: inner,
    trustAnchors: [originCa.certPem],
  });
  t.after(() => d.close());
  const front = net.createServer((client) => {
    client.once('data', (line) => {
      const [port, host = 'localhost'] = line.toString().trim().split(' ');
      client.write('ok\n');
      d.intercept(client, null, { host, port: Number(port) });
    });
    client.on('error', () => {});
  });
  const frontPort = await listen(t, front);
  // Opens a "tunnel" to the origin at `port`; resolves with a socket past the greeting.
  const open = (port, host) => new Promise((resolve) => {
    const s = net.connect(frontPort, '127.0.0.1', () => s.write(host ? `${port} ${host}\n` : `${port}\n`));
    s.once('data', () => resolve(s));
  });
  const get = (port, ca) => withTimeout(new Promise((resolve) => {
    open(port).then((raw) => {
      const c = tls.connect({ socket: raw, servername: 'localhost', ca }, () => {
        c.write('GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
      });
      const chunks = [];
      c.on('data', (x) => chunks.push(x));
      c.on('end', () => resolve({ ok: true, text: Buffer.concat(chunks).toString() }));
      c.on('error', (err) => resolve({ ok: false, code: err.code }));
    });
  }), 5000, 'a request');
  return { d, ports, engineCa, get, open, errors };
}

test('decrypted tunnels: verified origins, refused leaves, refused origins and non-TLS clients', async (t) => {
  const { d, ports, engineCa, get, open, errors } = await rig(t);

  const ok = await get(ports.good, engineCa.certPem);
  assert.ok(ok.ok);
  assert.match(ok.text, /^HTTP\/1\.1 200 [\s\S]*origin \/page/);
  assert.deepEqual(d.passthroughHosts(), []);

  for (const [port, reason] of [[ports.expired, /certificate has expired/], [ports.stranger, /unknown authority/]]) {
    const r = await get(port, engineCa.certPem);
    assert.match(r.text, /^HTTP\/1\.1 502 /);
    assert.match(errors.pop(), reason);
  }

  // A client with its own trust store refuses the leaf; a client that
  // speaks no TLS cannot be decrypted either.
  const refusals = [
    ['own trust store', async () => assert.equal((await get(ports.good, undefined)).ok, false)],
    ['no TLS', async () => (await open(ports.good)).end('SSH-2.0-client\r\n')],
  ];
  for (const [what, refuse] of refusals) {
    d.passthrough.clear();
    await refuse();
    await withTimeout((async () => {
      while (!d.isPassthrough('localhost')) await new Promise((r) => setTimeout(r, 10));
    })(), 2000, what);
    assert.deepEqual(d.passthroughHosts(), ['localhost'], what);
  }
  // A tunnel left without a word, or a hello cut short, tells nothing.
  d.passthrough.clear();
  (await open(ports.good)).end();
  const cut = await open(ports.good);
  cut.end(Buffer.from([0x16, 0x03, 0x01]));
  await new Promise((x) => setTimeout(x, 300));
  assert.deepEqual(d.passthroughHosts(), []);
});

test('the pass-through list forgets a host after its time', async (t) => {
  let now = 0;
  const d = new Decryptor({ issuer: null, server: http.createServer(), now: () => now });
  t.after(() => d.close());
  d.refused('a.example');
  d.refused('b.example');
  assert.deepEqual(d.passthroughHosts(), ['a.example', 'b.example']);
  now += 60 * 60 * 1000 + 1;
  assert.deepEqual(d.passthroughHosts(), []);
});

test('a leaf not issued yet is waited for: at the hello for a name, before it for an address', async (t) => {
  const { d, ports, engineCa, open } = await rig(t);
  for (const host of ['localhost', '127.0.0.1']) {
    assert.equal(d.issuer.cached(host), undefined, host);
    const raw = await open(ports.good, host);
    // The hello goes at once, while the leaf is still being signed.
    const text = await withTimeout(new Promise((resolve, reject) => {
      const c = tls.connect({ socket: raw, host, ...(net.isIP(host) ? {} : { servername: host }), ca: engineCa.certPem }, () => {
        c.write('GET /first HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
      });
      const chunks = [];
      c.on('data', (x) => chunks.push(x));
      c.on('end', () => resolve(Buffer.concat(chunks).toString()));
      c.on('error', reject);
    }), 5000, `a request to ${host}`);
    assert.match(text, /origin \/first/, host);
    assert.ok(d.issuer.cached(host), host);
  }
  assert.deepEqual(d.passthroughHosts(), []);
});
