'use strict';
// Runs the engine as the application does (one argument, five environment
// variables, standard input a pipe) on 127.0.0.1 with temporary folders, and
// makes sure no process outlives its test.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, '..', 'engine.cjs');
const TOKEN = 'A'.repeat(36) + 'B'.repeat(36);
// How long a wait for something the engine must do (start, answer, settle,
// log, exit) lasts before the test gives up on it as hung. It decides
// nothing: on a machine that several engineers' builds and suites load to
// four times its cores, ten seconds was missed by an engine that was only
// slow (a spawned engine's start, a rule-set build).
const WAIT_MS = 60000;

// A test's folders go when it ends. A folder an engine is still writing to
// (its after hooks run in the order they were added, so the folder's can come
// before the engine's stop) is removed when the test process exits instead.
const leftovers = new Set();
process.on('exit', () => {
  for (const dir of leftovers) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // Nothing more can be done at exit.
    }
  }
});

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-engine-'));
  leftovers.add(dir);
  t.after(() => {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      leftovers.delete(dir);
    } catch {
      // Still in use; removed at exit.
    }
  });
  return dir;
}

// A port that was free a moment ago (the engine refuses port 0 on purpose).
// A port nothing listens on, for a server the test starts a moment later.
// It is picked below the kernel's range for outgoing connections: a port the
// kernel hands out for "any port" lies in that range, where every connect()
// on the machine may take it as its source port before the engine binds it.
const EPHEMERAL_LOW = (() => {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return Number.isInteger(low) && low > 12000 ? low : 32768;
  } catch {
    return 32768;
  }
})();

