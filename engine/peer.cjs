'use strict';
// Finding the application at the other end of a proxy connection.
//
// Two steps: the client's socket (its inode and owner), then the process
// holding it. The native lookup beside this module (peerlookup.node) asks the
// kernel for the one socket by its address pair, so a lookup costs the same
// with two hundred or ten thousand sockets on the machine, and scans the
// descriptors of the socket owner's processes without leaving C. Without it
// (not built, or the kernel refuses the query) the loopback socket table in
// /proc is searched instead, and the descriptors are read from here.
//
// The engine looks peers up through the addon's lookup service, on a thread
// of its own, so no connection waits while another's peer is sought (a miss
// reads every descriptor of a process: a millisecond for a browser). Callers
// hold a connection's answers until its peer is known, so the client is
// still connected while it is sought. Without the service the lookup runs in
// place, on the event loop.

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { reportFault } = require('./util.cjs');

const RECENT_PEERS = 8;
// A lookup the service has not answered by then is given up (the answers
// it held go out, without the application).
const SERVICE_PATIENCE_MS = 2000;
// See quickly() in createPeerLookup.
const QUICK_MAX = 4;
const QUICK_RETRY = 32;
const QUICK_PAIRS = 2;

// The application at the other end of one connection, sought once. when(fn)
// runs fn(app) at once when it is known, else once it is.
class PeerApp {
  constructor(known = false, app = undefined) {
    this.known = known;
    this.app = app;
    this.waiting = null;
  }

  settle(app) {
    if (this.known) return;
    this.known = true;
    this.app = app;
    const waiting = this.waiting;
    this.waiting = null;
    if (!waiting) return;
    for (const fn of waiting) {
      try {
        fn(app);
      } catch (err) {
        // One waiter's fault is reported; the others still hear.
        reportFault('a connection failed', err);
      }
    }
  }

  when(fn) {
    if (this.known) fn(this.app);
    else if (this.waiting) this.waiting.push(fn);
    else this.waiting = [fn];
  }
}

// The application that a tunnel request names, or undefined.
function appFromHeader(header) {
  return typeof header === 'string' && header !== '' && !/[\r\n]/.test(header) ? header : undefined;
}

// The native lookup, or null when it is not there or does not load.
// Loaded once per file: the peer lookup and the helpers' acceptor share it,
// and a file that fails is reported once.
const loadedAddons = new Map();
function loadAddon(file) {
  if (!file || process.platform !== 'linux') return null;
  const key = path.resolve(file);
  if (!loadedAddons.has(key)) loadedAddons.set(key, requireAddon(key));
  return loadedAddons.get(key);
}

function requireAddon(file) {
  try {
    const addon = require(file);
    return typeof addon.socketOwner === 'function' && typeof addon.processOwning === 'function' ? addon : null;
  } catch (err) {
    if (err && err.code !== 'MODULE_NOT_FOUND') {
      process.stderr.write(`peer lookup: ${path.basename(file)} did not load (${err.message}); reading /proc instead\n`);
    }
    return null;
  }
}

// One large read into a kept buffer: the kernel formats the table again for
// every read call, so small chunked reads cost many times more.
let procBuffer = Buffer.allocUnsafe(1024 * 1024);

function readProcFile(file) {
  const fd = fs.openSync(file, 'r');
  try {
    let used = 0;
    for (;;) {
      if (used === procBuffer.length) {
        const bigger = Buffer.allocUnsafe(procBuffer.length * 2);
        procBuffer.copy(bigger, 0, 0, used);
        procBuffer = bigger;
      }
      const n = fs.readSync(fd, procBuffer, used, procBuffer.length - used, null);
      if (n === 0) break;
      used += n;
    }
    return procBuffer.toString('latin1', 0, used);
  } finally {
    fs.closeSync(fd);
  }
}

// The proxy listens on 127.0.0.1 only, so its peers are all in the IPv4 table.
function readTcpTable() {
  try {
    return readProcFile('/proc/net/tcp');
  } catch {
    return '';
  }
}

const hex4 = (port) => port.toString(16).toUpperCase().padStart(4, '0');

// The client's socket in the table's text: the line whose local port is the
// client's and whose remote address is the proxy's (127.0.0.1:proxyPort).
// The text is searched for the one pair rather than parsed: parsing every
// line cost tens of milliseconds on a machine with thousands of sockets.
function ownerInTable(text, clientPort, proxyPort) {
  const needle = `:${hex4(clientPort)} 0100007F:${hex4(proxyPort)} `;
  let at = text.indexOf(needle);
  while (at >= 0) {
    const start = text.lastIndexOf('\n', at) + 1;
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    const f = text.slice(start, end).trim().split(/\s+/);
    // The needle must be the end of the local address field.
    if (f.length >= 10 && f[1].endsWith(`:${hex4(clientPort)}`) && f[2] === `0100007F:${hex4(proxyPort)}`) {
      return { inode: Number(f[9]), uid: Number(f[7]) };
    }
    at = text.indexOf(needle, at + 1);
  }
  return undefined;
}

