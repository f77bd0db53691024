'use strict';
// HTTPS through the engine against a local origin with its own test
// authority (given to the engine as an extra upstream trust anchor): what is
// decrypted and what is not, blocking and logging inside decrypted tunnels,
// clients that refuse the leaf, origins with bad certificates, element
// hiding in compressed pages, and the privacy options on the wire. The
// engine runs in-process so its TLS port can be the origin's random port.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const zlib = require('node:zlib');
const { Duplex } = require('node:stream');
const { Engine, launch } = require('../engine.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { tempDir, freePort, withTimeout, Answers, TOKEN, WAIT_MS } = require('./support.cjs');
const { BULK, BULK_CASES, bulkRoutes, cutRoutes, checkBulkAnswers, checkCut } = require('./bulkbodies.cjs');

const HOSTS = ['site.test', 'bank.test', 'ads.test', 'cdn.other.test', 'www.google.com', 'www.youtube.com'];
const PAGE = '<!doctype html><html><head><title>t</title></head><body><div class="ad-banner">ad</div></body></html>';

// An origin answering from `routes` (path -> (req, res) handler), recording
// every request it receives.
async function origin(t, cert, routes = {}) {
  const hits = [];
  const server = https.createServer(cert, (req, res) => {
    hits.push({ url: req.url, headers: req.headers });
    const route = routes[new URL(req.url, 'https://x').pathname];
    if (route) return route(req, res);
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end(`origin ${req.url}`);
  });
  server.on('upgrade', (req, socket) => {
    hits.push({ url: req.url, headers: req.headers });
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
    socket.on('data', (c) => socket.write(c));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { server, hits, port: server.address().port };
}

async function rig(t, config = {}, routes = {}) {
  const originCa = makeAuthority(t, { name: 'Origin Test CA' });
  const cert = makeServerCert(originCa, HOSTS);
  const site = await origin(t, cert, routes);
  const expired = await origin(t, makeServerCert(originCa, HOSTS, { expired: true }));
  const otherHost = await origin(t, makeServerCert(originCa, ['elsewhere.test']));
  const nothing = await freePort();
  const options = {
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(),
    tlsPorts: [site.port, expired.port, otherHost.port, nothing], trustAnchors: [originCa.certPem],
    upstreamHosts: Object.fromEntries(HOSTS.map((h) => [h, '127.0.0.1'])),
  };
  const engine = new Engine(options);
  const servers = await launch(engine);
  engine.testSockets = [];
  t.after(() => {
    for (const s of engine.testSockets) s.destroy();
    return servers.close();
  });
  await configure(engine, config);
  const engineCa = fs.readFileSync(engine.ca.path, 'utf8');
  const originFingerprint = new crypto.X509Certificate(cert.cert).fingerprint256;
  return {
    engine, servers, options, site, expired, otherHost, nothing, engineCa, originCa: originCa.certPem,
    originCaPath: originCa.certPath, originFingerprint,
  };
}

async function configure(engine, config) {
  engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '', ...config });
  await withTimeout((async () => {
    while (engine.updating) await new Promise((r) => setTimeout(r, 20));
  })(), WAIT_MS, 'rules');
}

// CONNECT host:port, then TLS trusting `ca`; resolves with the TLS socket
// and the certificate it was shown, or with the TLS error.
function tunnel(engine, host, port, { ca, app } = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const raw = net.connect(engine.proxyPort, '127.0.0.1');
    engine.testSockets.push(raw);
    raw.on('error', reject);
    raw.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n` +
      `${app ? `X-Ovelix-App-Path: ${app}\r\n` : ''}\r\n`);
    let head = Buffer.alloc(0);
    const onData = (c) => {
      head = Buffer.concat([head, c]);
      if (head.indexOf('\r\n\r\n') < 0) return;
      raw.removeListener('data', onData);
      const s = tls.connect({ socket: raw, servername: host, ca }, () => {
        resolve({ sock: s, fingerprint: s.getPeerX509Certificate().fingerprint256 });
      });
      s.on('error', (err) => {
        // A client that refuses the certificate hangs up.
        raw.destroy();
        resolve({ error: err });
      });
      raw.on('end', () => resolve({ closed: true }));
    };
    raw.on('data', onData);
  }), WAIT_MS, `a tunnel to ${host}`);
}

// One request over a fresh decrypted tunnel.
async function get(r, host, p, { headers = {}, port = r.site.port, app, method = 'GET' } = {}) {
  const tun = await tunnel(r.engine, host, port, { ca: [r.engineCa], app });
  if (!tun.sock) return { failed: tun.error ? tun.error.code : 'closed' };
  return withTimeout(new Promise((resolve) => {
    const req = https.request({
      createConnection: () => tun.sock, host, port, path: p, method, headers: { connection: 'close', ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw: Buffer.concat(chunks), fingerprint: tun.fingerprint }));
      res.on('error', () => resolve({ failed: 'reset' }));
    });
    req.on('error', (err) => resolve({ failed: err.code || 'reset' }));
    req.end();
  }), WAIT_MS, `GET ${host}${p}`);
}

function logged(engine, count) {
  return withTimeout((async () => {
    while (engine.log.length < count) await new Promise((r) => setTimeout(r, 10));
    return engine.log.slice();
  })(), WAIT_MS, `${count} log entries`);
}

test('inside a decrypted tunnel requests are filtered by full address, type and party, and logged as such', async (t) => {
  const r = await rig(t, { userRules: '/ads/*\n||cdn.other.test^$third-party' });
  const page = await get(r, 'site.test', '/index.html', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' }, app: '/usr/bin/browser' });
  assert.equal(page.status, 200);
  assert.notEqual(page.fingerprint, r.originFingerprint);
  const ad = await get(r, 'site.test', '/ads/banner.js', { headers: { 'sec-fetch-dest': 'script', referer: 'https://site.test/index.html' } });
  assert.equal(ad.status, 403);
  // Party from Sec-Fetch-Site when there is no referrer.
  const cross = await get(r, 'cdn.other.test', '/lib.css', { headers: { 'sec-fetch-site': 'cross-site', 'sec-fetch-dest': 'style' } });
  const same = await get(r, 'cdn.other.test', '/lib.css', { headers: { 'sec-fetch-site': 'same-origin', 'sec-fetch-dest': 'style' } });
  assert.equal(cross.status, 403);
  assert.equal(same.status, 200);
  assert.deepEqual(r.site.hits.map((h) => h.url), ['/index.html', '/lib.css']);
  const log = await logged(r.engine, 4);
  const port = r.site.port;
  assert.deepEqual(log.map((e) => [e.action, e.url, e.type, e.rule, e.list]), [
    ['allowed', `https://site.test:${port}/index.html`, 'main_frame', undefined, undefined],
    ['blocked', `https://site.test:${port}/ads/banner.js`, 'script', '/ads/*', 'user'],
    ['blocked', `https://cdn.other.test:${port}/lib.css`, 'stylesheet', '||cdn.other.test^$third-party', 'user'],
    ['allowed', `https://cdn.other.test:${port}/lib.css`, 'stylesheet', undefined, undefined],
  ]);
  assert.equal(log[0].app, '/usr/bin/browser');
  assert.equal(r.engine.state().stats.blocked, 2);
});

