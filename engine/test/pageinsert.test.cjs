'use strict';
// Style sheets and scripts inserted into HTML responses: encodings, the
// place in the document, Content-Security-Policy, and pages left whole when
// insertion is impossible.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const zlib = require('node:zlib');
const { PageInsert, findInsertPoint, planPolicies, escapeCss } = require('../pageinsert.cjs');
const { withTimeout, WAIT_MS } = require('./support.cjs');

const PAGE = '<!DOCTYPE html><html><head><title>t</title></head><body><div class="ad">x</div></body></html>';

const ENCODE = {
  identity: (b) => b,
  gzip: (b) => zlib.gzipSync(b),
  deflate: (b) => zlib.deflateSync(b),
  'deflate-raw': (b) => zlib.deflateRawSync(b),
  br: (b) => zlib.brotliCompressSync(b),
};

function decode(encoding, body) {
  switch (encoding) {
    case 'gzip': return zlib.gunzipSync(body);
    case 'deflate': return (body[0] & 0x0f) === 8 ? zlib.inflateSync(body) : zlib.inflateRawSync(body);
    case 'br': return zlib.brotliDecompressSync(body);
    default: return body;
  }
}

// An origin that answers with `answer()` ({ headers, body (Buffer), chunks? })
// and a proxy in front of it that runs the response through `pages`.
async function rig(t, pages, answer) {
  const origin = http.createServer((req, res) => {
    const a = answer(req);
    res.writeHead(a.status || 200, a.headers);
    if (a.chunks) {
      let i = 0;
      const next = () => {
        if (i === a.chunks.length) return res.end();
        res.write(a.chunks[i++]);
        return setTimeout(next, 2);
      };
      next();
    } else {
      res.end(a.body);
    }
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const results = [];
  const proxy = http.createServer((req, res) => {
    http.get({ host: '127.0.0.1', port: origin.address().port, path: req.url, agent: false }, (up) => {
      const page = { url: new URL(`https://site.example${req.url}`), hostname: 'site.example', type: 'main_frame' };
      if (!pages.wants(page, 'GET', up.statusCode, up.headers)) {
        res.writeHead(up.statusCode, up.rawHeaders);
        up.pipe(res);
        results.push(null);
        return;
      }
      pages.pipe(page, up, res, up.rawHeaders).then((r) => results.push(r));
    });
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  t.after(() => {
    origin.closeAllConnections();
    proxy.closeAllConnections();
    origin.close();
    proxy.close();
  });
  const get = (p = '/', ms = 5000) => withTimeout(new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: proxy.address().port, path: p, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ headers: res.headers, raw: Buffer.concat(chunks) }));
      res.on('error', reject);
    }).on('error', reject);
  }), ms, 'the page');
  return { get, results };
}

function hider(styles = ['.ad { display: none !important; }'], scripts = []) {
  const pages = new PageInsert();
  pages.addProvider({ name: 'elementHiding', forPage: () => ({ styles, scripts }) });
  return pages;
}

test('the style sheet goes right after <head> in every content encoding, re-encoded the same way', async (t) => {
  for (const enc of Object.keys(ENCODE)) {
    const wire = enc === 'deflate-raw' ? 'deflate' : enc;
    const headers = { 'content-type': 'text/html; charset=utf-8', 'content-length': 0, etag: '"abc"' };
    if (wire !== 'identity') headers['content-encoding'] = wire;
    const body = ENCODE[enc](Buffer.from(PAGE));
    headers['content-length'] = body.length;
    const { get, results } = await rig(t, hider(), () => ({ headers, body }));
    const r = await get();
    assert.equal(r.headers['content-encoding'], wire === 'identity' ? undefined : wire, enc);
    assert.equal(r.headers['content-length'], undefined, enc);
    assert.equal(r.headers.etag, 'W/"abc"', enc);
    assert.equal(decode(wire, r.raw).toString(),
      PAGE.replace('<head>', '<head><style>.ad { display: none !important; }</style>'), enc);
    assert.deepEqual(results, [{ inserted: ['elementHiding'] }], enc);
  }
});

