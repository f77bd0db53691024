'use strict';
// Tunnel throughput through the engine against a direct loopback connection,
// both measured in the same run, and the connect latency the engine adds.
// The direct copy is measured twice: between two Node ends (the same ends
// the engine's rows use) and between two native ends (bench_tunnel_native,
// plain sockets), which is what the engine should be judged against; the
// native ends are also run through the engine. Everything runs on 127.0.0.1
// and stops by itself.
//
// The row to judge the engine by: an undecrypted CONNECT tunnel of 1 GiB
// between native ends, as a ratio to the native direct copy.
//
//   node bench/engine/tunnel-throughput.cjs [--mb 1024] [--connects 300] [--rounds 3] [--no-app]
//        [--engine path/to/engine.cjs] [--native path/to/bench_tunnel_native]

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const MB = Number(opt('mb', 1024));
const CONNECTS = Number(opt('connects', 300));
const ROUNDS = Number(opt('rounds', 3));
// The built bundle's copy by default: it has the native peer lookup beside
// it, which the source folder lacks (without it every new connection reads
// the socket table).
const BUILT = path.join(__dirname, '..', '..', 'build', 'OvelixHalvon.app', 'Contents', 'Resources', 'engine.cjs');
const SCRIPT = path.resolve(opt('engine', fs.existsSync(BUILT) ? BUILT : path.join(__dirname, '..', '..', 'engine', 'engine.cjs')));
const NATIVE = [opt('native'), path.join(__dirname, '..', '..', 'build', 'bench', 'engine', 'bench_tunnel_native')]
  .find((p) => p && fs.existsSync(p));
