'use strict';
// Starting the engine: the environment it is given, the data folder, both
// ports, the events on standard output and the ways it stops.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { errorText, guarded, reportFault } = require('./util.cjs');
const { loadOrCreateAuthority } = require('./authority.cjs');
const { ConnectionBalance } = require('./balance.cjs');
const { Engine } = require('./core.cjs');
const { engineAddon } = require('./peer.cjs');
const { ProxyWorkers, proxyWorkerCount, proxyWorkerLimit } = require('./workers.cjs');

const SAVE_INTERVAL_MS = 5000;
const UPDATE_CHECK_MS = 60 * 1000;

function emit(event) {
  try {
    process.stdout.write(JSON.stringify(event) + '\n');
  } catch {
    // The reader is gone; the stdin watch ends the process.
  }
}

function fail(code, error) {
  emit({ event: 'failed', code, error });
  process.exit(1);
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => {
      server.removeListener('error', reject);
      resolve(server.address().port);
    });
  });
}

// Prepares the data folder and opens both ports. Failures carry the event
// code and the sentence for the user.
// The soft limit on open descriptors, or undefined when it cannot be read.
function openFileLimit() {
  try {
    const m = /^Max open files\s+(\d+)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'));
    return m ? Number(m[1]) : undefined;
  } catch {
    return undefined;
  }
}

// The proxy port's server: the engine decides every request, tunnel and
// upgrade on it. The same in every process that serves the port; a helper
// serving beside others passes the `balance` that spreads connections.
function createProxyServer(engine, { balance = null } = {}) {
  // No limit on a whole request (uploads may take long), but one on its
  // headers, so a client that trickles them is not held for ever.
  const proxy = http.createServer({
    keepAliveTimeout: 30000,
    requestTimeout: 0,
    headersTimeout: engine.headersTimeoutMs,
    connectionsCheckingInterval: Math.min(30000, Math.max(100, Math.floor(engine.headersTimeoutMs / 4))),
  }, (req, res) => {
    if (balance && !balance.admit(req, res)) {
      res.writeHead(503, { 'content-length': 0 });
      res.end();
      return;
    }
    guarded(req.socket, () => engine.handleProxyRequest(req, res));
  });
  // Every proxied connection takes two descriptors; some are kept back so
  // the control port, list downloads and the data files still get theirs
  // when clients open more connections than the process may hold.
  const fdLimit = openFileLimit();
  if (fdLimit) proxy.maxConnections = Math.max(64, Math.floor((fdLimit - 256) / 2));
  proxy.on('connection', (socket) => {
    if (socket.ovelixAcceptedAt === undefined) socket.ovelixAcceptedAt = performance.now();
    socket.ovelixActivity = { bytes: 0, at: performance.now() };
    if (balance) ConnectionBalance.prepare(socket);
    // Tunnels leave the server's own bookkeeping; closing ends them too.
    engine.sockets.add(socket);
    socket.once('close', () => engine.sockets.delete(socket));
  });
  proxy.on('connect', (req, socket, head) => guarded(socket, () => engine.handleConnect(req, socket, head)));
  proxy.on('upgrade', (req, socket, head) => guarded(socket, () => engine.handleUpgrade(req, socket, head)));
  proxy.on('clientError', (err, socket) => {
    if (socket.writable && !socket.destroyed) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
  });
  return proxy;
}