test('a page sent in many small compressed chunks is rebuilt whole', async (t) => {
  const big = `<html><head></head><body>${'<p class="x">filler text</p>\n'.repeat(40000)}</body></html>`;
  const body = zlib.gzipSync(Buffer.from(big));
  const chunks = [];
  for (let i = 0; i < body.length; i += 7000) chunks.push(body.subarray(i, i + 7000));
  const { get } = await rig(t, hider(['p{}']), () => ({ headers: { 'content-type': 'text/html', 'content-encoding': 'gzip' }, chunks }));
  const r = await get();
  assert.equal(zlib.gunzipSync(r.raw).toString(), big.replace('<head>', '<head><style>p{}</style>'));
});

test('the page\'s Content-Security-Policy lets the inserted texts in without opening it further', async (t) => {
  const css = '.ad{display:none!important}';
  const js = 'window.x=1';
  const hash = (s) => `'sha256-${crypto.createHash('sha256').update(s).digest('base64')}'`;
  const cases = [
    // [policy, expected policy sent (null: unchanged), style nonce, script nonce]
    ["default-src 'self'; style-src 'nonce-abc123' 'self'; script-src 'nonce-abc123'", null, 'abc123', 'abc123'],
    ["style-src 'unsafe-inline'; script-src 'unsafe-inline' https:", null, null, null],
    ["img-src 'self'", null, null, null],
    ["default-src 'none'", `default-src ${hash(css)} ${hash(js)}`, null, null],
    ["style-src 'self' 'sha256-AAAA'; script-src 'strict-dynamic' 'unsafe-inline' 'sha256-BBBB'",
      `style-src 'self' 'sha256-AAAA' ${hash(css)}; script-src 'strict-dynamic' 'unsafe-inline' 'sha256-BBBB' ${hash(js)}`, null, null],
    // Two policies with different nonces cannot share one attribute.
    ["script-src 'nonce-one', script-src 'nonce-two'", `script-src 'nonce-one' ${hash(js)}, script-src 'nonce-two' ${hash(js)}`, null, null],
  ];
  for (const [policy, want, styleNonce, scriptNonce] of cases) {
    const { get } = await rig(t, hider([css], [js]), () => ({
      headers: { 'content-type': 'text/html', 'content-security-policy': policy }, body: Buffer.from(PAGE),
    }));
    const r = await get();
    assert.equal(r.headers['content-security-policy'], want === null ? policy : want, policy);
    const n = (v) => (v ? ` nonce="${v}"` : '');
    assert.match(r.raw.toString(), new RegExp(`<head><style${n(styleNonce)}>[^<]+</style><script${n(scriptNonce)}>`), policy);
  }
  // Unit view: a nonce that could break out of its attribute is not reused.
  const plan = planPolicies(["style-src 'nonce-a\"b'"], { style: ['x'], script: [] });
  assert.equal(plan.nonce.style, null);
  assert.match(plan.headerValue, /'sha256-/);
});

test('a frame the texts add to the page is let in where the page\'s policy rules frames, and nothing else changes', () => {
  const bar = 'https://192.0.2.84';
  const cases = [
    // policies, the header after
    [["frame-src 'self'"], `frame-src 'self' ${bar}`],
    [["child-src 'none'"], `child-src ${bar}`],
    [["default-src 'none'; frame-src 'none'"], `default-src 'none'; frame-src ${bar}`],
    [["default-src 'self'; img-src *"], `default-src 'self' ${bar}; img-src *`],
    [["frame-src 'self'", "child-src https://a.test"], `frame-src 'self' ${bar}, child-src https://a.test ${bar}`],
    [[`frame-src ${bar}`], null],
    [["img-src 'self'"], null],
    [[], null],
  ];
  for (const [policies, want] of cases) {
    assert.equal(planPolicies(policies, { style: [], script: [], frame: [bar] }).headerValue, want, policies.join(', '));
  }
});

test('pages that cannot be opened safely pass byte for byte', async (t) => {
  const page = Buffer.from(PAGE);
  const broken = Buffer.concat([zlib.gzipSync(page).subarray(0, 12), Buffer.from('not gzip at all')]);
  const cases = [
    ['broken gzip', { 'content-type': 'text/html', 'content-encoding': 'gzip' }, broken],
    ['unknown encoding', { 'content-type': 'text/html', 'content-encoding': 'zstd' }, page],
    ['two encodings', { 'content-type': 'text/html', 'content-encoding': 'gzip, br' }, page],
    ['utf-16 page', { 'content-type': 'text/html' }, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(PAGE, 'utf16le')])],
    ['not html', { 'content-type': 'application/json' }, Buffer.from('{"a":"<head>"}')],
    ['download', { 'content-type': 'text/html', 'content-disposition': 'attachment; filename=a.html' }, page],
    ['no place within the first part', { 'content-type': 'text/html' }, Buffer.from(`<!--${'x'.repeat(200000)}`)],
  ];
  for (const [what, headers, body] of cases) {
    const { get } = await rig(t, hider(), () => ({ headers: { ...headers, 'content-length': body.length }, body }));
    const r = await get();
    assert.deepEqual(r.raw, body, what);
    assert.equal(Number(r.headers['content-length']), body.length, what);
  }
  // A provider that fails or gives nothing leaves the page as it was.
  const pages = new PageInsert();
  pages.addProvider({ name: 'broken', forPage: () => { throw new Error('boom'); } });
  pages.addProvider({ name: 'empty', forPage: () => ({ styles: [''], scripts: [] }) });
  const { get, results } = await rig(t, pages, () => ({ headers: { 'content-type': 'text/html', 'content-length': page.length }, body: page }));
  assert.deepEqual((await get()).raw, page);
  assert.deepEqual(results, [{ inserted: [] }]);
});