// Reading one process's descriptor links is cheap enough to do in place.
function pidOwnsSocket(pid, link) {
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === link) return true;
    } catch {
      // The descriptor closed meanwhile.
    }
  }
  return false;
}

function executableOfPid(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
  } catch {
    return undefined;
  }
}

// After reaching pid_max the kernel hands out pids upwards from this one
// again; the ones below it were all taken at boot.
const PIDS_AFTER_WRAP = 300;

// Pids in the order the kernel handed them out, the latest first: back from
// `last` (the last pid handed out, 0 when unknown) to the restart point, then
// those above `last` (started before the pids wrapped), then the boot's. The
// native lookup orders its scan the same way.
function scanOrder(pids, last) {
  const top = last > 0 ? last : Infinity;
  const rank = (pid) => (pid > top ? 1 : pid >= PIDS_AFTER_WRAP ? 0 : 2);
  return pids.slice().sort((a, b) => rank(a) - rank(b) || b - a);
}

function lastPid() {
  try {
    return Number.parseInt(fs.readFileSync('/proc/sys/kernel/ns_last_pid', 'latin1'), 10) || 0;
  } catch {
    return 0;
  }
}

// The process holding the socket, read from here: the given pids first, then
// every process, the most recently started first (a program that just started
// is the likelier peer).
function processOwningFromProc(inode, firstPids, skipPid) {
  const link = `socket:[${inode}]`;
  const tryPid = (pid) => {
    if (pid === skipPid || !pidOwnsSocket(pid, link)) return undefined;
    const exe = executableOfPid(pid);
    return exe ? { pid, exe } : undefined;
  };
  for (const pid of firstPids) {
    const found = tryPid(pid);
    if (found) return found;
  }
  let pids;
  try {
    pids = fs.readdirSync('/proc').filter((n) => /^[1-9][0-9]*$/.test(n)).map(Number)
      .filter((pid) => !firstPids.includes(pid));
  } catch {
    return undefined;
  }
  for (const pid of scanOrder(pids, lastPid())) {
    const found = tryPid(pid);
    if (found) return found;
  }
  return undefined;
}

