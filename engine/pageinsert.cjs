'use strict';
// Inserting style sheets and scripts into HTML pages on their way to the
// browser (plain HTTP and decrypted HTTPS alike).
//
// API
//   const pages = new PageInsert();
//   pages.addProvider({ name, forPage(page) })
//       `page` is { url (URL), hostname, type ('main_frame' | 'sub_frame'),
//       app (string or undefined), dom { classes, ids, hrefs } } where `dom`
//       holds what the first part of the document names (filled lazily).
//       forPage returns null or { styles: [css text], scripts: [js text],
//       frames: [origin] } (`frames`: origins whose frames the texts add
//       to the page, let in by the page's policy).
//       Texts are plain (no tags); they are escaped for the page here. A
//       provider that throws is skipped for that page.
//       A provider may also have forRest(page, dom): called once the whole
//       document went by, with the class names, ids and link addresses that
//       only its later part named; it returns null or { styles } that are
//       added at the end of the document (where the page's policy lets a
//       style sheet in without a hash).
//   pages.wants(page, method, statusCode, headers) -> true when the response
//       (headers: Node's lower-cased header object) is an HTML document this
//       module can open.
//   pages.acceptEncoding(value) -> the request's Accept-Encoding limited to
//       what this module can decode, for requests whose answer may be a page.
//   await pages.pipe(page, up, res, rawHeaders) -> { inserted: [provider names] }
//       Sends `up` (a readable upstream response with statusCode and
//       statusMessage; one with bodyTo(sink, readSoFar), as upstream.cjs
//       gives, takes back a body that passes unchanged) to `res` (a
//       ServerResponse, head not yet written) with the providers' texts
//       placed in the first part of the document, under the page's
//       Content-Security-Policy (a nonce the policy already carries, or
//       the texts' hashes added to it). `rawHeaders` are the
//       response headers to send, as a flat [name, value, ...] array.
//       Whenever insertion is impossible (unknown encoding, broken
//       compression, no place found, UTF-16, a provider failure) the original
//       bytes pass unchanged; the promise never rejects.

const crypto = require('node:crypto');
const { Transform } = require('node:stream');
const zlib = require('node:zlib');
const { BodyRelay } = require('./bodyrelay.cjs');

// How much of the decoded document is searched for the place to insert.
const PREFIX_LIMIT = 96 * 1024;
// A charset declaration must stay within the first 1024 bytes, so texts are
// put after it when the page declares one there.
const CHARSET_WINDOW = 1024;
const DECODABLE = new Set(['identity', 'gzip', 'x-gzip', 'deflate', 'br']);
const HTML_TYPE = /^\s*(text\/html|application\/xhtml\+xml)\s*(;|$)/i;

// ---------------------------------------------------------------------------
// Escaping: the texts become pure ASCII that cannot close their element, so
// they read the same in any ASCII-compatible page encoding and in XHTML.

// A style sheet is left as written but for what the element needs: a
// character outside printable ASCII, "<" and "&" become CSS escapes (the
// same character to CSS). One the sheet already escaped (`\&`) is written
// as that escape in place of its own, never escaped a second time; every
// other escape passes unchanged.
function cssEscapeOf(c) {
  return `\\${c.toString(16)} `;
}

function needsCssEscape(ch, c) {
  return c > 0x7e || ch === '<' || ch === '&' || (c < 0x20 && ch !== '\n' && ch !== '\t');
}

function escapeCss(css) {
  let out = '';
  let escaped = false;
  for (const ch of css) {
    const c = ch.codePointAt(0);
    if (escaped) {
      escaped = false;
      // A hex escape or an escaped line break reads the same as it is.
      if (needsCssEscape(ch, c) && ch !== '\n') out += cssEscapeOf(c);
      else out += `\\${ch}`;
    } else if (ch === '\\') {
      escaped = true;
    } else if (needsCssEscape(ch, c)) {
      out += cssEscapeOf(c);
    } else {
      out += ch;
    }
  }
  // A backslash that ends the sheet escapes nothing; it is kept.
  return escaped ? `${out}\\` : out;
}