test('the place to insert: after <head> and a charset declaration, else before the first content', () => {
  const cases = [
    ['<!doctype html><html lang="en"><head><title>', '<!doctype html><html lang="en"><head>'],
    ['<HTML><HEAD data-x="a>b"><meta charset="windows-1252"><title>', '<HTML><HEAD data-x="a>b"><meta charset="windows-1252">'],
    ['<!-- <head> --><html><body>x', '<!-- <head> --><html>'],
    ['<?xml version="1.0"?>\n<!DOCTYPE html>\n<meta charset=utf-8><p>', '<?xml version="1.0"?>\n<!DOCTYPE html>\n'],
    ['\xef\xbb\xbfHello <b>there</b>', '\xef\xbb\xbf'],
    ['<html><headline>', '<html>'],
    ['<html><head><script>go()</script><meta charset="utf-8">', '<html><head>'],
  ];
  for (const [doc, before] of cases) assert.equal(findInsertPoint(doc, false), before.length, doc);
  // Not enough of the document yet: wait for more.
  assert.equal(findInsertPoint('<!doctype html><html><he', false), -1);
  assert.equal(findInsertPoint('<html><head><meta name="a" content="', false), -1);
  assert.equal(findInsertPoint('', true), 0);
});

test('texts are escaped into ASCII that cannot close their element', async (t) => {
  const { get } = await rig(t, hider(['.ä::after { content: "</style><b>" }'], ['var s = "é</script><!--";']), () => ({
    headers: { 'content-type': 'text/html; charset=iso-8859-1' }, body: Buffer.from(PAGE),
  }));
  const html = (await get()).raw.toString('latin1');
  assert.match(html, /<style>\.\\e4 ::after \{ content: "\\3c \/style>\\3c b>" \}<\/style>/);
  assert.ok(html.includes('<script>var s = "\\u00e9<\\/script><\\!--";</script>'), html);
  assert.ok(!/[\x80-\xff]/.test(html));
  // Escapes the sheet already has are kept; one that names a character the
  // element cannot hold becomes that character's hex escape, not a second one.
  const cases = [
    ['.\\[\\&_\\.gdpr\\]\\:hidden', '.\\[\\26 _\\.gdpr\\]\\:hidden'],
    ['.a\\\\&b', '.a\\\\\\26 b'],
    ['.\\31 23, .\\é', '.\\31 23, .\\e9 '],
    ['[title="a\\<b"]', '[title="a\\3c b"]'],
  ];
  for (const [css, want] of cases) assert.equal(escapeCss(css), want, css);
});

