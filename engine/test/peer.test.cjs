'use strict';
// The application at the other end of a connection: the native lookup (the
// kernel asked for one socket by its address pair) against the /proc path it
// replaces, with a crowded socket table, clients that leave early, and the
// native lookup missing or broken.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { createPeerLookup, PeerApp, scanOrder } = require('../peer.cjs');
const { Engine, launch } = require('../engine.cjs');
const { startEngine, freePort, peerAddon, tempDir, withTimeout, serve, request, TOKEN, WAIT_MS } = require('./support.cjs');

const NODE = fs.realpathSync(process.execPath);
// Lets lookups asked for in this turn start.
const turn = () => new Promise((resolve) => setImmediate(resolve));

// The built native lookup. ./test names it and then it must be there; a
// checkout with nothing built yet skips what needs it.
function addonOrSkip(t) {
  const file = peerAddon();
  if (process.env.OVELIX_PEER_ADDON) {
    assert.ok(fs.existsSync(file), `the native peer lookup was not built: ${file}`);
  }
  if (!file) t.skip('the native peer lookup is not built');
  return file;
}

// A server whose accepted connections are handed out in order.
async function acceptor(t, host = '127.0.0.1') {
  const waiting = [];
  const accepted = [];
  const all = [];
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    all.push(socket);
    const w = waiting.shift();
    if (w) w(socket);
    else accepted.push(socket);
  });
  await new Promise((r) => server.listen(0, host, r));
  t.after(() => new Promise((r) => {
    for (const s of all) s.destroy();
    server.close(r);
  }));
  return {
    port: server.address().port,
    next: () => withTimeout(new Promise((resolve) => {
      const s = accepted.shift();
      if (s) resolve(s);
      else waiting.push(resolve);
    }), WAIT_MS, 'a connection'),
  };
}