function escapeScript(js) {
  let out = '';
  for (let i = 0; i < js.length; i++) {
    const c = js.charCodeAt(i);
    if (c > 0x7e) out += `\\u${c.toString(16).padStart(4, '0')}`;
    else out += js[i];
  }
  // "</script" and "<!--" would end or confuse the element; a backslash
  // before them reads the same inside JavaScript strings and expressions.
  return out.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');
}

// ---------------------------------------------------------------------------
// Content-Security-Policy

function parsePolicy(text) {
  const directives = [];
  for (const part of text.split(';')) {
    const words = part.trim().split(/\s+/).filter(Boolean);
    if (!words.length) continue;
    directives.push({ name: words[0].toLowerCase(), sources: words.slice(1) });
  }
  return directives;
}

function serializePolicy(directives) {
  return directives.map((d) => [d.name, ...d.sources].join(' ')).join('; ');
}

// The directive that rules an inline element of `kind` ("style" or "script").
function governing(directives, kind) {
  for (const name of [`${kind}-src-elem`, `${kind}-src`, 'default-src']) {
    const d = directives.find((x) => x.name === name);
    if (d) return d;
  }
  return null;
}

function isNonceOrHash(s) {
  return /^'(nonce-|sha256-|sha384-|sha512-)/i.test(s);
}

function allowsInline(d) {
  const lower = d.sources.map((s) => s.toLowerCase());
  return lower.includes("'unsafe-inline'") && !d.sources.some(isNonceOrHash) && !lower.includes("'strict-dynamic'");
}