const CHUNK = Buffer.alloc(64 * 1024, 0x5a);
// Without the application header the engine looks the peer process up in /proc.
const APP_HEADER = args.includes('--no-app') ? '' : 'X-Ovelix-App-Path: /usr/bin/bench\r\n';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Upload sink: counts bytes until the client half-closes, then answers with
// the count. Download source: on "down N", sends N bytes and closes.
function startServer() {
  const server = net.createServer({ allowHalfOpen: true }, (s) => {
    let count = 0;
    let mode = null;
    s.on('data', (c) => {
      if (mode === null) {
        const text = c.toString('latin1', 0, Math.min(c.length, 32));
        const m = /^down (\d+)\n/.exec(text);
        if (m) {
          mode = 'down';
          let left = Number(m[1]);
          const pump = () => {
            while (left > 0) {
              const n = Math.min(left, CHUNK.length);
              left -= n;
              if (!s.write(n === CHUNK.length ? CHUNK : CHUNK.subarray(0, n))) return s.once('drain', pump);
            }
            return s.end();
          };
          pump();
          return;
        }
        mode = 'up';
      }
      if (mode === 'up') count += c.length;
    });
    s.on('end', () => {
      if (mode !== 'down') s.end(String(count));
    });
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function startEngine(dataDir, proxyPort) {
  const child = spawn(process.execPath, [SCRIPT], {
    env: { OVELIX_DATA_DIR: dataDir, OVELIX_TOKEN: 'bench'.repeat(14) + 'xx', OVELIX_PROXY_PORT: String(proxyPort), HOME: os.tmpdir(), PATH: '/usr/bin:/bin' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('engine did not become ready')), 10000);
    child.stdout.on('data', (c) => {
      buf += c;
      if (buf.includes('\n')) {
        clearTimeout(timer);
        const ev = JSON.parse(buf.split('\n')[0]);
        if (ev.event !== 'ready') reject(new Error(JSON.stringify(ev)));
        else resolve(child);
      }
    });
  });
}

// Resolves with a socket to the server, either direct or through a tunnel.
function open(serverPort, proxyPort) {
  return new Promise((resolve, reject) => {
    if (!proxyPort) {
      const s = net.connect(serverPort, '127.0.0.1', () => resolve(s));
      s.on('error', reject);
      return;
    }
    const s = net.connect({ port: proxyPort, host: '127.0.0.1', allowHalfOpen: true });
    s.on('error', reject);
    let head = Buffer.alloc(0);
    const onData = (c) => {
      head = Buffer.concat([head, c]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.removeListener('data', onData);
      if (!/^HTTP\/1\.1 200 /.test(head.toString())) return reject(new Error(head.toString()));
      if (end + 4 < head.length) s.unshift(head.subarray(end + 4));
      return resolve(s);
    };
    s.on('data', onData);
    s.write(`CONNECT 127.0.0.1:${serverPort} HTTP/1.1\r\nHost: 127.0.0.1:${serverPort}\r\n${APP_HEADER}\r\n`);
  });
}

async function upload(serverPort, proxyPort, bytes) {
  const s = await open(serverPort, proxyPort);
  const t0 = process.hrtime.bigint();
  let left = bytes;
  await new Promise((resolve) => {
    const pump = () => {
      while (left > 0) {
        left -= CHUNK.length;
        if (!s.write(CHUNK)) return s.once('drain', pump);
      }
      s.end();
      return resolve();
    };
    pump();
  });
  const reply = await new Promise((resolve) => {
    let text = '';
    s.on('data', (c) => { text += c; });
    s.on('end', () => resolve(text));
  });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (Number(reply) !== bytes) throw new Error(`upload lost bytes: ${reply} of ${bytes}`);
  return bytes / 1e6 / secs;
}

async function download(serverPort, proxyPort, bytes) {
  const s = await open(serverPort, proxyPort);
  const t0 = process.hrtime.bigint();
  s.write(`down ${bytes}\n`);
  const got = await new Promise((resolve) => {
    let n = 0;
    s.on('data', (c) => { n += c.length; });
    s.on('end', () => {
      s.end();
      resolve(n);
    });
  });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (got !== bytes) throw new Error(`download lost bytes: ${got} of ${bytes}`);
  return bytes / 1e6 / secs;
}

async function connectTimes(serverPort, proxyPort) {
  const times = [];
  for (let i = 0; i < CONNECTS; i++) {
    const t0 = process.hrtime.bigint();
    const s = await open(serverPort, proxyPort);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    s.destroy();
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)] };
}

const best = (xs) => Math.max(...xs);

// The native server: its port, and a stop.
function startNativeServer() {
  const child = spawn(NATIVE, ['serve'], { stdio: ['pipe', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', (c) => resolve({ port: Number(String(c).trim()), stop: () => child.stdin.end() }));
  });
}

// One native transfer ('up' or 'down'); resolves with MB/s.
function native(mode, serverPort, bytes, proxyPort) {
  const argv = [mode, String(serverPort), String(bytes), ...(proxyPort ? [String(proxyPort)] : [])];
  return new Promise((resolve, reject) => {
    execFile(NATIVE, argv, { timeout: 120000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${mode}: ${stderr || err.message}`));
      else resolve(Number(stdout.trim()));
    });
  });
}

async function main() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-bench-'));
  const server = await startServer();
  const serverPort = server.address().port;
  const proxyPort = await freePort();
  const engine = await startEngine(path.join(dataDir, 'data'), proxyPort);
  const watchdog = setTimeout(() => {
    console.error('bench: took too long, stopping');
    engine.kill('SIGKILL');
    process.exit(2);
  }, 5 * 60 * 1000);
  try {
    const bytes = MB * 1024 * 1024;
    const r = { upDirect: [], upEngine: [], downDirect: [], downEngine: [], upNative: [], upNativeEngine: [], downNative: [], downNativeEngine: [] };
    const nativeServer = NATIVE ? await startNativeServer() : null;
    for (let i = 0; i < ROUNDS; i++) {
      r.upDirect.push(await upload(serverPort, 0, bytes));
      r.upEngine.push(await upload(serverPort, proxyPort, bytes));
      r.downDirect.push(await download(serverPort, 0, bytes));
      r.downEngine.push(await download(serverPort, proxyPort, bytes));
      if (nativeServer) {
        r.upNative.push(await native('up', nativeServer.port, bytes));
        r.upNativeEngine.push(await native('up', nativeServer.port, bytes, proxyPort));
        r.downNative.push(await native('down', nativeServer.port, bytes));
        r.downNativeEngine.push(await native('down', nativeServer.port, bytes, proxyPort));
      }
    }
    if (nativeServer) nativeServer.stop();
    await connectTimes(serverPort, proxyPort); // warm-up
    const cDirect = await connectTimes(serverPort, 0);
    const cEngine = await connectTimes(serverPort, proxyPort);
    const f = (x) => x.toFixed(0).padStart(6);
    console.log(`tunnel throughput, ${MB} MiB per transfer, best of ${ROUNDS} (MB/s):`);
    console.log(`  upload    direct ${f(best(r.upDirect))}   through engine ${f(best(r.upEngine))}   ratio ${(best(r.upEngine) / best(r.upDirect)).toFixed(2)}`);
    console.log(`  download  direct ${f(best(r.downDirect))}   through engine ${f(best(r.downEngine))}   ratio ${(best(r.downEngine) / best(r.downDirect)).toFixed(2)}`);
    if (NATIVE) {
      console.log('native ends (plain sockets), direct and through the engine (MB/s):');
      for (const [name, d, e] of [['upload  ', r.upNative, r.upNativeEngine], ['download', r.downNative, r.downNativeEngine]]) {
        console.log(`  ${name}  direct ${f(best(d))}   through engine ${f(best(e))}   ratio ${(best(e) / best(d)).toFixed(2)}` +
          `   (engine with Node ends against native direct: ${((name.startsWith('up') ? best(r.upEngine) : best(r.downEngine)) / best(d)).toFixed(2)})`);
      }
      const tunnel = Math.min(best(r.upNativeEngine) / best(r.upNative), best(r.downNativeEngine) / best(r.downNative));
      console.log(`undecrypted CONNECT tunnel, ${MB} MiB, against a native direct copy: ${tunnel.toFixed(2)} (the lower of the two directions)`);
    } else {
      console.log('native ends: not built (cmake --build build --target bench_tunnel_native, or --native PATH)');
    }
    console.log(`connect latency over ${CONNECTS} connections (ms): direct median ${cDirect.median.toFixed(3)} p95 ${cDirect.p95.toFixed(3)}; ` +
      `through engine median ${cEngine.median.toFixed(3)} p95 ${cEngine.p95.toFixed(3)}; added median ${(cEngine.median - cDirect.median).toFixed(3)}`);
  } finally {
    clearTimeout(watchdog);
    engine.stdin.end();
    engine.kill('SIGTERM');
    server.close();
    // The engine saves its files as it stops: remove them once it has gone.
    if (engine.exitCode === null && engine.signalCode === null) {
      await new Promise((resolve) => {
        const bound = setTimeout(resolve, 5000);
        engine.once('exit', () => { clearTimeout(bound); resolve(); });
      });
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(`bench: ${err.message}`);
  process.exit(1);
});