// A node process that connects and stays until its standard input closes.
function clientProcess(t, host, port) {
  const code = `
    const s = require('node:net').connect(${port}, ${JSON.stringify(host)});
    s.on('error', () => process.exit(3));
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();`;
  const child = spawn(process.execPath, ['-e', code], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(() => {
    child.kill('SIGKILL');
    return exited;
  });
  return { child, exited };
}

// Another process holding `count` idle loopback connections (both ends), as
// a busy machine's programs would.
async function holdSockets(t, count) {
  const child = spawn(process.execPath, [path.join(__dirname, 'holdsockets.cjs'), String(count)], { stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(() => {
    child.kill('SIGKILL');
    return exited;
  });
  await withTimeout(new Promise((r) => child.stdout.once('data', r)), WAIT_MS, 'the held sockets');
  return child;
}

// Read from here without the native lookup, every process is read the most
// recently started first, whether or not the pid counter wrapped since the
// machine's old processes started (the native lookup's order is tested with
// its C code).
test('the /proc path reads the latest started process first, whatever the wrap', () => {
  const cases = [
    ['no wrap yet', [1, 250, 400, 900, 1200], 1200, [1200, 900, 400, 250, 1]],
    ['wrapped: back from the last pid, then from pid_max', [1, 31000, 250, 450, 310, 32700], 450, [450, 310, 32700, 31000, 250, 1]],
    ['the first pid after a wrap', [5000, 1, 300, 32767], 300, [300, 32767, 5000, 1]],
    ['last pid unknown: newest by number', [400, 32700, 1, 900], 0, [32700, 900, 400, 1]],
  ];
  for (const [what, pids, last, expected] of cases) {
    assert.deepEqual(scanOrder(pids, last), expected, what);
  }
});

test('the native lookup finds a client among thousands of sockets and agrees with /proc', async (t) => {
  const addon = addonOrSkip(t);
  if (!addon) return;
  const native = createPeerLookup(addon);
  const fromProc = createPeerLookup(null);
  assert.equal(native.native, true, 'the built lookup loads');
  assert.equal(fromProc.native, false);

  const holder = await holdSockets(t, 3000);
  const server = await acceptor(t);
  clientProcess(t, '127.0.0.1', server.port);
  const fromChild = await server.next();
  const own = net.connect(server.port, '127.0.0.1');
  t.after(() => own.destroy());
  const fromSelf = await server.next();

  const owner = native.socketOwner(fromChild);
  assert.ok(owner && owner.inode > 0, 'the socket is found');
  assert.equal(owner.uid, process.getuid());
  assert.equal(native.executableOf(fromChild), NODE);
  // Asked again, the client is a recent peer and is found first.
  assert.equal(native.executableOf(fromChild), NODE);
  assert.equal(holder.exitCode, null, 'the sockets were held throughout');

  // The engine's own connections name no application, by either path.
  for (const socket of [fromChild, fromSelf]) {
    assert.deepEqual(native.socketOwner(socket), fromProc.socketOwner(socket));
    assert.equal(native.executableOf(socket), fromProc.executableOf(socket));
  }
  assert.equal(native.executableOf(fromSelf), undefined);
});

// A peer that opens and closes connections as told, one line each: "open"
// or "close N" (N counting the connections opened, from 0).
function steeredClient(t, port) {
  const code = `
    const net = require('node:net');
    const sockets = [];
    require('node:readline').createInterface({ input: process.stdin }).on('line', (line) => {
      const [what, n] = line.split(' ');
      if (what === 'open') sockets.push(net.connect(${port}, '127.0.0.1').on('error', () => {}));
      else sockets[Number(n)].destroy();
    });
    process.stdin.on('end', () => process.exit(0));`;
  const child = spawn(process.execPath, ['-e', code], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(() => {
    child.kill('SIGKILL');
    return exited;
  });
  return { pid: child.pid, tell: (line) => child.stdin.write(`${line}\n`) };
}

test('a peer is found whichever descriptor its next connection takes', async (t) => {
  const addon = addonOrSkip(t);
  if (!addon) return;
  const lookup = createPeerLookup(addon);
  const server = await acceptor(t);
  const a = steeredClient(t, server.port);
  const b = steeredClient(t, server.port);
  const pidOf = (socket) => {
    const owner = lookup.socketOwner(socket);
    const found = owner && lookup.processOwning(owner);
    return found && found.pid;
  };
  const steps = [
    // The first connection is read from the whole descriptor table.
    [a, 'open'],
    // Closed, then opened again: the new socket takes the old descriptor.
    [a, 'close 0', 'open'],
    // A second one while the first is open: the remembered descriptor now
    // holds another socket of the same process.
    [a, 'open'],
    // Another process's socket on a descriptor number the first has used.
    [b, 'open'],
    [a, 'close 1', 'close 2', 'open'],
  ];
  for (const [peer, ...lines] of steps) {
    for (const line of lines) peer.tell(line);
    const socket = await server.next();
    assert.equal(pidOf(socket), peer.pid, lines.join(', '));
    assert.equal(lookup.executableOf(socket), NODE, lines.join(', '));
  }
});

test('the native lookup names the client over IPv6 loopback too', async (t) => {
  const addon = addonOrSkip(t);
  if (!addon) return;
  let server;
  try {
    server = await acceptor(t, '::1');
  } catch {
    t.skip('no IPv6 loopback here');
    return;
  }
  clientProcess(t, '::1', server.port);
  const socket = await server.next();
  assert.equal(createPeerLookup(addon).executableOf(socket), NODE);
});

test('an address pair with no connection behind it names no application', async (t) => {
  const addon = addonOrSkip(t);
  if (!addon) return;
  const server = await acceptor(t);
  const closedPort = await freePort();
  const gone = clientProcess(t, '127.0.0.1', server.port);
  const left = await server.next();
  const remote = { remoteAddress: left.remoteAddress, remotePort: left.remotePort, localAddress: left.localAddress, localPort: left.localPort };
  gone.child.kill('SIGKILL');
  await gone.exited;

  const cases = [
    ['no socket at either end', { remoteAddress: '127.0.0.1', remotePort: closedPort, localAddress: '127.0.0.1', localPort: closedPort }],
    // The kernel answers a lookup whose first end is a listening port with
    // the listener itself: that is no client.
    ['the client end is a listener', { remoteAddress: '127.0.0.1', remotePort: server.port, localAddress: '127.0.0.1', localPort: closedPort }],
    ['the client has exited', remote],
    ['a socket without an address', { remoteAddress: undefined, remotePort: undefined, localAddress: '127.0.0.1', localPort: server.port }],
  ];
  const lookups = [['native', createPeerLookup(addon)], ['/proc', createPeerLookup(null)]];
  for (const [name, lookup] of lookups) {
    for (const [what, socket] of cases) {
      assert.equal(lookup.socketOwner(socket), undefined, `${name}: ${what}`);
      assert.equal(lookup.executableOf(socket), undefined, `${name}: ${what}`);
    }
  }
});

test('without a working native lookup the /proc path still names the client', async (t) => {
  const dir = tempDir(t);
  const broken = path.join(dir, 'peerlookup.node');
  fs.writeFileSync(broken, 'not a shared library\n');
  const server = await acceptor(t);
  clientProcess(t, '127.0.0.1', server.port);
  const socket = await server.next();
  for (const [what, file] of [['missing', path.join(dir, 'absent.node')], ['not a library', broken], ['none named', null]]) {
    const lookup = createPeerLookup(file);
    assert.equal(lookup.native, false, what);
    assert.equal(lookup.executableOf(socket), NODE, what);
  }
});

// A client that sends its request and is gone before the origin answers:
// its application is found while its request is decided, not after the
// reply, when nothing is left to find.
test('a client that leaves before the reply keeps its application in the log', async (t) => {
  const modes = [['native lookup', {}], ['/proc lookup', { OVELIX_PEER_ADDON: path.join(tempDir(t), 'absent.node') }]];
  for (const [mode, env] of modes) {
    await t.test(mode, async (tt) => {
      if (mode === 'native lookup' && !addonOrSkip(tt)) return;
      const engine = await startEngine(tt, { env });
      await engine.configure({ enabled: true, lists: [], userRules: '' });
      let release;
      const arrived = new Promise((resolve) => {
        const origin = http.createServer((req, res) => {
          resolve();
          release = () => res.end('late');
        });
        origin.listen(0, '127.0.0.1', () => {
          tt.after(() => new Promise((r) => { origin.closeAllConnections(); origin.close(r); }));
          const port = origin.address().port;
          const code = `
            const s = require('node:net').connect(${engine.proxyPort}, '127.0.0.1', () => {
              s.write('GET http://127.0.0.1:${port}/slow HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\n\\r\\n');
            });
            process.stdin.resume();`;
          const child = spawn(process.execPath, ['-e', code], { stdio: ['pipe', 'ignore', 'ignore'] });
          const exited = new Promise((r) => child.once('exit', r));
          tt.after(() => { child.kill('SIGKILL'); return exited; });
          origin.once('request', () => {
            child.kill('SIGKILL');
            exited.then(() => release());
          });
        });
      });
      await withTimeout(arrived, WAIT_MS, 'the request at the origin');
      const [entry] = await engine.logEntries(1);
      assert.equal(entry.url.endsWith('/slow'), true);
      assert.equal(entry.app, NODE);
    });
  }
});

test('the lookup service answers every lookup queued at once, each by its own id', async (t) => {
  const addon = addonOrSkip(t);
  if (!addon) return;
  const native = require(addon);
  const server = await acceptor(t);
  const peer = steeredClient(t, server.port);
  const theirs = [];
  for (let i = 0; i < 12; i++) {
    peer.tell('open');
    theirs.push(await server.next());
  }
  const own = net.connect(server.port, '127.0.0.1');
  t.after(() => own.destroy());
  const fromSelf = await server.next();
  const gone = clientProcess(t, '127.0.0.1', server.port);
  const leaving = await server.next();
  const left = { remoteAddress: leaving.remoteAddress, remotePort: leaving.remotePort, localAddress: leaving.localAddress, localPort: leaving.localPort };
  gone.child.kill('SIGKILL');
  await gone.exited;

  // Twelve of one process (read in one pass), the engine's own connection
  // and one whose client has exited.
  const asked = [...theirs.map((s) => [s, NODE]), [fromSelf, undefined], [left, undefined]];
  const answers = new Map();
  const svc = await withTimeout(new Promise((resolve) => {
    const s = native.peerService(process.pid, (list) => {
      for (let i = 0; i < list.length; i += 4) answers.set(list[i], list.slice(i + 1, i + 4));
      if (answers.size === asked.length) resolve(s);
    });
    asked.forEach(([socket], i) => s.lookup(i + 1, socket.remoteAddress, socket.remotePort, socket.localAddress, socket.localPort));
  }), WAIT_MS, 'every answer');
  const inPlace = (s, pairs) => svc.quick(s.remoteAddress, s.remotePort, s.localAddress, s.localPort, pairs);
  asked.forEach(([, want], i) => {
    const [exe, pid, fd] = answers.get(i + 1);
    assert.equal(exe, want, `lookup ${i + 1}`);
    // Where it was found: the same socket, read again in place.
    if (want) {
      const s = asked[i][0];
      assert.equal(pid, peer.pid, `lookup ${i + 1}`);
      assert.equal(inPlace(s, [pid, fd]), NODE, `lookup ${i + 1} in place`);
      assert.equal(inPlace(s, [pid, fd + 1000, pid, fd]), NODE, `lookup ${i + 1} in place, the second pair`);
      // A process with few descriptors is read whole.
      assert.equal(inPlace(s, [pid, fd + 1000]), NODE, `lookup ${i + 1} elsewhere in its process`);
      assert.equal(inPlace(s, [process.pid, fd]), undefined, `lookup ${i + 1} in this process (never taken)`);
    }
  });
  // A connection nobody holds any more is answered in place.
  assert.equal(inPlace(left, [peer.pid, 3]), null, 'a client that has gone');
  // One among many descriptors is found in place only where it is named:
  // reading them all is the thread's.
  for (let i = 0; i < 80; i++) peer.tell('open');
  let last;
  for (let i = 0; i < 80; i++) last = await server.next();
  assert.equal(inPlace(last, [peer.pid, 3]), undefined, 'the last of 92 sockets, another descriptor named');
  let other;
  const found = await withTimeout(new Promise((resolve) => {
    other = native.peerService(process.pid, resolve);
    other.lookup(1, last.remoteAddress, last.remotePort, last.localAddress, last.localPort);
  }), WAIT_MS, 'the last socket from the thread');
  other.close();
  assert.deepEqual(found.slice(1, 3), [NODE, peer.pid]);
  assert.equal(inPlace(last, [peer.pid, found[3]]), NODE, 'the last of 92 sockets, its descriptor named');

  for (const args of [[1, 'not an address', 1, '127.0.0.1', 2], [1, '127.0.0.1', 0, '127.0.0.1', 2], [1, '::1', 5, '127.0.0.1', 2], [1, '127.0.0.1']]) {
    assert.throws(() => svc.lookup(...args), TypeError, JSON.stringify(args));
  }
  svc.close();
  assert.throws(() => svc.lookup(1, '127.0.0.1', 5, '127.0.0.1', 6), /closed/);
  svc.close();
});

test('a lookup the service leaves unanswered is given up after two seconds; a failed one is made in place', async () => {
  let clock = 0;
  let deliver;
  const asked = [];
  const lookup = createPeerLookup(null, {
    startService: (skipPid, onResults) => {
      deliver = onResults;
      return { lookup: (id) => asked.push(id), close() {} };
    },
    now: () => clock,
  });
  const socket = { remoteAddress: '127.0.0.1', remotePort: 40000, localAddress: '127.0.0.1', localPort: 8080 };
  const heard = [];
  // A lookup starts once the code that asked for it is done.
  const ask = async (name) => {
    const peer = lookup.appOf(socket);
    peer.when((app) => heard.push([name, app]));
    await turn();
    return peer;
  };
  const first = await ask('first');
  clock = 1500;
  const second = await ask('second');
  clock = 1999;
  lookup.giveUpLate();
  assert.deepEqual(heard, []);
  clock = 2000;
  lookup.giveUpLate();
  assert.deepEqual(heard, [['first', undefined]]);
  // Too late: the answer changes nothing.
  deliver([asked[0], '/usr/bin/late', 0, -1]);
  assert.equal(first.app, undefined);
  // In time, even after the other was given up.
  deliver([asked[1], '/usr/bin/found', 0, -1]);
  assert.deepEqual(heard, [['first', undefined], ['second', '/usr/bin/found']]);
  assert.equal(second.known, true);
  // The service could not ask the kernel: the lookup is made here (this
  // socket is no connection, so it names nobody), at once.
  await ask('third');
  deliver([asked[2], -1, 0, -1]);
  assert.deepEqual(heard.at(-1), ['third', undefined]);
  // A waiter that throws does not keep the others from hearing.
  const fourth = lookup.appOf(socket);
  const order = [];
  fourth.when(() => {
    order.push('a');
    throw new Error('one waiter fails');
  });
  fourth.when(() => order.push('b'));
  await turn();
  const written = [];
  const write = process.stderr.write;
  process.stderr.write = (text) => written.push(String(text));
  try {
    deliver([asked[3], '/usr/bin/x', 0, -1]);
  } finally {
    process.stderr.write = write;
  }
  assert.deepEqual(order, ['a', 'b']);
  assert.match(written.join(''), /one waiter fails/);
});

// The client still holds its connection while its process is sought: no
// answer, the engine's own or the site's, leaves before the lookup is done.
test('answers wait until the requesting application is known, and the log names it', async (t) => {
  const big = Buffer.alloc(2 * 1024 * 1024, 0x61);
  const site = await serve(t, { '/small': [200, 'small'], '/big': [200, big] });
  const closedPort = await freePort();
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  engine.applyConfig({ enabled: true, lists: [], userRules: '||blocked.example^' });
  // Each connection's lookup is one this test answers; `held` is settled
  // once the engine waits for it, its request read.
  const nextPeer = () => new Promise((resolve) => {
    engine.proxyServer.once('connection', (socket) => {
      const peer = new PeerApp();
      const when = peer.when.bind(peer);
      const held = new Promise((heard) => {
        peer.when = (fn) => {
          heard();
          return when(fn);
        };
      });
      socket.ovelixApp = peer;
      resolve({ peer, held });
    });
  });
  const cases = [
    ['a blocked address', 'http://blocked.example/ad.gif', 403, undefined],
    ['a small answer', site.url('/small'), 200, Buffer.from('small')],
    ['a large answer', site.url('/big'), 200, big],
    ['a site that is not there', `http://127.0.0.1:${closedPort}/`, 502, undefined],
  ];
  for (const [i, [what, url, status, body]] of cases.entries()) {
    const arrival = nextPeer();
    let answered = false;
    const reply = withTimeout(new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: engine.proxyPort, path: url, agent: false }, (res) => {
        answered = true;
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      }).on('error', reject);
    }), WAIT_MS, what);
    const hits = site.hits.length;
    const { peer, held } = await withTimeout(arrival, WAIT_MS, `${what}: the connection`);
    await withTimeout(held, WAIT_MS, `${what}: the engine to wait for the application`);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(answered, false, `${what}: answered before the application was known`);
    assert.equal(site.hits.length, hits, `${what}: asked of the site before the application was known`);
    peer.settle(`/opt/app-${i}/bin/app`);
    const got = await reply;
    assert.equal(got.status, status, what);
    if (body) assert.ok(got.body.equals(body), `${what}: ${got.body.length} bytes`);
  }
  const r = await request(servers.controlPort, 'GET', '/log?after=0', undefined, { 'x-ovelix-token': TOKEN });
  const { entries } = JSON.parse(r.body);
  assert.deepEqual(entries.map((e) => [e.url, e.app]), cases.map(([, url], i) => [url, `/opt/app-${i}/bin/app`]));
});