test('a client whose TLS hello comes right behind its CONNECT is decrypted too', async (t) => {
  const r = await rig(t);
  const raw = net.connect(r.engine.proxyPort, '127.0.0.1');
  r.engine.testSockets.push(raw);
  await new Promise((resolve) => raw.once('connect', resolve));
  // One write carries both, so the engine reads the hello with the request.
  const heads = [];
  const intercept = r.engine.decryptor.intercept.bind(r.engine.decryptor);
  r.engine.decryptor.intercept = (client, head, tunnel) => {
    heads.push(head ? head.length : 0);
    return intercept(client, head, tunnel);
  };
  // The client side reads past the proxy's reply itself, so the TLS layer
  // sees only the server's bytes.
  let replied = false;
  let pending = Buffer.alloc(0);
  const front = new Duplex({
    read() {},
    write(chunk, encoding, done) {
      raw.write(chunk, done);
    },
  });
  raw.on('data', (c) => {
    if (replied) return front.push(c);
    pending = Buffer.concat([pending, c]);
    const end = pending.indexOf('\r\n\r\n');
    if (end < 0) return undefined;
    replied = true;
    assert.match(pending.subarray(0, end).toString(), /^HTTP\/1\.1 200 /);
    if (end + 4 < pending.length) front.push(pending.subarray(end + 4));
    return undefined;
  });
  raw.on('end', () => front.push(null));
  // One write carries both, so the engine reads the hello with the request.
  raw.cork();
  raw.write(`CONNECT site.test:${r.site.port} HTTP/1.1\r\nHost: site.test\r\n\r\n`);
  const secure = tls.connect({ socket: front, servername: 'site.test', ca: [r.engineCa] });
  setImmediate(() => raw.uncork());
  const text = await withTimeout(new Promise((resolve, reject) => {
    secure.on('secureConnect', () => secure.write('GET /early HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n'));
    let got = '';
    secure.on('data', (c) => {
      got += c;
      if (got.includes('origin /early')) resolve(got);
    });
    secure.on('error', reject);
  }), WAIT_MS, 'the early hello');
  assert.match(text, /origin \/early/);
  assert.equal(heads.length, 1);
  assert.ok(heads[0] > 0, 'the hello came with the CONNECT');
});

