'use strict';
// A process serving a listening socket its parent shares with it, the way a
// proxy helper does: it answers every request with its pid and the
// connection's two ends as its accept gave them ("-" when it polls the
// socket itself), and reports how many times it was woken to accept (null
// when it polls).

const http = require('node:http');
const { serveShared } = require('../launch.cjs');

const server = http.createServer((req, res) => {
  const ends = req.socket.ovelixEnds;
  res.end(`${process.pid} ${ends ? `${ends.remoteAddress}:${ends.remotePort}>${ends.localAddress}:${ends.localPort}` : '-'}`);
});
let acceptor = null;

process.on('message', (msg, handle) => {
  if (msg.t === 'listen') {
    // Reported on the next turn: serveShared may call back before it returns.
    acceptor = serveShared(server, handle, () => setImmediate(() => process.send({ t: 'serving', exclusive: typeof acceptor.wakeups === 'function' })));
  } else if (msg.t === 'count') {
    process.send({ t: 'count', wakeups: acceptor && acceptor.wakeups ? acceptor.wakeups() : null });
  }
});
process.on('disconnect', () => process.exit(0));