// A lookup with its own recent peers. `addonFile` names the native lookup;
// null (or a file that does not load) leaves the /proc path alone. Tests
// give `startService(skipPid, onResults)` in place of the addon's service
// and their own clock (`now`).
function createPeerLookup(addonFile, { startService = null, now = () => performance.now() } = {}) {
  const native = loadAddon(addonFile);
  const recentPids = [];
  // The table read from /proc: one reading serves every connection accepted
  // before it began, so a burst of new connections costs one reading.
  let table = null;

  function ownerFromTable(socket) {
    const acceptedAt = socket.ovelixAcceptedAt || 0;
    if (!table || table.readAt < acceptedAt) {
      const readAt = performance.now();
      table = { readAt, text: readTcpTable() };
    }
    return ownerInTable(table.text, socket.remotePort, socket.localPort);
  }

  // The client socket's { inode, uid }, or undefined when there is none (a
  // closed socket's inode is 0).
  function socketOwner(socket) {
    if (process.platform !== 'linux' || !socket.remotePort || !socket.localPort) return undefined;
    let owner;
    let asked = false;
    if (native && socket.remoteAddress && socket.localAddress) {
      try {
        owner = native.socketOwner(socket.remoteAddress, socket.remotePort, socket.localAddress, socket.localPort);
        asked = true;
      } catch {
        // The kernel could not be asked: the table answers instead.
      }
    }
    if (!asked) owner = ownerFromTable(socket);
    return owner && owner.inode > 0 ? { inode: owner.inode, uid: owner.uid } : undefined;
  }

  // { pid, exe } of the process holding the socket, or undefined.
  function processOwning(owner) {
    if (native) {
      try {
        return native.processOwning(owner.inode, owner.uid, recentPids, process.pid);
      } catch {
        // /proc could not be read from there; try from here.
      }
    }
    return processOwningFromProc(owner.inode, recentPids, process.pid);
  }

  // The executable of the local process at the other end of a connection,
  // or undefined. A browser opens many connections from one process, so the
  // processes that connected recently are checked first.
  function executableOf(socket) {
    const owner = socketOwner(socket);
    if (!owner) return undefined;
    const found = processOwning(owner);
    if (!found) return undefined;
    const at = recentPids.indexOf(found.pid);
    if (at >= 0) recentPids.splice(at, 1);
    recentPids.unshift(found.pid);
    if (recentPids.length > RECENT_PEERS) recentPids.pop();
    return found.exe;
  }

  function executableOrNone(socket) {
    try {
      return executableOf(socket);
    } catch {
      return undefined;
    }
  }

  // The lookup service, started with the first lookup; null without one.
  let service;
  const waiting = new Map(); // id -> { peer, socket, at }
  let nextId = 1;
  let sweep = null;

  // The processes and descriptors of the last sockets the service found
  // ([pid, fd, pid, fd], newest first). A program making one connection
  // after another gives each a descriptor its last ones had (the one just
  // closed, or with a client that opens the next before closing the last,
  // one of two): such a connection is checked in place (a link read a pair)
  // and needs no trip to the thread. The check is made while it mostly
  // pays (a score a hit raises by one and a miss lowers by two), else once
  // in QUICK_RETRY connections.
  let lastFound = [];
  let quickScore = 1;
  let sinceQuick = 0;

  function quickDue() {
    return lastFound.length > 0 && (quickScore > 0 || sinceQuick + 1 >= QUICK_RETRY);
  }

  function found(pid, fd) {
    if (lastFound[0] === pid && lastFound[1] === fd) return;
    lastFound = [pid, fd, ...lastFound.slice(0, 2 * (QUICK_PAIRS - 1))];
    for (let i = 2; i < lastFound.length; i += 2) {
      if (lastFound[i] === pid && lastFound[i + 1] === fd) lastFound.splice(i, 2);
    }
  }

  // The executable, null when nobody holds the socket any more, or
  // undefined when it is not found in place.
  function quickly(svc, ends) {
    sinceQuick = 0;
    let exe;
    try {
      exe = svc.quick(ends.remoteAddress, ends.remotePort, ends.localAddress, ends.localPort, lastFound);
    } catch {
      exe = undefined;
    }
    quickScore = exe !== undefined ? Math.min(QUICK_MAX, quickScore + 1) : Math.max(0, quickScore - 2);
    return exe;
  }

  function onResults(list) {
    for (let i = 0; i < list.length; i += 4) {
      const w = waiting.get(list[i]);
      if (!w) continue;
      waiting.delete(list[i]);
      // A number: the kernel or /proc could not be asked from the service's
      // thread; the lookup is tried here, as without it.
      const result = list[i + 1];
      if (typeof result === 'string' && list[i + 2] > 0) found(list[i + 2], list[i + 3]);
      w.peer.settle(typeof result === 'number' ? executableOrNone(w.socket) : result);
    }
  }

  // Called by a timer while lookups wait (tests call it themselves).
  function giveUpLate() {
    const at = now();
    for (const [id, w] of waiting) {
      if (at - w.at < SERVICE_PATIENCE_MS) break;
      waiting.delete(id);
      w.peer.settle(undefined);
    }
    if (waiting.size === 0) {
      clearInterval(sweep);
      sweep = null;
    }
  }

  function serviceOf() {
    if (service === undefined) {
      service = null;
      const start = startService || (native && typeof native.peerService === 'function' ? native.peerService : null);
      if (start) {
        try {
          service = start(process.pid, onResults);
        } catch {
          service = null;
        }
      }
    }
    return service;
  }

  // The PeerApp of a connection, its lookup under way. A trip to the thread
  // starts at once, so the thread works while the request is decided; work
  // in place (a look where the last sockets were found, or the whole lookup
  // without the service) waits until the code that asked is done: a request
  // is on its way to the site by then, and answers wait for the lookup
  // anyway. With `now` (the caller waits for the application before it goes
  // on) the look in place is made at once, whatever it scored lately: the
  // caller waits either way, and a look that finds the socket (the most
  // often) spares the trip to the thread and back, several times its cost.
  function appOf(socket, { now = false } = {}) {
    const peer = new PeerApp();
    if (now) {
      start(peer, socket, true);
    } else if (!serviceOf() || quickDue()) {
      queueMicrotask(() => start(peer, socket, true));
    } else {
      if (lastFound.length) sinceQuick += 1;
      start(peer, socket, false);
    }
    return peer;
  }

  // A connection's ends may be known already (`ovelixEnds`, from its accept).
  function start(peer, socket, inPlace) {
    const ends = socket.ovelixEnds || socket;
    const svc = ends.remotePort && ends.localPort && ends.remoteAddress && ends.localAddress ? serviceOf() : null;
    if (svc) {
      const exe = inPlace && lastFound.length > 0 ? quickly(svc, ends) : undefined;
      if (exe !== undefined) {
        peer.settle(exe === null ? undefined : exe);
        return;
      }
      const id = nextId++;
      try {
        svc.lookup(id, ends.remoteAddress, ends.remotePort, ends.localAddress, ends.localPort);
        waiting.set(id, { peer, socket, at: now() });
        if (!sweep) {
          sweep = setInterval(giveUpLate, SERVICE_PATIENCE_MS / 4);
          sweep.unref();
        }
        return;
      } catch {
        // Looked up here instead.
      }
    }
    peer.settle(executableOrNone(socket));
  }

  return { native: native !== null, socketOwner, processOwning, executableOf, appOf, giveUpLate };
}

// The engine's own lookup. Tests run the engine from the source folder and
// name the built addon through OVELIX_PEER_ADDON; the application's bundle
// has it beside this module.
function addonFile() {
  return process.env.OVELIX_PEER_ADDON || path.join(__dirname, 'peerlookup.node');
}

let shared = null;

// The PeerApp of a proxy connection, its lookup started (see appOf in
// createPeerLookup for `now`).
function peerApp(socket, options) {
  if (!shared) shared = createPeerLookup(addonFile());
  return shared.appOf(socket, options);
}

// The engine's native addon, or null where it does not load.
function engineAddon() {
  return loadAddon(addonFile());
}

module.exports = { appFromHeader, PeerApp, peerApp, createPeerLookup, engineAddon, scanOrder };
