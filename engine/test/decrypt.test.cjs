'use strict';
// The decrypting tunnel on its own: the origin is reached (and verified)
// before the client's handshake ends; an origin that cannot be reached or
// whose certificate fails fails the client's connection, with no answer
// inside a session with the engine's leaf; only a certificate-rejecting
// alert or an at-once close after the handshake is reported as a possible
// refusal, never garbage, hang-ups or broken hellos.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const tls = require('node:tls');
const { Decryptor, describeTlsError } = require('../decrypt.cjs');
const { LeafIssuer } = require('../leafissuer.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { freePort, withTimeout, WAIT_MS } = require('./support.cjs');

async function listen(t, server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    if (server.closeAllConnections) server.closeAllConnections();
    server.close();
  });
  return server.address().port;
}

async function rig(t, { now } = {}) {
  const engineCa = makeAuthority(t, { name: 'Engine Test CA' });
  const originCa = makeAuthority(t, { name: 'Origin Test CA' });
  const hits = [];
  const handshakes = [];
  const origin = (cert) => {
    const server = https.createServer(cert, (req, res) => {
      hits.push(req.url);
      res.end(`origin ${req.url}`);
    });
    server.on('secureConnection', () => handshakes.push(server));
    return listen(t, server);
  };
  const ports = {
    good: await origin(makeServerCert(originCa, ['localhost', '127.0.0.1'])),
    expired: await origin(makeServerCert(originCa, ['localhost'], { expired: true })),
    otherHost: await origin(makeServerCert(originCa, ['elsewhere.test'])),
    stranger: await origin(makeServerCert(makeAuthority(t, { name: 'Unknown CA' }), ['localhost'])),
    nothing: await freePort(),
  };

  const events = [];
  const inner = http.createServer((req, res) => {
    const tunnel = req.socket.ovelixTunnel;
    const up = d.upstream(tunnel, { method: req.method, path: req.url, headers: { host: tunnel.host } });
    up.on('response', (r) => {
      res.writeHead(r.statusCode, { 'content-type': r.headers['content-type'] || 'text/plain' });
      r.pipe(res);
    });
    up.on('error', () => req.socket.destroy());
    up.end();
  });
  const d = new Decryptor({
    issuer: new LeafIssuer({ caCertPem: engineCa.certPem, caKeyPem: engineCa.keyPem }),
    server: inner,
    trustAnchors: [originCa.certPem],
    now,
    onUnreachable: (tunnel, client, err) => events.push(['unreachable', describeTlsError(err)]),
    onRefused: (tunnel, client, alert) => events.push(['refused', alert]),
    onSilentClose: () => events.push(['silent']),
    onAsked: () => events.push(['asked']),
  });
  t.after(() => d.close());
  // A CONNECT front: the tunnel goes to localhost at the port asked for.
  const front = net.createServer((client) => {
    let head = '';
    const onData = (c) => {
      head += c.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onData);
      const [, host, port] = /^CONNECT ([^ ]*):(\d+) /.exec(head);
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      d.intercept(client, Buffer.from(head.slice(end + 4), 'latin1'), { host, port: Number(port), shown: host });
    };
    client.on('data', onData);
    client.on('error', () => {});
  });
  const frontPort = await listen(t, front);
  // Opens a tunnel to the origin at `port`; resolves with a socket past the reply.
  const open = (port, host = 'localhost') => new Promise((resolve) => {
    const s = net.connect(frontPort, '127.0.0.1', () => s.write(`CONNECT ${host}:${port} HTTP/1.1\r\n\r\n`));
    s.on('error', () => {});
    let got = '';
    const onData = (c) => {
      got += c;
      if (!got.includes('\r\n\r\n')) return;
      s.off('data', onData);
      resolve(s);
    };
    s.on('data', onData);
  });
  // A TLS client trusting `ca`; what it got: the page, or its failure and
  // every byte it read (none of it may be an HTTP answer).
  const get = (port, ca) => withTimeout(new Promise((resolve) => {
    open(port).then((raw) => {
      let secured = false;
      const c = tls.connect({ socket: raw, servername: 'localhost', ca }, () => {
        secured = true;
        c.write('GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
      });
      const chunks = [];
      c.on('data', (x) => chunks.push(x));
      c.on('end', () => resolve({ ok: secured, text: Buffer.concat(chunks).toString() }));
      c.on('error', (err) => resolve({ ok: false, code: err.code, text: Buffer.concat(chunks).toString() }));
      c.on('close', () => resolve({ ok: false, code: 'closed', text: Buffer.concat(chunks).toString() }));
    });
  }), WAIT_MS, 'a request');
  const settle = () => new Promise((r) => setTimeout(r, 100));
  return { d, ports, engineCa, originCa, get, open, events, hits, handshakes, frontPort, settle };
}