test('excluded hosts, excluded apps, HTTPS filtering off and allowlisted sites keep the origin\'s own certificate', async (t) => {
  const r = await rig(t, { httpsExclusions: ['bank.test'], excludedApps: ['/usr/bin/excluded'], allowlist: ['ads.test'] });
  const trustBoth = [r.engineCa, r.originCa];
  const seen = async (host, app) => (await tunnel(r.engine, host, r.site.port, { ca: trustBoth, app })).fingerprint;
  assert.equal(await seen('bank.test'), r.originFingerprint);
  assert.equal(await seen('www.bank.test'.slice(4)), r.originFingerprint);
  assert.equal(await seen('site.test', '/usr/bin/excluded'), r.originFingerprint);
  assert.equal(await seen('ads.test'), r.originFingerprint);
  assert.notEqual(await seen('site.test', '/usr/bin/browser'), r.originFingerprint);
  await configure(r.engine, { httpsFiltering: false });
  assert.equal(await seen('site.test'), r.originFingerprint);
});

test('undecrypted tunnels are blocked by host name only while blockUndecrypted is on', async (t) => {
  const r = await rig(t, { httpsFiltering: false, userRules: '||ads.test^', blockUndecrypted: true });
  const trustBoth = [r.engineCa, r.originCa];
  const blocked = await tunnel(r.engine, 'ads.test', r.site.port, { ca: trustBoth });
  assert.ok(blocked.closed || blocked.error, JSON.stringify(blocked));
  await configure(r.engine, { httpsFiltering: false, userRules: '||ads.test^', blockUndecrypted: false });
  assert.equal((await tunnel(r.engine, 'ads.test', r.site.port, { ca: trustBoth })).fingerprint, r.originFingerprint);
});