function nonceOf(d) {
  const n = d.sources.find((s) => /^'nonce-/i.test(s));
  return n ? n.slice(7, -1) : null;
}

// The directive that rules the page's frames.
function governingFrames(directives) {
  for (const name of ['frame-src', 'child-src', 'default-src']) {
    const d = directives.find((x) => x.name === name);
    if (d) return d;
  }
  return null;
}

// Decides how each text is let in under the page's policies. Returns the
// nonce to put on elements of each kind and the changed header values.
// `texts` is { style: [..], script: [..], frame: [origin] }.
function planPolicies(values, texts) {
  const policies = [];
  for (const value of values) {
    for (const p of String(value).split(',')) {
      if (p.trim()) policies.push(parsePolicy(p));
    }
  }
  const nonce = { style: null, script: null };
  // Whether a style sheet unknown now may still be added later: the policy
  // leaves inline styles open, or takes a nonce the page already uses.
  const lateStyleRestricting = policies.map((p) => governing(p, 'style')).filter((d) => d && !allowsInline(d));
  const lateNonces = lateStyleRestricting.map(nonceOf);
  const lateStyles = !lateStyleRestricting.length ||
    (lateNonces.every((n) => n && n === lateNonces[0]) && /^[A-Za-z0-9+/=_-]+$/.test(lateNonces[0]));
  const lateNonce = lateStyleRestricting.length && lateStyles ? lateNonces[0] : null;
  let changed = false;
  for (const kind of ['style', 'script']) {
    if (!texts[kind].length) continue;
    const restricting = policies.map((p) => governing(p, kind)).filter((d) => d && !allowsInline(d));
    if (!restricting.length) continue;
    const nonces = restricting.map(nonceOf);
    if (nonces.every((n) => n && n === nonces[0]) && /^[A-Za-z0-9+/=_-]+$/.test(nonces[0])) {
      nonce[kind] = nonces[0];
      continue;
    }
    // A hash of each text, added where it is missing. The directive already
    // ignores 'unsafe-inline' (or never had it), so the page's own inline
    // content is judged as before.
    const hashes = texts[kind].map((t) => `'sha256-${crypto.createHash('sha256').update(t).digest('base64')}'`);
    for (const d of restricting) {
      d.sources = d.sources.filter((s) => s.toLowerCase() !== "'none'");
      for (const h of hashes) if (!d.sources.includes(h)) d.sources.push(h);
    }
    changed = true;
  }
  // The texts' own frames, each origin added where a policy rules frames;
  // nothing else of the page's is let in.
  for (const origin of texts.frame || []) {
    for (const d of policies.map(governingFrames)) {
      if (!d || d.sources.includes(origin)) continue;
      d.sources = [...d.sources.filter((s) => s.toLowerCase() !== "'none'"), origin];
      changed = true;
    }
  }
  return { nonce, lateStyles, lateNonce, headerValue: changed ? policies.map(serializePolicy).join(', ') : null };
}

// ---------------------------------------------------------------------------
// Finding the place in the document

// End of the tag that starts at `i` (the index after its ">"), skipping
// quoted attribute values; -1 when the prefix ends first.
function tagEnd(text, i) {
  let quote = null;
  for (let j = i + 1; j < text.length; j++) {
    const ch = text[j];
    if (quote) {
      if (ch === quote) quote = null;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
    } else if (ch === '>') {
      return j + 1;
    }
  }
  return -1;
}

// The index in the decoded prefix (read as latin1) at which the texts go, or
// -1 when the prefix does not show one yet. `complete` says the prefix is
// the whole document.
function findInsertPoint(text, complete) {
  let i = 0;
  if (text.startsWith('\xef\xbb\xbf')) i = 3;
  let headEnd = -1;
  for (;;) {
    const lt = text.indexOf('<', i);
    const textBefore = text.slice(i, lt < 0 ? text.length : lt);
    if (headEnd < 0 && /\S/.test(textBefore)) {
      // Text content begins the body; what comes before it is the head.
      return i + textBefore.search(/\S/);
    }
    if (lt < 0) return complete ? (headEnd >= 0 ? headEnd : i) : -1;
    if (text.startsWith('<!--', lt)) {
      const close = text.indexOf('-->', lt + 4);
      if (close < 0) return complete ? lt : -1;
      i = close + 3;
      continue;
    }
    const end = tagEnd(text, lt);
    if (end < 0) return complete ? lt : -1;
    const name = (/^<\/?([A-Za-z][A-Za-z0-9-]*)/.exec(text.slice(lt, lt + 40)) || [])[1];
    const lname = name ? name.toLowerCase() : '';
    if (text[lt + 1] === '!' || text[lt + 1] === '?' || lname === 'html') {
      i = end;
      continue;
    }
    if (lname === 'head' && text[lt + 1] !== '/') {
      headEnd = end;
      // A charset declaration close behind stays within its window: the
      // texts go right after it, unless a page script comes first (the
      // texts' scripts run before any of the page's).
      const meta = /<meta\b[^>]*charset/i.exec(text.slice(end, CHARSET_WINDOW));
      if (meta && !/<script\b/i.test(text.slice(end, end + meta.index))) {
        const metaEnd = tagEnd(text, end + meta.index);
        if (metaEnd > 0) return metaEnd;
        if (!complete) return -1;
      }
      // A tag cut off by the end of what arrived may still be one.
      if (!complete && text.length < CHARSET_WINDOW && /<[^>]*$/.test(text.slice(end))) return -1;
      return end;
    }
    return headEnd >= 0 ? headEnd : lt;
  }
}

// Class names, ids and link addresses named in a stretch of HTML, for
// providers that pick generic rules by what a page holds.
function domTokens(text) {
  const classes = new Set();
  const ids = new Set();
  const hrefs = new Set();
  const attr = /\s(class|id|href)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+))/gi;
  let m;
  while ((m = attr.exec(text)) && classes.size + ids.size + hrefs.size < 20000) {
    const value = m[2] ?? m[3] ?? m[4] ?? '';
    const name = m[1].toLowerCase();
    if (name === 'class') for (const c of value.split(/\s+/)) { if (c) classes.add(c); }
    else if (name === 'id') { if (value) ids.add(value); }
    else if (value) hrefs.add(value);
  }
  return { classes: [...classes], ids: [...ids], hrefs: [...hrefs] };
}

// ---------------------------------------------------------------------------
// Encodings

function contentEncoding(headers) {
  const v = String(headers['content-encoding'] || 'identity').trim().toLowerCase();
  return v || 'identity';
}

function decoderFor(encoding, firstByte) {
  const opts = { finishFlush: zlib.constants.Z_SYNC_FLUSH };
  switch (encoding) {
    case 'gzip': case 'x-gzip': return zlib.createGunzip(opts);
    // "deflate" is meant to be zlib-wrapped, but some servers send it raw.
    case 'deflate': return (firstByte & 0x0f) === 8 ? zlib.createInflate(opts) : zlib.createInflateRaw(opts);
    case 'br': return zlib.createBrotliDecompress({ finishFlush: zlib.constants.BROTLI_OPERATION_FLUSH });
    default: return null;
  }
}