function tryPort(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// Below that range only other pickers like this one draw ports, and several
// suites (each with test files in processes of their own) run at once on
// this machine: two drawing the same port in the moment before either's
// server bound it gave one of them a port already taken. So each port handed
// out is claimed by a file named for it, created only if absent, in a folder
// every test process shares (tests/support/FreePort.h claims there too): a
// port claimed is drawn by no other. Claims go when this process exits.
const PORT_CLAIMS = path.join(os.tmpdir(), 'ovelix-test-ports');
const claimedPorts = [];
process.on('exit', () => {
  for (const file of claimedPorts) {
    try {
      fs.unlinkSync(file);
    } catch {
      // Gone already.
    }
  }
});

function claimPort(port) {
  const file = path.join(PORT_CLAIMS, String(port));
  try {
    fs.writeFileSync(file, `${process.pid}\n`, { flag: 'wx' });
  } catch (err) {
    if (err.code === 'EEXIST') return false;
    throw err;
  }
  claimedPorts.push(file);
  return true;
}

async function freePort() {
  fs.mkdirSync(PORT_CLAIMS, { recursive: true });
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (EPHEMERAL_LOW - 10000));
    if (claimPort(port) && await tryPort(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The built native peer lookup: the file ./test names, else the one in this
// checkout's build, else undefined (nothing built yet).
function peerAddon() {
  if (process.env.OVELIX_PEER_ADDON) return process.env.OVELIX_PEER_ADDON;
  const built = path.join(__dirname, '..', '..', 'build', 'OvelixHalvon.app', 'Contents', 'Resources', 'peerlookup.node');
  return fs.existsSync(built) ? built : undefined;
}

// Starts the engine and resolves with its first event. `opts.dataDir` and
// `opts.proxyPort` default to a new temporary folder and a free port. A port
// picked here that another program took before the engine bound it is
// replaced by another: the test did not ask for that port.
async function startEngine(t, opts = {}) {
  if (opts.proxyPort !== undefined) return startEngineOn(t, opts, opts.proxyPort);
  for (let attempt = 1; ; attempt++) {
    const engine = await startEngineOn(t, opts, await freePort());
    if (attempt >= 5 || engine.event.event !== 'failed' || engine.event.code !== 'EADDRINUSE') return engine;
    await withTimeout(engine.exited, WAIT_MS, 'the engine to exit');
  }
}

async function startEngineOn(t, opts, proxyPort) {
  const dataDir = opts.dataDir || path.join(tempDir(t), 'data');
  const env = {
    OVELIX_DATA_DIR: dataDir,
    OVELIX_TOKEN: TOKEN,
    OVELIX_PROXY_PORT: String(proxyPort),
    HOME: os.tmpdir(),
    PATH: '/usr/bin:/bin',
    ...(peerAddon() ? { OVELIX_PEER_ADDON: peerAddon() } : {}),
    ...(opts.env || {}),
  };
  // Standard error is kept only for tests that read it (`opts.stderr`).
  // `opts.wrap` is a command line the engine's own is appended to (e.g. a
  // shell that lowers a limit first).
  const command = [...(opts.wrap || []), opts.node || process.execPath, opts.script || SCRIPT];
  const child = spawn(command[0], command.slice(1), { env, stdio: ['pipe', 'pipe', opts.stderr ? 'pipe' : 'ignore'] });
  const stderr = [];
  if (opts.stderr) {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => stderr.push(chunk));
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  });
  const lines = [];
  let buffer = '';
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      lines.push(line);
      for (const w of waiters.splice(0)) w();
    }
  });
  const firstEvent = () => new Promise((resolve, reject) => {
    const check = () => {
      if (lines.length) return resolve(JSON.parse(lines[0]));
      if (child.exitCode !== null) return reject(new Error(`engine exited with ${child.exitCode} before an event`));
      waiters.push(check);
      return undefined;
    };
    child.once('exit', () => setImmediate(check));
    check();
  });
  const event = await withTimeout(firstEvent(), WAIT_MS, 'the first engine event');
  const engine = {
    child, event, lines, exited, dataDir, proxyPort,
    // What the engine wrote on standard error so far (with `opts.stderr`).
    stderr: () => stderr.join(''),
    controlPort: event.controlPort,
    request: (method, p, body, headers) => request(event.controlPort, method, p, body,
      { 'x-ovelix-token': TOKEN, ...(headers || {}) }),
    async json(method, p, body) {
      const r = await engine.request(method, p, body);
      if (r.status !== 200) throw new Error(`${method} ${p} answered ${r.status}: ${r.body}`);
      return JSON.parse(r.body);
    },
    // Stops the engine the way the application does and waits for the exit.
    async stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      return withTimeout(exited, WAIT_MS, 'the engine to exit');
    },
    // Waits until the engine has no list update running.
    async settled(pred = () => true) {
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        const s = await engine.json('GET', '/state');
        if (!s.updating && pred(s)) return s;
        if (Date.now() > deadline) throw new Error(`engine did not settle: ${JSON.stringify(s.filters)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    // The log entries once there are at least `count` (entries are written
    // when the requesting application is known, a moment after the reply).
    async logEntries(count) {
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        const { entries } = await engine.json('GET', '/log?after=0');
        if (entries.length >= count) return entries;
        if (Date.now() > deadline) throw new Error(`only ${entries.length} log entries: ${JSON.stringify(entries)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async configure(config, pred) {
      await engine.json('PUT', '/config', JSON.stringify(config));
      return engine.settled(pred);
    },
  };
  return engine;
}

function request(port, method, p, body, headers = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  }), WAIT_MS, `${method} ${p}`);
}

// A local HTTP server answering from a table of path -> [status, body].
async function serve(t, routes) {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req);
    const route = routes[req.url] || routes[new URL(req.url, 'http://x').pathname];
    if (!route) {
      res.writeHead(404);
      return res.end('missing');
    }
    const [status, body, type] = typeof route === 'function' ? route(req) : route;
    res.writeHead(status, { 'content-type': type || 'text/plain' });
    return res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => {
    server.closeAllConnections();
    server.close(r);
  }));
  return { server, hits, port: server.address().port, url: (p) => `http://127.0.0.1:${server.address().port}${p}` };
}