// A lookup whose service thread is scripted by the test: what it was asked
// (`queued`), where it was told to look in place (`tries`), what that look
// answers (`inPlace`), and `deliver` for the thread's answers.
function scriptedService(inPlace) {
  const service = { queued: [], tries: [], inPlace, onResults: null };
  service.deliver = (results) => service.onResults(results);
  service.lookup = createPeerLookup(null, {
    startService: (skipPid, onResults) => {
      service.onResults = onResults;
      return {
        lookup: (id) => service.queued.push(id),
        quick: (...args) => {
          service.tries.push([...args[4]]);
          return service.inPlace;
        },
        close() {},
      };
    },
  });
  return service;
}

test('a client whose new connections keep its last descriptors is found in place, while that mostly pays', async () => {
  const service = scriptedService('/usr/bin/tool');
  const { lookup, queued, tries, deliver } = service;
  const socket = { remoteAddress: '127.0.0.1', remotePort: 40000, localAddress: '127.0.0.1', localPort: 8080 };
  const ask = async () => {
    const peer = lookup.appOf(socket);
    await turn();
    return peer;
  };
  // Nothing found yet: to the thread.
  await ask();
  assert.equal(queued.length, 1);
  deliver([queued[0], '/usr/bin/tool', 4321, 7]);
  // The next connection is read where the last one was found.
  const next = await ask();
  assert.deepEqual([next.known, next.app], [true, '/usr/bin/tool']);
  assert.deepEqual(tries, [[4321, 7]]);
  assert.equal(queued.length, 1);
  // A miss goes to the thread; what it finds is read first from then on,
  // beside the place before.
  service.inPlace = undefined;
  assert.equal((await ask()).known, false);
  assert.equal(queued.length, 2);
  deliver([queued[1], '/usr/bin/tool', 4321, 8]);
  // No longer paying: tried once in 32 connections, and each miss still
  // goes to the thread.
  tries.length = 0;
  for (let i = 0; i < 64; i++) assert.equal((await ask()).known, false);
  assert.deepEqual(tries, [[4321, 8, 4321, 7], [4321, 8, 4321, 7]]);
  assert.equal(queued.length, 66);
});