function encoderFor(encoding, firstByte) {
  switch (encoding) {
    case 'gzip': case 'x-gzip': return zlib.createGzip({ level: 5, flush: zlib.constants.Z_SYNC_FLUSH });
    case 'deflate': return (firstByte & 0x0f) === 8
      ? zlib.createDeflate({ level: 5, flush: zlib.constants.Z_SYNC_FLUSH })
      : zlib.createDeflateRaw({ level: 5, flush: zlib.constants.Z_SYNC_FLUSH });
    case 'br': return zlib.createBrotliCompress({
      flush: zlib.constants.BROTLI_OPERATION_FLUSH,
      params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 5 },
    });
    default: return null;
  }
}

// ---------------------------------------------------------------------------

class PageInsert {
  constructor() {
    this.providers = [];
  }

  addProvider(provider) {
    if (!provider || typeof provider.forPage !== 'function') throw new TypeError('A provider needs forPage(page).');
    this.providers.push(provider);
  }

  wants(page, method, statusCode, headers) {
    if (!this.providers.length) return false;
    if (page.type !== 'main_frame' && page.type !== 'sub_frame') return false;
    if (method === 'HEAD' || statusCode < 200 || statusCode >= 300 || statusCode === 204 || statusCode === 206) return false;
    if (!HTML_TYPE.test(String(headers['content-type'] || ''))) return false;
    if (/utf-?16/i.test(String(headers['content-type']))) return false;
    if (/^\s*attachment/i.test(String(headers['content-disposition'] || ''))) return false;
    return DECODABLE.has(contentEncoding(headers));
  }

  acceptEncoding(value) {
    if (value === undefined) return undefined;
    const kept = String(value).split(',').map((s) => s.trim()).filter((s) => {
      const name = s.split(';')[0].trim().toLowerCase();
      return DECODABLE.has(name);
    });
    return kept.length ? kept.join(', ') : 'identity';
  }

  // The providers' texts for a page; failures of one provider skip it.
  collect(page) {
    const style = [];
    const script = [];
    const frame = [];
    const names = [];
    const xhtml = page.xhtml;
    for (const p of this.providers) {
      let got;
      try {
        got = p.forPage(page);
      } catch {
        got = null;
      }
      if (!got) continue;
      const styles = (Array.isArray(got.styles) ? got.styles : []).filter((s) => typeof s === 'string' && s.trim());
      // XHTML would need CDATA sections for scripts; styles are escaped
      // into plain ASCII without "<" or "&", so they are safe there.
      const scripts = xhtml ? [] : (Array.isArray(got.scripts) ? got.scripts : []).filter((s) => typeof s === 'string' && s.trim());
      if (!styles.length && !scripts.length) continue;
      style.push(...styles.map(escapeCss));
      script.push(...scripts.map(escapeScript));
      const frames = Array.isArray(got.frames) ? got.frames : [];
      frame.push(...frames.filter((o) => typeof o === 'string' && /^https?:\/\/[A-Za-z0-9.-]+(:\d+)?$/.test(o)));
      names.push(p.name);
    }
    return { style, script, frame, names };
  }

  pipe(page, up, res, rawHeaders) {
    return new Promise((resolve) => {
      let settled = false;
      const done = (inserted) => {
        if (!settled) {
          settled = true;
          resolve({ inserted });
        }
      };
      try {
        this.run(page, up, res, rawHeaders, done);
      } catch {
        // Before the head went out the page still passes as it came;
        // after it, the connection is torn down.
        try {
          if (!res.headersSent) this.passThrough(up, res, rawHeaders, [], done);
          else res.destroy();
        } catch {
          res.destroy();
        }
        done([]);
      }
    });
  }

  passThrough(up, res, rawHeaders, buffered, done) {
    res.writeHead(up.statusCode, up.statusMessage, rawHeaders);
    if (typeof up.bodyTo === 'function') {
      // The engine's own client's answer: what was read and the rest go in
      // large pieces, as any answer that is no page does.
      up.bodyTo(BodyRelay.to(res), buffered);
    } else {
      for (const c of buffered) res.write(c);
      if (up.readableEnded) res.end();
      else up.pipe(res);
      up.resume();
    }
    done([]);
  }

