'use strict';
// A process holding idle loopback connections (both ends), as a busy
// machine's other programs would, so the socket table is big:
//   node holdsockets.cjs COUNT
// prints "ready" once all are open and exits when its standard input ends.
// The peer tests and the engine benchmarks start it.

const net = require('node:net');

const count = Number(process.argv[2]) || 0;
const server = net.createServer(() => {});
server.listen(0, '127.0.0.1', async () => {
  for (let i = 0; i < count; i++) {
    await new Promise((r) => { const s = net.connect(server.address().port, '127.0.0.1', r); s.on('error', r); });
  }
  process.stdout.write('ready\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
