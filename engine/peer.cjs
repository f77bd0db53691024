'use strict';
// Finding the application at the other end of a proxy connection.

const fs = require('node:fs');
const { performance } = require('node:perf_hooks');

// The application that a tunnel request names, or undefined.
function appFromHeader(header) {
  return typeof header === 'string' && header !== '' && !/[\r\n]/.test(header) ? header : undefined;
}

const recentPeerPids = [];

// The loopback TCP table: "clientPort:serverPort" -> socket inode. One
// reading serves every connection accepted before it began, so a burst of
// new connections costs one reading. It is read in place: the kernel
// formats it in about a millisecond, while a read handed to the thread pool
// takes many times longer on a busy machine.
let tcpTable = null;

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
// The table is kept as the kernel's text and searched for the one address
// pair asked for: splitting and parsing every line cost tens of
// milliseconds per connection on a machine with thousands of sockets.
function readTcpTable() {
  try {
    return readProcFile('/proc/net/tcp');
  } catch {
    return '';
  }
}

function tcpTableSince(acceptedAt) {
  if (!tcpTable || tcpTable.readAt < acceptedAt) {
    const readAt = performance.now();
    tcpTable = { readAt, text: readTcpTable() };
  }
  return tcpTable.text;
}

const hex4 = (port) => port.toString(16).toUpperCase().padStart(4, '0');

// The inode of the client's socket: the line whose local port is the
// client's and whose remote address is the proxy's (127.0.0.1:localPort).
function clientInode(text, clientPort, proxyPort) {
  const needle = `:${hex4(clientPort)} 0100007F:${hex4(proxyPort)} `;
  let at = text.indexOf(needle);
  while (at >= 0) {
    const start = text.lastIndexOf('\n', at) + 1;
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    const f = text.slice(start, end).trim().split(/\s+/);
    // The needle must be the end of the local address field.
    if (f.length >= 10 && f[1].endsWith(`:${hex4(clientPort)}`) && f[2] === `0100007F:${hex4(proxyPort)}`) return f[9];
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

// The executable of the local process at the other end of a proxy
// connection, or undefined. Processes that connected recently are checked
// first, since a browser opens many connections from one process.
function peerExecutable(socket) {
  if (process.platform !== 'linux' || !socket.remotePort) return undefined;
  const table = tcpTableSince(socket.ovelixAcceptedAt || 0);
  const inode = clientInode(table, socket.remotePort, socket.localPort);
  if (!inode || inode === '0') return undefined;
  const link = `socket:[${inode}]`;
  const self = String(process.pid);
  const tryPid = (pid) => {
    if (pid === self || !pidOwnsSocket(pid, link)) return undefined;
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
      const at = recentPeerPids.indexOf(pid);
      if (at >= 0) recentPeerPids.splice(at, 1);
      recentPeerPids.unshift(pid);
      if (recentPeerPids.length > 8) recentPeerPids.pop();
      return exe;
    } catch {
      return undefined;
    }
  };
  for (const pid of [...recentPeerPids]) {
    const exe = tryPid(pid);
    if (exe) return exe;
  }
  // A program not seen before: every process is checked, in place, because
  // a short-lived peer may be gone by the next turn of the event loop.
  // Newest processes first: a program that just started is the likelier peer.
  let pids;
  try {
    pids = fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n) && !recentPeerPids.includes(n));
  } catch {
    return undefined;
  }
  pids.sort((a, b) => Number(b) - Number(a));
  for (const pid of pids) {
    const exe = tryPid(pid);
    if (exe) return exe;
  }
  return undefined;
}

module.exports = { appFromHeader, peerExecutable };