// Serves, in a helper, the listening socket the primary shares (`shared`, a
// server passed over IPC), then calls onServing. Every process that polls a
// shared socket is woken for each new connection, and all but one find
// nothing to accept: with four helpers those wake-ups cost more than the
// connection itself. Through the addon's acceptor the kernel wakes one
// helper alone, and what it accepts goes to `proxy` as its own connections
// would. Without the addon, or where the kernel refuses, the proxy polls the
// shared socket itself. Returns what stops the accepting (`close()`).
function serveShared(proxy, shared, onServing) {
  const addon = engineAddon();
  const fd = shared && shared._handle ? shared._handle.fd : -1;
  let acceptor = null;
  if (addon && typeof addon.exclusiveAcceptor === 'function' && Number.isInteger(fd) && fd >= 0) {
    try {
      let noDelay = false;
      acceptor = addon.exclusiveAcceptor(fd, (fds, peers, local) => {
        for (let i = 0; i < fds.length; i++) adopt(proxy, fds[i], peers && peers[2 * i], peers && peers[2 * i + 1], local, noDelay);
      });
      noDelay = acceptor.noDelay === true;
    } catch (err) {
      reportFault('a proxy helper could not accept alone; it polls the shared socket', err);
    }
  }
  if (!acceptor) {
    proxy.listen(shared, onServing);
    return { close: () => net.Server.prototype.close.call(proxy) };
  }
  // The acceptor holds a duplicate of its own; this copy is not polled.
  shared.close();
  // The HTTP server starts tracking its connections (the header time-out,
  // closing idle ones) when it starts listening, which this one never does:
  // without it a client trickling its headers was held for ever.
  proxy.emit('listening');
  onServing();
  return acceptor;
}

// An accepted descriptor made a connection of `proxy`, within its limit on
// connections. Its two ends, as accept() gave them, are kept for the peer
// lookup, which then asks the kernel for neither. With `noDelay` it has
// TCP_NODELAY from the listening socket already.
function adopt(proxy, fd, remoteAddress, remotePort, local, noDelay) {
  let socket;
  try {
    socket = new net.Socket({ fd, readable: true, writable: true, allowHalfOpen: true, noDelay });
  } catch {
    try {
      fs.closeSync(fd);
    } catch {
      // Already closed.
    }
    return;
  }
  const held = proxy.ovelixAdopted || 0;
  if (proxy.maxConnections !== undefined && held >= proxy.maxConnections) {
    socket.destroy();
    return;
  }
  proxy.ovelixAdopted = held + 1;
  socket.once('close', () => {
    proxy.ovelixAdopted -= 1;
  });
  if (remoteAddress && remotePort && local) {
    socket.ovelixEnds = { remoteAddress, remotePort, localAddress: local[0], localPort: local[1] };
  }
  // As the HTTP server sets on the connections it accepts itself.
  if (!noDelay) socket.setNoDelay(true);
  proxy.emit('connection', socket);
}

// Connections without a byte either way for the idle time are closed.
// (A sweep over the byte counters: the socket's own idle timer does not
// fire while the server checks its header time-outs.) Open tunnels are
// left alone: a push channel may rightly stay quiet for long.
function idleSweep(engine) {
  const sweepIdle = () => {
    const now = performance.now();
    for (const socket of engine.sockets) {
      const seen = socket.ovelixActivity;
      if (!seen || socket.ovelixOpenTunnel) continue;
      const bytes = socket.bytesRead + socket.bytesWritten;
      if (bytes !== seen.bytes) {
        seen.bytes = bytes;
        seen.at = now;
      } else if (now - seen.at >= engine.idleTimeoutMs) {
        socket.destroy();
      }
    }
  };
  return setInterval(sweepIdle, Math.max(50, Math.floor(engine.idleTimeoutMs / 4)));
}