// openssl's client through the engine's proxy, trusting `caPath`: it sends
// an unknown_ca alert for a certificate it cannot verify. Resolves with
// whether it verified the one it was shown. Its CONNECT goes through a
// relay that names its application, as the capture extension does: openssl
// is often gone before a peer lookup would find it.
async function opensslThrough(t, engine, host, port, caPath) {
  const relay = net.createServer((client) => {
    client.on('error', () => {});
    client.once('data', (head) => {
      const upstream = net.connect(engine.proxyPort, '127.0.0.1');
      upstream.on('error', () => client.destroy());
      upstream.write(head.toString('latin1').replace('\r\n\r\n', '\r\nX-Ovelix-App-Path: /usr/bin/openssl\r\n\r\n'), 'latin1');
      client.pipe(upstream).pipe(client);
    });
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  t.after(() => relay.close());
  return withTimeout(new Promise((resolve) => {
    const c = execFile('openssl', ['s_client', '-proxy', `127.0.0.1:${relay.address().port}`, '-connect', `${host}:${port}`,
      '-servername', host, '-verify_return_error', '-CAfile', caPath], (err, out) => resolve(/Verify return code: 0 \(ok\)/.test(out)));
    c.stdin.end();
  }), WAIT_MS, 'openssl');
}

// Bytes sent into a fresh tunnel, then the tunnel is left to close.
async function sendRaw(r, host, act) {
  const raw = net.connect(r.engine.proxyPort, '127.0.0.1');
  r.engine.testSockets.push(raw);
  raw.on('error', () => {});
  raw.write(`CONNECT ${host}:${r.site.port} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
  await new Promise((resolve) => raw.once('data', resolve));
  await act(raw);
  await withTimeout(new Promise((resolve) => raw.once('close', resolve)), WAIT_MS, 'the tunnel to close');
}

test('only an application that refused the leaf passes undecrypted, and it stays so across a restart', async (t) => {
  const r = await rig(t, { userRules: '/ads/*' });
  // A client hello to replay, whole or cut.
  const hello = await new Promise((resolve) => {
    const probe = net.createServer((sock) => sock.once('data', (c) => {
      resolve(c);
      sock.destroy();
    }));
    probe.listen(0, '127.0.0.1', () => {
      tls.connect({ port: probe.address().port, host: '127.0.0.1', servername: 'site.test' }).on('error', () => probe.close());
    });
  });
  const malformed = Buffer.from(hello);
  malformed[6] = 0xff;
  const quiet = [
    (raw) => raw.end('GET / HTTP/1.1\r\nHost: site.test\r\n\r\n'),
    (raw) => {
      raw.write(hello.subarray(0, 60));
      raw.destroy();
    },
    (raw) => raw.end(malformed),
    (raw) => {
      raw.write(hello);
      raw.once('data', () => raw.end(Buffer.from([0x17, 0x03, 0x03, 0x00, 0x04, 1, 2, 3, 4])));
    },
  ];
  for (const act of quiet) await sendRaw(r, 'site.test', act);
  await new Promise((x) => setTimeout(x, 100));
  assert.deepEqual(r.engine.state().passthroughHosts, []);
  assert.equal((await get(r, 'site.test', '/ads/x.js', { headers: { 'sec-fetch-dest': 'script' } })).status, 403);

  // openssl does not know the engine's authority and says so.
  assert.equal(await opensslThrough(t, r.engine, 'site.test', r.site.port, r.originCaPath), false);
  await withTimeout((async () => {
    while (!r.engine.state().passthroughHosts.includes('site.test')) await new Promise((x) => setTimeout(x, 10));
  })(), WAIT_MS, 'the pass-through list');
  const refusal = r.engine.log.find((e) => e.action === 'error');
  assert.equal(refusal.app, '/usr/bin/openssl');
  assert.equal(refusal.error, 'openssl refused the certificate for this site (TLS alert unknown_ca); its connections to this site now pass undecrypted.');
  // openssl now meets the site's own certificate; another application
  // still gets the leaf, and its blocked paths stay blocked.
  assert.equal(await opensslThrough(t, r.engine, 'site.test', r.site.port, r.originCaPath), true);
  const other = await get(r, 'site.test', '/ads/x.js', { headers: { 'sec-fetch-dest': 'script' }, app: '/usr/bin/browser' });
  assert.equal(other.status, 403);
  assert.notEqual(other.fingerprint, r.originFingerprint);

  // A restarted engine remembers the refusal.
  await r.servers.close();
  const again = new Engine({ ...r.options, proxyPort: await freePort() });
  const servers = await launch(again);
  t.after(() => servers.close());
  assert.deepEqual(again.state().passthroughHosts, ['site.test']);
  assert.equal(again.passthrough.applies('site.test', '/usr/bin/openssl'), true);
  assert.equal(again.passthrough.applies('site.test', '/usr/bin/browser'), false);
});

test('an origin that cannot be reached or fails verification fails the connection before any answer', async (t) => {
  const r = await rig(t);
  const cases = [
    ['nothing listening', r.nothing, /^The site could not be reached: connect ECONNREFUSED 127\.0\.0\.1:\d+ The connection was closed before its handshake ended\.$/],
    ['expired', r.expired.port, /^The site's certificate was refused: its certificate has expired\. /],
    ['another host', r.otherHost.port, /^The site's certificate was refused: its certificate is for another host\. /],
  ];
  for (const [what, port, why] of cases) {
    const tun = await tunnel(r.engine, 'site.test', port, { ca: [r.engineCa] });
    // No session with the engine's leaf, so nothing that could pass for the site's answer.
    assert.equal(tun.sock, undefined, what);
    const entry = (await logged(r.engine, cases.findIndex((c) => c[0] === what) + 1)).at(-1);
    assert.equal(entry.action, 'error', what);
    assert.equal(entry.url, `https://site.test:${port}/`, what);
    assert.match(entry.error, why, what);
  }
  assert.equal(r.expired.hits.length + r.otherHost.hits.length, 0);
  assert.deepEqual(r.engine.state().passthroughHosts, []);
});

test('a page load whose origin breaks off inside a working session fails as a connection; blocked pages are still answered', async (t) => {
  const r = await rig(t, { userRules: '/ads/*' }, { '/gone': (req) => req.socket.destroy() });
  const page = { accept: 'text/html', 'sec-fetch-dest': 'document' };
  const gone = await get(r, 'site.test', '/gone', { headers: page });
  assert.ok(gone.failed, JSON.stringify(gone));
  const blocked = await get(r, 'site.test', '/ads/page.html', { headers: page });
  assert.equal(blocked.status, 403);
  assert.match(blocked.raw.toString(), /Rule: <code>\/ads\/\*<\/code>/);
  const log = await logged(r.engine, 2);
  assert.deepEqual(log.map((e) => [e.action, e.type]), [['error', 'main_frame'], ['blocked', 'main_frame']]);
  assert.match(log[0].error, /^The site could not be reached: socket hang up/);
});

test('an origin signed by an authority that only the system bundle holds is reached, also once the bundle changes', async (t) => {
  const originCa = makeAuthority(t, { name: 'Home Lab CA' });
  const site = await origin(t, makeServerCert(originCa, ['intranet.test']));
  const certs = tempDir(t);
  const bundle = path.join(certs, 'ca-certificates.crt');
  const write = (text) => {
    fs.writeFileSync(`${bundle}.new`, text);
    fs.renameSync(`${bundle}.new`, bundle);
  };
  write(tls.rootCertificates.slice(0, 3).join('\n'));
  const engine = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(),
    tlsPorts: [site.port], systemCaBundle: bundle, upstreamHosts: { 'intranet.test': '127.0.0.1' },
  });
  const servers = await launch(engine);
  engine.testSockets = [];
  t.after(() => {
    for (const s of engine.testSockets) s.destroy();
    return servers.close();
  });
  await configure(engine, {});
  const r = { engine, site, engineCa: fs.readFileSync(engine.ca.path, 'utf8') };
  const page = () => get(r, 'intranet.test', '/wiki', { port: site.port });
  assert.ok((await page()).failed);
  // update-ca-certificates writes a new bundle and moves it over the old one.
  const before = engine.trust.generation;
  write(`${tls.rootCertificates[0]}\n${originCa.certPem}`);
  await withTimeout((async () => {
    while (engine.trust.generation === before) await new Promise((x) => setTimeout(x, 20));
  })(), WAIT_MS, 'the bundle to be read again');
  const reached = await page();
  assert.equal(reached.status, 200);
  assert.equal(reached.raw.toString(), 'origin /wiki');

  // Read at start too.
  const second = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(),
    tlsPorts: [site.port], systemCaBundle: bundle, upstreamHosts: { 'intranet.test': '127.0.0.1' },
  });
  const secondServers = await launch(second);
  second.testSockets = [];
  t.after(() => {
    for (const s of second.testSockets) s.destroy();
    return secondServers.close();
  });
  await configure(second, {});
  const fresh = await get({ engine: second, site, engineCa: fs.readFileSync(second.ca.path, 'utf8') }, 'intranet.test', '/wiki', { port: site.port });
  assert.equal(fresh.status, 200);
});