test('what only the later part of a page names gets its style sheet at the end, where the policy allows', async (t) => {
  const rest = [];
  const pages = new PageInsert();
  pages.addProvider({
    name: 'elementHiding',
    forPage: (page) => ({ styles: [`/* first: ${page.dom.classes.join(' ')} */`] }),
    forRest: (page, dom) => {
      rest.push(dom);
      return { styles: dom.classes.map((c) => `.${c}{display:none}`) };
    },
  });
  const head = '<html><head><title>x</title></head><body class="top">';
  const body = `${'<p>filler</p>'.repeat(3000)}<div class="late-ad">a</div><div class="spl`;
  const tail = 'it-ad top">b</div></body></html>';
  const cases = [
    // [policy or null, late style expected, nonce]
    [null, true, null],
    ["style-src 'nonce-n1'", true, 'n1'],
    ["style-src 'self'", false, null],
  ];
  for (const [policy, late, nonce] of cases) {
    rest.length = 0;
    const headers = { 'content-type': 'text/html', 'content-encoding': 'gzip' };
    if (policy) headers['content-security-policy'] = policy;
    // Compressed in chunks that flush, so they arrive apart.
    const gz = zlib.createGzip();
    const chunks = [];
    gz.on('data', (c) => chunks.push(c));
    for (const part of [head, body, tail]) {
      gz.write(part);
      await new Promise((r) => gz.flush(r));
    }
    gz.end();
    await new Promise((r) => gz.on('end', r));
    const { get } = await rig(t, pages, () => ({ headers, chunks }));
    const html = zlib.gunzipSync((await get()).raw).toString();
    const n = nonce ? ` nonce="${nonce}"` : '';
    assert.ok(html.startsWith(`<html><head><style${n}>/* first: top */</style><title>`) || policy === "style-src 'self'", html.slice(0, 120));
    if (late) {
      assert.ok(html.endsWith(`</html><style${n}>.late-ad{display:none}.split-ad{display:none}</style>`), html.slice(-160));
      assert.deepEqual(rest[0].classes, ['late-ad', 'split-ad']);
    } else {
      assert.ok(html.endsWith('</html>'), policy);
    }
  }
});

// Three megabytes of HTML that compress about 3:1, as a news page does.
function bigPage() {
  let x = 7;
  const next = () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
  const words = 'news story report market city council weather sport team player match season budget school'.split(' ');
  const parts = ['<!DOCTYPE html><html><head><meta charset="utf-8"><title>news</title></head><body>'];
  let size = parts[0].length;
  while (size < 3 * 1024 * 1024) {
    let p = `<p class="c${next() % 97}">`;
    for (let i = 0; i < 12; i++) p += `${words[next() % words.length]} ${next() % 100000} `;
    p += '</p>\n';
    parts.push(p);
    size += p.length;
  }
  parts.push('</body></html>');
  return Buffer.from(parts.join(''));
}

// The big page and its two compressed forms, made once (br at a quality
// that takes a fraction of a second).
let big;
function bigPageIn(enc) {
  if (!big) {
    const page = bigPage();
    const br = zlib.brotliCompressSync(page, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 5 } });
    big = { page, gzip: zlib.gzipSync(page), br };
  }
  return { page: big.page, body: big[enc] };
}