// `workers` helper processes serve the proxy port beside this one (0 or 1:
// this process alone, as an engine loaded into another program runs), and
// up to `mostWorkers` while the load needs them.
async function launch(engine, { workers = 0, mostWorkers = workers } = {}) {
  const failure = (code, message) => Object.assign(new Error(message), { code });
  try {
    engine.prepareDataDir();
    engine.loadState();
    // The rule set saved by the last run, when still current, filters from
    // the first request on; otherwise it is built in the background.
    engine.loadSavedRuleset();
    engine.ca = loadOrCreateAuthority(engine.dataDir);
  } catch (err) {
    throw failure(err.code || 'EDATA', `The engine could not use its data folder: ${errorText(err)}`);
  }

  // Never busy here: it closes the connections ProxyWorkers marks.
  const proxy = createProxyServer(engine, { balance: new ConnectionBalance() });
  engine.proxyServer = proxy;
  engine.startDecryption();
  const port = engine.proxyPort;
  try {
    await listen(proxy, port);
  } catch (err) {
    if (err.code === 'EADDRINUSE') throw failure('EADDRINUSE', `Port ${port} is already in use by another program.`);
    throw failure(err.code || 'ELISTEN', `The engine could not listen on port ${port}: ${errorText(err)}`);
  }

  const control = http.createServer((req, res) => guarded(req.socket, () => engine.handleControl(req, res)));
  let controlPort;
  try {
    controlPort = await listen(control, 0);
    engine.controlPort = controlPort;
  } catch (err) {
    proxy.close();
    throw failure(err.code || 'ELISTEN', `The engine could not open its control port: ${errorText(err)}`);
  }

  const timers = [
    idleSweep(engine),
    setInterval(() => {
      engine.pruneHistory(Date.now());
      if (engine.dirty) engine.saveState();
    }, SAVE_INTERVAL_MS),
    setInterval(() => engine.checkAutoUpdate(), UPDATE_CHECK_MS),
  ];
  for (const timer of timers) timer.unref();
  // Lists cached from the last run filter at once; due ones download now.
  engine.requestUpdate(false);
  if (workers > 1) {
    // Started once the engine is ready: until a helper has the rule set it
    // does not accept, and this process serves every connection meanwhile.
    engine.proxyWorkers = new ProxyWorkers(engine, proxy, workers, mostWorkers);
    setImmediate(() => engine.proxyWorkers.start());
  }
  const close = () => {
    for (const timer of timers) clearInterval(timer);
    if (engine.proxyWorkers) engine.proxyWorkers.stop();
    engine.stopDecryption();
    for (const socket of engine.sockets) socket.destroy();
    proxy.closeAllConnections();
    control.closeAllConnections();
    return Promise.all([new Promise((r) => proxy.close(r)), new Promise((r) => control.close(r))]);
  };
  return { proxy, control, controlPort, close };
}

async function start() {
  const env = process.env;
  const dataDir = env.OVELIX_DATA_DIR || '';
  const token = env.OVELIX_TOKEN || '';
  const portText = env.OVELIX_PROXY_PORT || '';
  if (!dataDir || !path.isAbsolute(dataDir)) {
    return fail('EINVAL', 'The engine was started without a valid data folder.');
  }
  if (!token) return fail('EINVAL', 'The engine was started without its access token.');
  const proxyPort = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : NaN;
  if (!(proxyPort >= 1 && proxyPort <= 65535)) {
    return fail('EINVAL', `The proxy port "${portText}" is not a number between 1 and 65535.`);
  }

  // The application closes our standard input when it quits or crashes; a
  // SIGTERM is its ordinary stop. Either way nothing may keep the port.
  let engine = null;
  let stopping = false;
  const shutdown = () => {
    if (stopping) return;
    stopping = true;
    if (engine) {
      try {
        engine.saveState();
        engine.reserveSequence();
      } catch {
        // Exiting anyway.
      }
    }
    // The helpers hold the proxy port too: gone before this process is, so
    // the port is free once the application sees the engine exit.
    if (engine && engine.proxyWorkers) engine.proxyWorkers.stop().then(() => process.exit(0));
    else process.exit(0);
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  process.on('SIGHUP', shutdown);
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
  process.stdout.on('error', () => {});
  // Whatever one connection's fault leaves unhandled is reported and the
  // engine carries on: a dead engine lets every application's traffic
  // through unfiltered once the application gives up restarting it.
  process.on('uncaughtException', (err) => reportFault('unexpected exception', err));
  process.on('unhandledRejection', (err) => reportFault('unexpected rejection', err));

  engine = new Engine({ dataDir, token, proxyPort });
  let controlPort;
  try {
    ({ controlPort } = await launch(engine, { workers: proxyWorkerCount(), mostWorkers: proxyWorkerLimit() }));
  } catch (err) {
    return fail(err.code, err.message);
  }
  emit({ event: 'ready', controlPort, proxyPort });
  return undefined;
}

function main() {
  return start().catch((err) => fail('EINTERNAL', `The engine could not start: ${errorText(err)}`));
}

module.exports = { emit, launch, main, createProxyServer, idleSweep, serveShared };
