'use strict';
// A process serving a listening socket its parent shares with it, the way a
// proxy helper does: it answers every request with its pid and reports how
// many times it was woken to accept (null when it polls the socket itself).

const http = require('node:http');
const { serveShared } = require('../launch.cjs');

const server = http.createServer((req, res) => res.end(String(process.pid)));
let acceptor = null;

process.on('message', (msg, handle) => {
  if (msg.t === 'listen') {
    let served = false;
    acceptor = serveShared(server, handle, () => {
      served = true;
    });
    const report = () => (served ? process.send({ t: 'serving', exclusive: acceptor !== null }) : setImmediate(report));
    report();
  } else if (msg.t === 'count') {
    process.send({ t: 'count', wakeups: acceptor ? acceptor.wakeups() : null });
  }
});
process.on('disconnect', () => process.exit(0));