test('a large compressed page sent in one burst gets its style sheet, in gzip and br', async (t) => {
  for (const enc of ['gzip', 'br']) {
    const { page, body } = bigPageIn(enc);
    const want = page.toString().replace('<meta charset="utf-8">', '<meta charset="utf-8"><style>.ad{}</style>');
    // One write of the whole body: it reaches the proxy as fast as loopback
    // carries it, far ahead of the decoder.
    const { get, results } = await rig(t, hider(['.ad{}']), () => ({
      headers: { 'content-type': 'text/html', 'content-encoding': enc, 'content-length': body.length }, body,
    }));
    const r = await get('/', 30000);
    assert.ok(decode(enc, r.raw).toString() === want, enc);
    assert.deepEqual(results, [{ inserted: ['elementHiding'] }], enc);
  }
});

test('the compressed bytes held while the place is sought follow what was decoded, not what arrived', async () => {
  const { Readable, Writable } = require('node:stream');
  for (const enc of ['gzip', 'br']) {
    const { page, body } = bigPageIn(enc);
    // An origin whose whole answer is there at once, read as fast as it is taken.
    let taken = 0;
    let offset = 0;
    const up = new Readable({
      read() {
        if (offset >= body.length) return this.push(null);
        const c = body.subarray(offset, offset + 65536);
        offset += c.length;
        taken += c.length;
        return this.push(c);
      },
    });
    up.statusCode = 200;
    up.statusMessage = 'OK';
    up.headers = { 'content-type': 'text/html', 'content-encoding': enc };
    const out = [];
    let takenAtHead = -1;
    const res = new Writable({
      write(c, e, cb) {
        out.push(c);
        cb();
      },
    });
    res.writeHead = () => {
      takenAtHead = taken;
      res.headersSent = true;
    };
    const done = new Promise((r) => res.on('finish', r));
    const { inserted } = await hider(['.ad{}']).pipe({ url: new URL('https://site.example/'), type: 'main_frame' }, up, res, []);
    await withTimeout(done, WAIT_MS, 'the page');
    assert.deepEqual(inserted, ['elementHiding'], enc);
    assert.ok(decode(enc, Buffer.concat(out)).length > page.length, enc);
    // The place is near the start: found with the first few blocks in hand.
    assert.ok(takenAtHead > 0 && takenAtHead <= 4 * 65536, `${enc}: ${takenAtHead} bytes taken before the head went out`);
  }
});

test('through the engine, a large page sent in one burst gets element hiding in gzip and br', async (t) => {
  const { startEngine } = require('./support.cjs');
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, userRules: '##.c7' });
  const bodies = { gzip: bigPageIn('gzip').body, br: bigPageIn('br').body };
  const origin = http.createServer((req, res) => {
    const enc = req.url.slice(1);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-encoding': enc, 'content-length': bodies[enc].length });
    res.end(bodies[enc]);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  t.after(() => { origin.closeAllConnections(); origin.close(); });
  const want = bigPageIn('gzip').page.toString().replace('<meta charset="utf-8">', '<meta charset="utf-8"><style>.c7 { display: none !important; }</style>');
  for (const enc of ['gzip', 'br']) {
    const raw = await withTimeout(new Promise((resolve, reject) => {
      http.get({
        host: '127.0.0.1', port: engine.proxyPort, path: `http://127.0.0.1:${origin.address().port}/${enc}`, agent: false,
        headers: { accept: 'text/html', 'accept-encoding': enc },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(Buffer.concat(chunks)));
        res.on('error', reject);
      }).on('error', reject);
    }), 30000, enc);
    assert.ok(decode(enc, raw).toString() === want, enc);
  }
  assert.equal((await engine.json('GET', '/state')).stats.pagesFiltered, 2);
});