// Opens a CONNECT tunnel through the proxy and resolves with the socket, the
// reply head and any bytes that came behind it.
function connectTunnel(proxyPort, authority, extraHeaders = '') {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(proxyPort, '127.0.0.1');
    let buf = Buffer.alloc(0);
    const onData = (c) => {
      buf = Buffer.concat([buf, c]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.removeListener('data', onData);
      resolve({ sock, head: buf.slice(0, end).toString('utf8'), rest: buf.slice(end + 4) });
    };
    sock.on('data', onData);
    sock.on('error', reject);
    sock.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n${extraHeaders}\r\n`);
  }), WAIT_MS, `CONNECT ${authority}`);
}

// Reads a socket to its end; resolves with the bytes.
function readToEnd(sock, initial = Buffer.alloc(0)) {
  return withTimeout(new Promise((resolve, reject) => {
    const chunks = [initial];
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => resolve(Buffer.concat(chunks)));
    sock.on('error', reject);
  }), WAIT_MS, 'the tunnel to end');
}

// An engine in this process in front of a local HTTPS origin: the origin's
// `names` lead to it, its authority is trusted upstream and its port may be
// decrypted. `launchOptions` go to launch() (helper processes, say);
// `more` adds TLS ports and names mapped to addresses of their own.
// Resolves with { engine, servers, port } once both listen.
async function engineBeforeOrigin(t, origin, originCa, names, launchOptions = {}, more = {}) {
  const { Engine, launch } = require('../engine.cjs');
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  t.after(() => {
    origin.closeAllConnections();
    origin.close();
  });
  const port = origin.address().port;
  const engine = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(),
    tlsPorts: [port, ...(more.tlsPorts || [])], trustAnchors: [originCa.certPem],
    upstreamHosts: { ...Object.fromEntries(names.map((n) => [n, '127.0.0.1'])), ...(more.upstreamHosts || {}) },
    onlyUpstreamHosts: true,
  });
  const servers = await launch(engine, launchOptions);
  t.after(() => servers.close());
  return { engine, servers, port };
}

// Answers read off a raw connection as they come, framing and all: the
// status, the headers, the body, and whether the body was whole (its
// length, or its last chunk, arrived) before the connection ended.
class Answers {
  constructor(sock) {
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    sock.on('data', (c) => {
      this.buf = this.buf.length ? Buffer.concat([this.buf, c]) : c;
      if (this.wake) this.wake();
    });
    sock.on('close', () => {
      this.ended = true;
      if (this.wake) this.wake();
    });
  }

  // Resolves once `ready()` says what it waits for is there (or the
  // connection ended).
  async until(ready) {
    while (!ready() && !this.ended) await new Promise((r) => { this.wake = r; });
    this.wake = null;
  }

  take(n) {
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }

  async next(method = 'GET') {
    await this.until(() => this.buf.indexOf('\r\n\r\n') >= 0);
    const end = this.buf.indexOf('\r\n\r\n');
    if (end < 0) return { closed: true };
    const [statusLine, ...lines] = this.take(end + 4).toString('latin1').trimEnd().split('\r\n');
    const headers = {};
    for (const l of lines) headers[l.slice(0, l.indexOf(':')).toLowerCase()] = l.slice(l.indexOf(':') + 1).trim();
    const status = Number(statusLine.split(' ')[1]);
    if (method === 'HEAD' || status === 204 || status === 304) return { status, headers, body: Buffer.alloc(0), whole: true };
    if (headers['content-length'] !== undefined) {
      const n = Number(headers['content-length']);
      await this.until(() => this.buf.length >= n);
      const body = this.take(n);
      return { status, headers, body, whole: body.length === n };
    }
    const parts = [];
    for (;;) {
      await this.until(() => this.buf.indexOf('\r\n') >= 0);
      const nl = this.buf.indexOf('\r\n');
      if (nl < 0) return { status, headers, body: Buffer.concat(parts), whole: false };
      const size = parseInt(this.take(nl + 2).toString('latin1'), 16);
      await this.until(() => this.buf.length >= size + 2);
      if (this.buf.length < size + 2) return { status, headers, body: Buffer.concat([...parts, this.take(size)]), whole: false };
      if (size === 0) {
        this.take(2);
        return { status, headers, body: Buffer.concat(parts), whole: true };
      }
      parts.push(this.take(size));
      this.take(2);
    }
  }
}

// Writes `body` in pieces of `piece` bytes, as a site's server would.
function writeInPieces(res, body, piece, then = () => res.end()) {
  let at = 0;
  const more = () => {
    while (at < body.length) {
      const part = body.subarray(at, at + piece);
      at += part.length;
      if (!res.write(part)) return res.once('drain', more);
    }
    return then();
  };
  more();
}

module.exports = { TOKEN, WAIT_MS, tempDir, engineBeforeOrigin, freePort, peerAddon, startEngine, request, serve, connectTunnel, readToEnd, withTimeout, Answers, writeInPieces };