test('the origin is reached and verified before the handshake; a failing origin fails the connection', async (t) => {
  const { ports, engineCa, get, events, hits, handshakes, settle } = await rig(t);
  const ok = await get(ports.good, engineCa.certPem);
  assert.ok(ok.ok);
  assert.match(ok.text, /^HTTP\/1\.1 200 [\s\S]*origin \/page/);
  await settle();
  assert.deepEqual(events, [['asked']]);
  // The connection made before the handshake served the request.
  assert.equal(handshakes.length, 1);

  const failing = [
    ['nothing listening', ports.nothing, /^The site could not be reached: connect ECONNREFUSED/],
    ['expired', ports.expired, /^The site's certificate was refused: its certificate has expired\.$/],
    ['another host', ports.otherHost, /^The site's certificate was refused: its certificate is for another host\.$/],
    ['unknown authority', ports.stranger, /^The site's certificate was refused: its certificate was issued by an unknown authority\.$/],
  ];
  for (const [what, port, why] of failing) {
    events.length = 0;
    const r = await get(port, engineCa.certPem);
    // The client's handshake never ended: no HTTP answer came, and no leaf
    // was passed off as the site's.
    assert.equal(r.ok, false, what);
    assert.equal(r.text, '', what);
    await settle();
    assert.equal(events.length, 1, what);
    assert.equal(events[0][0], 'unreachable', what);
    assert.match(events[0][1], why, what);
  }
  assert.deepEqual(hits, ['/page']);
});

test('only a certificate-rejecting alert or an at-once close after the handshake may count as a refusal', async (t) => {
  let now = 0;
  const { ports, engineCa, originCa, get, open, events, frontPort, settle } = await rig(t, { now: () => now });
  // Garbage, a hang-up in the handshake, a malformed hello and a broken
  // record say nothing about the leaf.
  const hello = await new Promise((resolve) => {
    const probe = net.createServer((s) => s.once('data', (c) => {
      resolve(c);
      s.destroy();
    }));
    probe.listen(0, '127.0.0.1', () => {
      const c = tls.connect({ port: probe.address().port, host: '127.0.0.1', servername: 'localhost' });
      c.on('error', () => probe.close());
    });
  });
  const broken = Buffer.from(hello);
  broken.writeUInt16BE(0x0303, 9); // a hello that lies about its own length
  broken[6] = 0xff;
  const quiet = [
    ['garbage', (s) => s.end('SSH-2.0-client\r\n')],
    ['a hang-up before the handshake ends', (s) => s.end(hello.subarray(0, 40))],
    ['a malformed hello', (s) => s.end(broken)],
    ['a broken record after the hello', (s) => {
      s.write(hello);
      s.once('data', () => s.end(Buffer.from([0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5])));
    }],
  ];
  for (const [what, act] of quiet) {
    events.length = 0;
    const s = await open(ports.good);
    act(s);
    await withTimeout(new Promise((r) => s.once('close', r)), 3000, what);
    await settle();
    assert.deepEqual(events, [], what);
  }

  // An alert that rejects the certificate: openssl's client, which does
  // not know the engine's authority, sends unknown_ca.
  events.length = 0;
  await withTimeout(new Promise((resolve) => {
    const c = execFile('openssl', ['s_client', '-proxy', `127.0.0.1:${frontPort}`, '-connect', `localhost:${ports.good}`,
      '-servername', 'localhost', '-verify_return_error', '-CAfile', originCa.certPath], () => resolve());
    c.stdin.end();
  }), WAIT_MS, 'openssl');
  await settle();
  assert.deepEqual(events, [['refused', 'unknown_ca']]);

  // A client that finishes the handshake and hangs up at once may have
  // refused the leaf after it; one that stays a while, or asks, did not.
  const handshake = async () => {
    const secure = tls.connect({ socket: await open(ports.good), servername: 'localhost', rejectUnauthorized: false });
    await withTimeout(new Promise((r) => secure.once('secureConnect', r)), WAIT_MS, 'a handshake');
    // The engine's side of the handshake ends with the client's last flight.
    await settle();
    return secure;
  };
  for (const [what, wait, expected] of [['at once', 0, [['silent']]], ['after two seconds', 2001, []]]) {
    events.length = 0;
    const secure = await handshake();
    now += wait;
    secure.end();
    await withTimeout(new Promise((r) => secure.once('close', r)), 3000, what);
    await settle();
    assert.deepEqual(events, expected, what);
  }
  events.length = 0;
  assert.ok((await get(ports.good, engineCa.certPem)).ok);
  await settle();
  assert.deepEqual(events, [['asked']]);
});

test('a leaf not issued yet is waited for: at the hello for a name, before it for an address', async (t) => {
  const { d, ports, engineCa, open, events, settle } = await rig(t);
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
    }), WAIT_MS, `a request to ${host}`);
    assert.match(text, /origin \/first/, host);
    assert.ok(d.issuer.cached(host), host);
  }
  await settle();
  assert.deepEqual(events, [['asked'], ['asked']]);
});