  run(page, up, res, rawHeaders, done) {
    const headers = up.headers || {};
    const encoding = contentEncoding(headers);
    const raw = []; // the original bytes read so far, for the way back
    let rawSize = 0;
    let decoder = null;
    const decoded = [];
    let decodedSize = 0;
    let decided = false;
    let upEnded = false;
    let decoderEnded = encoding === 'identity';

    const abandon = () => {
      if (decided) return;
      decided = true;
      up.removeListener('data', onData);
      up.removeListener('end', onEnd);
      if (decoder) {
        decoder.removeAllListeners('data');
        decoder.on('error', () => {});
        decoder.destroy();
      }
      this.passThrough(up, res, rawHeaders, raw, done);
    };

    const attempt = () => {
      if (decided) return;
      const all = decoded.length === 1 ? decoded[0] : Buffer.concat(decoded);
      decoded.length = 0;
      decoded.push(all);
      const text = all.toString('latin1');
      const complete = upEnded && decoderEnded;
      if (text.startsWith('\xff\xfe') || text.startsWith('\xfe\xff')) return abandon(); // UTF-16
      const at = findInsertPoint(text, complete);
      if (at < 0) {
        if (complete || decodedSize >= PREFIX_LIMIT) abandon();
        return undefined;
      }
      decided = true;
      up.removeListener('data', onData);
      up.removeListener('end', onEnd);
      if (decoder) decoder.removeAllListeners('data');
      this.insert(page, up, res, rawHeaders, { all, at, text, encoding, decoder, complete, firstByte: raw[0] ? raw[0][0] : 0 }, done, raw);
      return undefined;
    };

    const onDecoded = (c) => {
      decoded.push(c);
      decodedSize += c.length;
      attempt();
    };
    const onData = (c) => {
      raw.push(c);
      rawSize += c.length;
      if (encoding === 'identity') return onDecoded(c);
      if (!decoder) {
        decoder = decoderFor(encoding, c[0]);
        decoder.on('data', onDecoded);
        decoder.on('error', abandon);
        decoder.on('end', () => {
          decoderEnded = true;
          attempt();
        });
        decoder.on('drain', () => {
          if (!decided) up.resume();
        });
      }
      // Compressed data that grows far beyond what it decodes to is not
      // followed further: the page passes unchanged.
      if (rawSize > 4 * PREFIX_LIMIT && decodedSize === 0) return abandon();
      // The decoder is fed only as fast as it decodes: a page that arrives
      // in one burst (a local server's) waits in the socket meanwhile, so
      // the bytes kept for the way back follow what was decoded, and the
      // check above measures what the decoder took, not what arrived.
      if (!decoder.write(c)) up.pause();
      return undefined;
    };
    const onEnd = () => {
      upEnded = true;
      if (decoder) decoder.end();
      else if (encoding !== 'identity') decoderEnded = true;
      attempt();
    };
    up.on('data', onData);
    up.on('end', onEnd);
    up.on('error', () => {
      if (!decided) {
        decided = true;
        if (decoder) decoder.destroy();
        if (!res.headersSent) res.destroy();
        done([]);
      }
    });
  }