// A caller that waits for the application (a plain request goes out only
// once it is known) has it looked for in place at once, where the last
// sockets were found, whatever that scored lately; only what is not found
// there makes the trip to the thread.
test('a waited lookup is answered in place when the socket is where the last ones were', async () => {
  const service = scriptedService(undefined);
  const { lookup, queued, tries, deliver } = service;
  const socket = { remoteAddress: '127.0.0.1', remotePort: 40000, localAddress: '127.0.0.1', localPort: 8080 };
  const waited = () => lookup.appOf(socket, { now: true });
  // Nowhere to look yet: to the thread, not tried in place.
  const first = waited();
  assert.equal(first.known, false);
  assert.deepEqual([queued.length, tries.length], [1, 0]);
  deliver([queued[0], '/usr/bin/tool', 4321, 7]);
  assert.equal(first.app, '/usr/bin/tool');
  // Misses on connections nobody waits for make the look in place rare...
  for (let i = 0; i < 8; i++) {
    lookup.appOf(socket);
    await turn();
  }
  tries.length = 0;
  queued.length = 0;
  // ...but a waited one is looked for at once, and each answer the look
  // gives is the lookup's: found, or nobody holds the socket any more.
  const cases = [
    ['found where the last one was', '/usr/bin/tool', '/usr/bin/tool', 0],
    ['nobody holds the socket', null, undefined, 0],
    ['not found in place: to the thread', undefined, undefined, 1],
  ];
  for (const [what, answer, app, trips] of cases) {
    service.inPlace = answer;
    queued.length = 0;
    const peer = waited();
    assert.deepEqual(tries.at(-1), [4321, 7], what);
    assert.equal(queued.length, trips, what);
    if (trips) {
      assert.equal(peer.known, false, what);
      deliver([queued[0], '/usr/bin/other', 999, 4]);
      assert.equal(peer.app, '/usr/bin/other', what);
    } else {
      assert.deepEqual([peer.known, peer.app], [true, app], what);
    }
  }
});