test('element hiding goes into gzip and br pages, with the page\'s CSP nonce when it has one', async (t) => {
  const send = (encoding, csp) => (req, res) => {
    const body = encoding === 'gzip' ? zlib.gzipSync(PAGE) : zlib.brotliCompressSync(Buffer.from(PAGE));
    const headers = { 'content-type': 'text/html; charset=utf-8', 'content-encoding': encoding, 'content-length': body.length };
    if (csp) headers['content-security-policy'] = csp;
    res.writeHead(200, headers);
    res.end(body);
  };
  const r = await rig(t, { userRules: 'site.test##.ad-banner' }, {
    '/gzip': send('gzip'), '/br': send('br'),
    '/gzip-nonce': send('gzip', "style-src 'nonce-r4nd0m'"), '/br-nonce': send('br', "default-src 'self'; style-src 'nonce-r4nd0m'"),
  });
  const before = r.engine.state().stats.pagesFiltered;
  for (const p of ['/gzip', '/br', '/gzip-nonce', '/br-nonce']) {
    const res = await get(r, 'site.test', p, { headers: { accept: 'text/html', 'sec-fetch-dest': 'document', 'accept-encoding': 'gzip, br, zstd' } });
    const encoding = p.startsWith('/gzip') ? 'gzip' : 'br';
    assert.equal(res.headers['content-encoding'], encoding, p);
    const html = (encoding === 'gzip' ? zlib.gunzipSync(res.raw) : zlib.brotliDecompressSync(res.raw)).toString();
    const nonce = p.endsWith('-nonce') ? ' nonce="r4nd0m"' : '';
    assert.match(html, new RegExp(`^<!doctype html><html><head><style${nonce}>\\.ad-banner \\{ display: none !important; \\}</style><title>`), p);
  }
  // The origin was asked only for encodings the engine can open.
  assert.deepEqual(r.site.hits.map((h) => h.headers['accept-encoding']), ['gzip, br', 'gzip, br', 'gzip, br', 'gzip, br']);
  assert.equal(r.engine.state().stats.pagesFiltered, before + 4);
  assert.equal(r.engine.state().filters.scriptletsAvailable, false);
  assert.equal(r.engine.state().filters.cosmeticFilters, 1);
});