  // Passes the rest of the document on, noting what it names; at its end,
  // adds the providers' style sheets for what the first part did not name.
  restScanner(page, seen, nonce) {
    const known = {
      classes: new Set(seen.classes), ids: new Set(seen.ids), hrefs: new Set(seen.hrefs),
    };
    const fresh = { classes: new Set(), ids: new Set(), hrefs: new Set() };
    let carry = '';
    const note = (text) => {
      const found = domTokens(text);
      for (const kind of ['classes', 'ids', 'hrefs']) {
        for (const v of found[kind]) {
          if (!known[kind].has(v) && fresh[kind].size < 20000) fresh[kind].add(v);
        }
      }
    };
    const providers = this.providers.filter((p) => typeof p.forRest === 'function');
    return new Transform({
      transform(chunk, encoding, next) {
        const text = carry + chunk.toString('latin1');
        // An attribute cut at the chunk's end is read again with the next one.
        const cut = text.lastIndexOf('<');
        note(cut > 0 && text.length - cut < 4096 ? text.slice(0, cut) : text);
        carry = cut > 0 && text.length - cut < 4096 ? text.slice(cut) : '';
        next(null, chunk);
      },
      flush(next) {
        note(carry);
        const dom = { classes: [...fresh.classes], ids: [...fresh.ids], hrefs: [...fresh.hrefs] };
        if (!dom.classes.length && !dom.ids.length && !dom.hrefs.length) return next();
        let css = '';
        for (const p of providers) {
          try {
            const got = p.forRest(page, dom);
            for (const s of (got && Array.isArray(got.styles) ? got.styles : [])) {
              if (typeof s === 'string' && s.trim()) css += escapeCss(s);
            }
          } catch {
            // That provider adds nothing.
          }
        }
        if (!css) return next();
        return next(null, Buffer.from(`<style${nonce ? ` nonce="${nonce}"` : ''}>${css}</style>`, 'latin1'));
      },
    });
  }

  insert(page, up, res, rawHeaders, found, done, raw) {
    const { all, at, text, encoding, decoder } = found;
    if (!page.dom) {
      let dom = null;
      Object.defineProperty(page, 'dom', { get: () => dom || (dom = domTokens(text)), configurable: true });
    }
    page.xhtml = /xhtml/i.test(String((up.headers || {})['content-type']));
    const texts = this.collect(page);
    if (!texts.names.length) {
      if (decoder) decoder.destroy();
      return this.passThrough(up, res, rawHeaders, raw, done);
    }
    const cspValues = [];
    for (let i = 0; i < rawHeaders.length; i += 2) {
      if (String(rawHeaders[i]).toLowerCase() === 'content-security-policy') cspValues.push(rawHeaders[i + 1]);
    }
    const plan = planPolicies(cspValues, texts);
    const attr = (kind) => (plan.nonce[kind] ? ` nonce="${plan.nonce[kind]}"` : '');
    let html = '';
    for (const s of texts.style) html += `<style${attr('style')}>${s}</style>`;
    for (const s of texts.script) html += `<script${attr('script')}>${s}</script>`;

    const out = [];
    let cspWritten = false;
    for (let i = 0; i < rawHeaders.length; i += 2) {
      const name = String(rawHeaders[i]).toLowerCase();
      if (name === 'content-length') continue;
      if (name === 'content-security-policy' && plan.headerValue !== null) {
        if (!cspWritten) out.push(rawHeaders[i], plan.headerValue);
        cspWritten = true;
        continue;
      }
      // The bytes differ from the origin's, so a strong validator would lie.
      if (name === 'etag' && !/^W\//.test(rawHeaders[i + 1])) {
        out.push(rawHeaders[i], `W/${rawHeaders[i + 1]}`);
        continue;
      }
      out.push(rawHeaders[i], rawHeaders[i + 1]);
    }
    const first = Buffer.concat([all.subarray(0, at), Buffer.from(html, 'latin1'), all.subarray(at)]);
    const encoder = encoderFor(encoding, found.firstByte);
    res.writeHead(up.statusCode, up.statusMessage, out);
    const sink = encoder || res;
    if (encoder) {
      encoder.pipe(res);
      encoder.on('error', () => res.destroy());
    }
    sink.write(first);
    const source = decoder || up;
    if (decoder) {
      // The rest of the compressed stream still runs through the decoder,
      // at the pace the browser reads.
      if (!up.readableEnded) up.pipe(decoder);
      decoder.on('error', () => res.destroy());
    }
    if (found.complete || (source.readableEnded)) {
      sink.end();
    } else if (plan.lateStyles && !page.xhtml && this.providers.some((p) => typeof p.forRest === 'function')) {
      source.pipe(this.restScanner(page, domTokens(text), plan.lateNonce)).pipe(sink);
    } else {
      source.pipe(sink);
    }
    up.on('error', () => res.destroy());
    res.on('close', () => {
      if (!res.writableFinished) up.destroy();
    });
    up.resume();
    done(texts.names);
    return undefined;
  }
}

module.exports = { PageInsert, planPolicies, findInsertPoint, domTokens, escapeCss, escapeScript };
