'use strict';
// The engine's own client for plain-HTTP requests without a body: every way
// a site can frame its answer, answers that must fail rather than pass on
// cut or ambiguous, and the reuse of kept connections.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { PassThrough } = require('node:stream');
const { UpstreamPool, ResponseParser } = require('../upstream.cjs');
const { withTimeout, startEngine, WAIT_MS } = require('./support.cjs');

// A raw origin: `answer(head, socket, connection)` writes what the site
// sends for each request head; it sees every head and connection.
async function scriptedOrigin(t, answer) {
  const seen = { heads: [], connections: 0 };
  const sockets = new Set();
  const server = net.createServer((s) => {
    const connection = ++seen.connections;
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let buf = '';
    s.on('data', (c) => {
      buf += c.toString('latin1');
      let end;
      while ((end = buf.indexOf('\r\n\r\n')) >= 0) {
        const head = buf.slice(0, end);
        buf = buf.slice(end + 4);
        seen.heads.push(head);
        answer(head, s, connection);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => {
    for (const s of sockets) s.destroy();
    server.close(r);
  }));
  seen.port = server.address().port;
  return seen;
}

// One request through the pool: { status, reason, headers, body } or { error }.
function fetchVia(pool, port, { method = 'GET', path = '/', headers = ['Host', `127.0.0.1:${port}`] } = {}) {
  return withTimeout(new Promise((resolve) => {
    const call = pool.request({ host: '127.0.0.1', port, method, path, headers });
    call.on('error', (err) => resolve({ error: err.message }));
    call.on('response', (up) => {
      const sink = new PassThrough();
      const chunks = [];
      sink.on('data', (c) => chunks.push(c));
      up.on('error', (err) => resolve({ status: up.statusCode, error: err.message }));
      sink.on('end', () => resolve({
        status: up.statusCode, reason: up.statusMessage, headers: up.headers, body: Buffer.concat(chunks).toString('latin1'),
      }));
      sink.on('close', () => { if (!sink.readableEnded) resolve({ status: up.statusCode, error: 'cut' }); });
      up.pipe(sink);
    });
    call.end();
  }), WAIT_MS, `${method} ${path}`);
}

test('answers of every framing arrive whole, and the connection is reused only when the answer allows it', async (t) => {
  const cases = [
    // [name, what the site sends, expected body, connection reused]
    ['length', 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello', 'hello', true],
    ['chunked with extensions and trailers', 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' +
      '5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n', 'hello world', true],
    ['read to the close', 'HTTP/1.1 200 OK\r\n\r\nuntil the end', 'until the end', false],
    ['HTTP/1.0 with a length', 'HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok', 'ok', false],
    ['connection: close', 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok', 'ok', false],
    ['interim answers first', 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n' +
      'HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes', 'yes', true],
    ['no content', 'HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n', '', true],
    ['not modified', 'HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n', '', true],
    ['same length twice', 'HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok', 'ok', true],
    ['bytes after the answer', 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA', 'ok', false],
  ];
  for (const [name, reply, body, reused] of cases) {
    await t.test(name, async (tt) => {
      const origin = await scriptedOrigin(tt, (head, s) => {
        s.write(reply);
        if (!reused && !/^HTTP\/1\.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA/.test(reply)) s.end();
      });
      const pool = new UpstreamPool();
      tt.after(() => pool.close());
      for (let i = 0; i < 2; i++) {
        const r = await fetchVia(pool, origin.port);
        assert.equal(r.error, undefined);
        assert.equal(r.body, body);
      }
      assert.equal(origin.connections, reused ? 1 : 2);
    });
  }

  await t.test('a HEAD answer has no body whatever its length says', async (tt) => {
    const origin = await scriptedOrigin(tt, (head, s) => s.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n'));
    const pool = new UpstreamPool();
    tt.after(() => pool.close());
    for (let i = 0; i < 2; i++) assert.equal((await fetchVia(pool, origin.port, { method: 'HEAD' })).body, '');
    assert.equal(origin.connections, 1);
  });
});

test('ambiguous, malformed and cut answers fail instead of passing on as whole', async (t) => {
  const cases = [
    // [name, what the site sends (then it closes), the status when the
    // fault came after the head had gone on to the client]
    ['two different lengths', 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!', undefined],
    ['a length beside chunked coding', 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n', undefined],
    ['a length that is not a number', 'HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello', undefined],
    ['a control character in a header', 'HTTP/1.1 200 OK\r\nX-Bad: a\x01b\r\nContent-Length: 0\r\n\r\n', undefined],
    ['a header name with a space', 'HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n', undefined],
    ['not HTTP/1', 'HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n', undefined],
    ['a protocol switch nobody asked for', 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n', undefined],
    ['a header over 64 KB', `HTTP/1.1 200 OK\r\nX-Big: ${'a'.repeat(70 * 1024)}\r\n\r\n`, undefined],
    ['closed before the head ends', 'HTTP/1.1 200 OK\r\nContent-Len', undefined],
    ['body cut short', 'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello', 200],
    ['chunked body cut short', 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n', 200],
    ['a malformed chunk size', 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n', undefined],
    ['chunk data longer than its size', 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n', undefined],
  ];
  for (const [name, reply, status] of cases) {
    await t.test(name, async (tt) => {
      const origin = await scriptedOrigin(tt, (head, s) => s.end(reply));
      const pool = new UpstreamPool();
      tt.after(() => pool.close());
      const r = await fetchVia(pool, origin.port);
      assert.ok(r.error, `failed: ${JSON.stringify(r)}`);
      assert.equal(r.status, status);
    });
  }
});

test('a request is sent as given, with its headers in order, and refused when it cannot be sent as given', async (t) => {
  const origin = await scriptedOrigin(t, (head, s) => s.write('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'));
  const pool = new UpstreamPool();
  t.after(() => pool.close());
  // A header's bytes beyond ASCII (here UTF-8, read one character a byte)
  // go out as they came, not encoded again.
  const utf8 = Buffer.from('café').toString('latin1');
  const ok = await fetchVia(pool, origin.port, { path: '/a?b=c', headers: ['Host', 'example.test', 'Accept', '*/*', 'accept', 'x', 'X-Name', utf8] });
  assert.equal(ok.status, 200);
  assert.equal(origin.heads[0], `GET /a?b=c HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\naccept: x\r\nX-Name: ${utf8}\r\nConnection: keep-alive`);
  for (const bad of [
    { headers: ['X-Split', 'a\r\nInjected: yes'] },
    { headers: ['Bad Name', 'x'] },
    { path: '/a b' },
    { method: 'GE T' },
  ]) {
    const r = await fetchVia(pool, origin.port, bad);
    assert.match(r.error, /cannot be sent/, JSON.stringify(bad));
  }
  assert.equal(origin.heads.length, 1, 'nothing malformed reached the site');
});

test('a kept connection the site closed is asked again once for a GET, never for other methods', async (t) => {
  // Every connection serves one answer, keeps quiet about closing, and is
  // closed by the site once the client could take it for reusable.
  const origin = await scriptedOrigin(t, (head, s) => {
    s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
    // Read the next request, then close without answering it.
    s.removeAllListeners('data');
    s.once('data', () => s.destroy());
  });
  const pool = new UpstreamPool();
  t.after(() => pool.close());
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  const again = await fetchVia(pool, origin.port);
  assert.equal(again.body, 'ok', 'the GET went out again on a new connection');
  assert.equal(origin.connections, 2);
  const del = await fetchVia(pool, origin.port, { method: 'DELETE' });
  assert.match(del.error, /hang up/, 'a DELETE is not repeated');
  assert.equal(origin.connections, 2);
});

test('the parser reads an answer the same wherever the network splits it', () => {
  const wire = Buffer.from('HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n' +
    'a\r\n0123456789\r\n3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\n');
  for (const size of [1, 2, 3, 7, 16, wire.length]) {
    const parser = new ResponseParser(false);
    const events = [];
    for (let at = 0; at < wire.length; at += size) events.push(...parser.push(wire.subarray(at, at + size)));
    const heads = events.filter((e) => e.head);
    assert.equal(heads.length, 1, `size ${size}`);
    assert.equal(heads[0].head.statusCode, 200);
    assert.equal(heads[0].head.statusMessage, 'Fine');
    assert.deepEqual(heads[0].head.rawHeaders, ['Transfer-Encoding', 'chunked', 'X-A', '1']);
    assert.equal(Buffer.concat(events.filter((e) => e.data).map((e) => e.data)).toString(), '0123456789abc', `size ${size}`);
    assert.equal(events.filter((e) => e.end).length, 1);
    assert.equal(parser.reusable, true);
  }
});

test('through the engine: a big answer to a slow client arrives whole, and page answers still get their insertions', async (t) => {
  const big = Buffer.alloc(8 * 1024 * 1024, 0x61);
  const origin = await scriptedOrigin(t, (head, s) => {
    if (head.startsWith('GET /big')) {
      s.write(`HTTP/1.1 200 OK\r\nContent-Length: ${big.length}\r\nContent-Type: application/octet-stream\r\n\r\n`);
      s.write(big);
    } else {
      const page = '<html><head></head><body>page</body></html>';
      s.write(`HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n${page.length.toString(16)}\r\n${page}\r\n0\r\n\r\n`);
    }
  });
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, lists: [], userRules: '127.0.0.1##.ad' }, (s) => s.filters.cosmeticFilters >= 1);
  const get = (p, { slow = false } = {}) => withTimeout(new Promise((resolve, reject) => {
    const s = net.connect(engine.proxyPort, '127.0.0.1', () => {
      s.write(`GET http://127.0.0.1:${origin.port}${p} HTTP/1.1\r\nHost: 127.0.0.1:${origin.port}\r\nAccept: text/html\r\nConnection: close\r\n\r\n`);
    });
    const chunks = [];
    s.on('data', (c) => {
      chunks.push(c);
      if (slow) {
        // Reads in small steps, so the engine has to hold the site back.
        s.pause();
        setImmediate(() => s.resume());
      }
    });
    s.on('end', () => resolve(Buffer.concat(chunks)));
    s.on('error', reject);
  }), 30000, p);
  const bigReply = await get('/big', { slow: true });
  const bodyAt = bigReply.indexOf('\r\n\r\n') + 4;
  assert.match(bigReply.subarray(0, bodyAt).toString(), /^HTTP\/1\.1 200/);
  assert.equal(bigReply.length - bodyAt, big.length);
  assert.ok(bigReply.subarray(bodyAt).equals(big));
  const page = (await get('/page')).toString();
  assert.match(page, /^HTTP\/1\.1 200/);
  assert.match(page, /\.ad/, 'the element hiding style went into the page');
  assert.match(page, /page<\/body>/);
});

test('a kept connection the site resets while idle is dropped without harm', async (t) => {
  const origin = await scriptedOrigin(t, (head, s) => {
    s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok', () => setImmediate(() => s.resetAndDestroy()));
  });
  const pool = new UpstreamPool();
  t.after(() => pool.close());
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  for (let i = 0; i < WAIT_MS / 10 && pool.idle.size > 0; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(pool.idle.size, 0, 'the reset connection left the pool');
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  assert.equal(origin.connections, 2);
});

test('a connection kept for the idle time is closed, and the next request opens a new one', async (t) => {
  const origin = await scriptedOrigin(t, (head, s) => s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'));
  const pool = new UpstreamPool({ idleMs: 15000 });
  t.after(() => pool.close());
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  assert.equal(origin.connections, 1);
  const [kept] = pool.idle.get(`127.0.0.1:${origin.port}`);
  pool.sweep();
  assert.equal(pool.idle.size, 1, 'not yet idle for long');
  // As if the idle time had passed.
  kept.ovelixIdleSince -= 15000;
  pool.sweep();
  assert.equal(pool.idle.size, 0);
  assert.equal(kept.destroyed, true);
  assert.equal((await fetchVia(pool, origin.port)).body, 'ok');
  assert.equal(origin.connections, 2);
});

test('a body taken back from its readable after a look at its start reaches the sink whole, under the sink\'s back-pressure', async (t) => {
  const bodies = new Map();
  const origin = await scriptedOrigin(t, (head, s) => {
    const [, path] = head.split(' ');
    const [size, framing] = path.slice(1).split('-');
    const body = Buffer.alloc(Number(size));
    for (let i = 0; i < body.length; i++) body[i] = (i * 7) % 253;
    bodies.set(path, body);
    if (framing === 'chunked') {
      s.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n');
      for (let at = 0; at < body.length; at += 100000) {
        const part = body.subarray(at, at + 100000);
        s.write(`${part.length.toString(16)}\r\n`);
        s.write(part);
        s.write('\r\n');
      }
      s.write('0\r\n\r\n');
    } else {
      s.write(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\n\r\n`);
      s.write(body);
    }
  });
  const pool = new UpstreamPool();
  t.after(() => pool.close());
  // [path, bytes read from the readable before it is given back]
  const cases = [
    ['/3000000-length', 200 * 1024],
    ['/3000000-chunked', 200 * 1024],
    // Whole, end and all, before it is given back.
    ['/5000-length', 1],
    ['/5000-chunked', 1],
  ];
  for (const [path, look] of cases) {
    const got = await withTimeout(new Promise((resolve) => {
      const call = pool.request({ host: '127.0.0.1', port: origin.port, method: 'GET', path, headers: ['Host', 'x'] });
      call.on('response', (up) => {
        const readable = up.stream();
        const read = [];
        let size = 0;
        const onData = (c) => {
          read.push(c);
          size += c.length;
          if (size < look) return;
          readable.off('data', onData);
          readable.pause();
          // A sink that takes little at a time and starts reading late.
          const sink = new PassThrough({ highWaterMark: 16 * 1024 });
          const chunks = [];
          sink.on('end', () => resolve(Buffer.concat(chunks)));
          setTimeout(() => sink.on('data', (d) => chunks.push(d)), 20);
          // Handed over once the readable had all it will get, for the small ones.
          setImmediate(() => readable.bodyTo(sink, read));
        };
        readable.on('data', onData);
      });
      call.end();
    }), WAIT_MS, path);
    assert.ok(got.equals(bodies.get(path)), `${path}: ${got.length} bytes`);
  }
});