test('a $csp rule of the lists adds its policy to the page, and inserted texts still get in', async (t) => {
  const r = await rig(t, { userRules: "||site.test^$csp=style-src 'self'\nsite.test##.ad-banner" }, {
    '/page': (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html', 'content-security-policy': "img-src 'self'" });
      res.end(PAGE);
    },
  });
  const page = await get(r, 'site.test', '/page', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' } });
  const css = /<style>([^<]*)<\/style>/.exec(page.raw.toString())[1];
  const hash = `'sha256-${crypto.createHash('sha256').update(css).digest('base64')}'`;
  assert.equal(page.headers['content-security-policy'], `img-src 'self', style-src 'self' ${hash}`);
  const other = await get(r, 'cdn.other.test', '/page', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' } });
  assert.equal(other.headers['content-security-policy'], "img-src 'self'");
});

test('the privacy options on the wire', async (t) => {
  const r = await rig(t, {
    stealth: {
      stripTrackingParameters: true, sendGlobalPrivacyControl: true, hideReferrer: true, blockThirdPartyCookies: true,
      removeClientData: true, blockWebRTC: false, blockGeolocation: false, blockNotifications: false, firstPartyCookieMinutes: 1440,
    },
    trackingParameters: ['utm_source', 'fbclid'],
    safeSearch: true,
  }, {
    '/cookie': (req, res) => {
      res.writeHead(200, { 'set-cookie': ['id=1; Max-Age=99999999; Path=/', 'tmp=2'] });
      res.end('ok');
    },
  });
  const nav = await get(r, 'site.test', '/a?x=1&utm_source=mail', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' } });
  assert.equal(nav.status, 307);
  assert.equal(nav.headers.location, `https://site.test:${r.site.port}/a?x=1`);
  const cross = {
    referer: 'https://site.test/page', cookie: 'track=1', 'x-client-data': 'CIa2yQE=', 'sec-fetch-site': 'cross-site', 'sec-fetch-dest': 'image',
  };
  await get(r, 'ads.test', '/pixel.gif?fbclid=9&v=2', { headers: cross });
  const third = await get(r, 'ads.test', '/cookie', { headers: cross });
  const first = await get(r, 'site.test', '/cookie', { headers: { referer: 'https://site.test/', 'sec-fetch-site': 'same-origin', cookie: 'id=1' } });
  await get(r, 'www.google.com', '/search?q=cats', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' } });
  await get(r, 'www.youtube.com', '/watch?v=x', { headers: { accept: 'text/html', 'sec-fetch-dest': 'document' } });

  const hits = r.site.hits;
  assert.deepEqual(hits.map((h) => h.url), ['/pixel.gif?v=2', '/cookie', '/cookie', '/search?q=cats&safe=active', '/watch?v=x']);
  const pixel = hits[0].headers;
  assert.equal(pixel['sec-gpc'], '1');
  assert.equal(pixel.dnt, '1');
  for (const gone of ['referer', 'cookie', 'x-client-data']) assert.equal(pixel[gone], undefined, gone);
  assert.equal(hits[2].headers.cookie, 'id=1');
  assert.equal(hits[2].headers.referer, 'https://site.test/');
  assert.equal(third.headers['set-cookie'], undefined);
  assert.deepEqual(first.headers['set-cookie'], ['id=1; Path=/; Max-Age=86400', 'tmp=2']);
  assert.equal(hits[4].headers['youtube-restrict'], 'Strict');
});

test('WebSockets and long responses in decrypted tunnels stream through', async (t) => {
  let finish;
  const r = await rig(t, {}, {
    '/slow': (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.write('first part;');
      finish = () => res.end('last part');
    },
  });
  const tun = await tunnel(r.engine, 'site.test', r.site.port, { ca: [r.engineCa] });
  tun.sock.write('GET /slow HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n');
  let text = '';
  await withTimeout(new Promise((resolve) => tun.sock.on('data', (c) => {
    text += c;
    if (text.includes('first part;')) resolve();
  })), WAIT_MS, 'the first part before the end');
  finish();
  await withTimeout(new Promise((resolve) => tun.sock.on('end', resolve)), WAIT_MS, 'the end');
  assert.match(text, /first part;[\s\S]*last part/);

  const ws = await tunnel(r.engine, 'site.test', r.site.port, { ca: [r.engineCa] });
  ws.sock.write('GET /chat HTTP/1.1\r\nHost: site.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
  const reply = await withTimeout(new Promise((resolve) => {
    let got = '';
    ws.sock.on('data', (c) => {
      got += c;
      if (got.includes('\r\n\r\n') && !got.includes('frame')) ws.sock.write('frame');
      if (got.endsWith('frame')) resolve(got);
    });
  }), WAIT_MS, 'the echoed frame');
  assert.match(reply, /^HTTP\/1\.1 101 [\s\S]*\r\n\r\nframe$/);
  ws.sock.destroy();
});

test('a decrypted body that needs no insertion comes whole, framed by its length or in chunks, and the connection serves the next requests', async (t) => {
  const r = await rig(t, {}, bulkRoutes);
  const tun = await tunnel(r.engine, 'site.test', r.site.port, { ca: [r.engineCa] });
  const answers = new Answers(tun.sock);
  const ask = (method, p) => tun.sock.write(`${method} ${p} HTTP/1.1\r\nHost: site.test\r\nAccept: */*\r\n\r\n`);
  await withTimeout(checkBulkAnswers(answers, ask, '', ['/chunked', '/length']), WAIT_MS, 'the answers');
  assert.equal(answers.ended, false);
  const log = await logged(r.engine, BULK_CASES.length + 2);
  assert.deepEqual(log.map((e) => e.status), [...BULK_CASES.map((c) => c[2]), 200, 200]);
  tun.sock.destroy();
});

test('a decrypted body that the site breaks off reaches the client cut, and its connection ends', async (t) => {
  const r = await rig(t, {}, cutRoutes);
  for (const p of ['/length', '/chunked']) {
    const tun = await tunnel(r.engine, 'site.test', r.site.port, { ca: [r.engineCa] });
    const answers = new Answers(tun.sock);
    tun.sock.write(`GET ${p} HTTP/1.1\r\nHost: site.test\r\n\r\n`);
    checkCut(await withTimeout(answers.next(), WAIT_MS, `the answer of ${p}`), p);
    await withTimeout(answers.until(() => false), WAIT_MS, `the end of ${p}`);
    tun.sock.destroy();
  }
});

test('a decrypted request with a body goes first on the connection made for its tunnel, and a bodyless one follows on the same tunnel', async (t) => {
  const r = await rig(t, {}, {
    '/echo': (req, res) => {
      const parts = [];
      req.on('data', (c) => parts.push(c));
      req.on('end', () => {
        const body = Buffer.concat(parts);
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
        res.end(body);
      });
    },
    '/length': bulkRoutes['/length'],
  });
  const tun = await tunnel(r.engine, 'site.test', r.site.port, { ca: [r.engineCa] });
  const answers = new Answers(tun.sock);
  const sent = BULK.subarray(0, 300 * 1024);
  const post = () => {
    tun.sock.write(`POST /echo HTTP/1.1\r\nHost: site.test\r\nContent-Type: application/octet-stream\r\nContent-Length: ${sent.length}\r\n\r\n`);
    tun.sock.write(sent);
  };
  await withTimeout((async () => {
    post();
    let got = await answers.next();
    assert.ok(got.whole && got.body.equals(sent), `the first POST: ${got.body.length} bytes`);
    tun.sock.write('GET /length HTTP/1.1\r\nHost: site.test\r\n\r\n');
    got = await answers.next();
    assert.ok(got.whole && got.body.equals(BULK), `the GET after it: ${got.body.length} bytes`);
    post();
    got = await answers.next();
    assert.ok(got.whole && got.body.equals(sent), `the second POST: ${got.body.length} bytes`);
  })(), 20000, 'the answers');
  assert.equal(answers.ended, false);
  tun.sock.destroy();
});
