'use strict';
// Spreading kept-alive client connections over the processes that serve the
// proxy port. Whichever process is first to accept a connection keeps it for
// its life, and a burst of new connections (a browser opening many at once)
// can leave one helper with most of them while another has one or none: the
// busy one then holds its clients back while cores sit idle.
//
// A helper whose event loop had no time to spare over the last moment asks
// now and then for one connection to be opened again, by answering a request
// with "Connection: close". The client opens a new connection, which goes to
// the process that accepts first: one waiting for work, not a busy one. A
// helper with time to spare closes nothing, so a lone client keeps its
// connection (and the process whose caches hold its work).

const { performance } = require('node:perf_hooks');

// Busy: the event loop worked this share of the last sample period or more.
const BUSY_SHARE = 0.95;
const SAMPLE_MS = 100;
// While busy, one request in this many on each connection closes it.
const CLOSE_EVERY = 100;

// Calls onShare(share) every periodMs with the share of that period this
// process's event loop worked (0-1). For the process's life; the timer alone
// does not hold the process open.
function watchUtilization(periodMs, onShare) {
  let last = performance.eventLoopUtilization();
  setInterval(() => {
    const now = performance.eventLoopUtilization();
    onShare(performance.eventLoopUtilization(now, last).utilization);
    last = now;
  }, periodMs).unref();
}

class ConnectionBalance {
  // `connections`, when given: how many client connections the process has
  // open now.
  constructor({ busyShare = BUSY_SHARE, every = CLOSE_EVERY, connections = null } = {}) {
    this.busyShare = busyShare;
    this.every = every;
    this.connections = connections;
    this.busy = false;
    this.retiring = false;
  }

  // The process is leaving: every connection closes after its answer. (A
  // connection marked `ovelixOneAnswer` does so in any case, unless it
  // carries a tunnel: see ProxyWorkers.)
  retire() {
    this.retiring = true;
  }

  // `utilization`: the share of the last period the event loop was working.
  sample(utilization) {
    this.busy = utilization >= this.busyShare;
  }

  start(periodMs = SAMPLE_MS) {
    watchUtilization(periodMs, (share) => this.sample(share));
    return this;
  }

  // Called for each request before it is answered; false when the request
  // came behind an answer that closes its connection and is not to be
  // served (it would be forwarded, and its answer never reach the client).
  // Only a GET or HEAD that is the one request the connection is answering
  // closes it: a request that changes something is not one to have a client
  // send again.
  admit(req, res) {
    const socket = req.socket;
    if (socket.ovelixClosing) return false;
    if (this.retiring || (socket.ovelixOneAnswer && !socket.ovelixTunnel)) {
      socket.ovelixClosing = true;
      res.shouldKeepAlive = false;
      return true;
    }
    // A decrypted connection costs a handshake to open again: it stays. So
    // does a process's only connection: opened again, it would spread
    // nothing, and its client would wait for the new one (and for its
    // application to be sought again) for nothing.
    if (!this.busy || socket.encrypted || (this.connections && this.connections() < 2)) return true;
    const served = socket.ovelixBusyServed + 1;
    if (served < this.every || res.socket !== socket || (req.method !== 'GET' && req.method !== 'HEAD')) {
      socket.ovelixBusyServed = served;
      return true;
    }
    socket.ovelixBusyServed = 0;
    socket.ovelixClosing = true;
    res.shouldKeepAlive = false;
    return true;
  }

  // Fields every proxied connection starts with.
  static prepare(socket) {
    socket.ovelixBusyServed = 0;
    socket.ovelixClosing = false;
  }
}

module.exports = { ConnectionBalance, BUSY_SHARE, watchUtilization };
