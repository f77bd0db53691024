'use strict';
// Plain-HTTP requests without a body (nearly every request a page makes) go
// to the site over connections of our own, kept open and reused. Node's
// HTTP client builds a request, an agent queue and a response stream for
// each request, which costs more than the engine's whole decision; this
// client writes the request head, reads the answer's head and passes the
// body straight to the client's response.
//
//   const pool = new UpstreamPool({ open? });
//   const call = pool.request({ host, port, lookup, method, path, headers, key?, ready? });
//       open(call) -> a new connection for a call (default: TCP to its
//       host and port); `key` names the connections a call may reuse
//       (default "host:port"); `ready`, when given, is a connection made
//       for the call's site beforehand, taken with ready.take() (null once
//       taken) before a new one is opened.
//   pool.onread: what a connection for the pool's open() (or one made
//       for its `ready`) may be opened with (net and tls `onread`; the
//       pool's own TCP connections are): the site's bytes are then read
//       into one buffer of the pool's, no new one for each read. The
//       request a connection serves reads them there at once (what it
//       keeps, it copies); anyone else reading such a connection gets its
//       'data' events as ever, with copies.
//   call.on('response', (up) => ...)   // up: statusCode, statusMessage,
//                                      //     rawHeaders, headers, pipe(res),
//                                      //     stream(), destroy(), 'error'
//   call.on('error', (err) => ...)     // before the response only
//   call.end()                         // sends the request
//   call.destroy()
//
// An answer that is not HTTP/1.x, whose head is over HEAD_LIMIT, whose
// framing is ambiguous (two lengths, a length beside chunked coding) or
// that breaks off is an error, never something passed on as if whole.

const { EventEmitter } = require('node:events');
const net = require('node:net');
const { performance } = require('node:perf_hooks');
const { Readable } = require('node:stream');

const HEAD_LIMIT = 64 * 1024;
const CHUNK_LINE_LIMIT = 4096;
// An idle connection is closed after about this long.
const IDLE_MS = 15000;
const IDLE_PER_ORIGIN = 128;
// Body bytes an answer holds before its reader comes, beyond which the site
// is paused.
const PENDING_LIMIT = 64 * 1024;
// The pool's read buffer: what one read of a plain connection takes at
// most (measured: a bulk body cost the engine about a tenth less CPU than
// with 64 KB reads). A TLS record's clear text is at most 16 KB.
const READ_BUFFER = 256 * 1024;

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const VALUE = /^[\t\x20-\x7e\x80-\xff]*$/;
// Asked again after a kept connection broke: requests that change nothing.
const RETRIED = new Set(['GET', 'HEAD', 'OPTIONS']);
const STATUS_LINE = /^HTTP\/1\.([01]) (\d{3})(?: ([^\r\n]*))?$/;

function fault(message, code = 'HPE_INVALID') {
  const err = new Error(message);
  err.code = code;
  return err;
}

function hangUp() {
  return fault('socket hang up', 'ECONNRESET');
}

class UpstreamPool {
  constructor({ idleMs = IDLE_MS, idlePerOrigin = IDLE_PER_ORIGIN, open = null } = {}) {
    this.open = open;
    this.idleMs = idleMs;
    this.idlePerOrigin = idlePerOrigin;
    this.idle = new Map();
    this.sweeper = null;
    // Large bodies pass through the engine by the gigabyte: a fresh buffer
    // for each read (each 16 KB the site's TLS gives) lives until the next
    // young collection, and so many of them alive at once set V8's
    // collector marking the whole heap again and again (a third of the
    // engine's time for a bulk download). Read into one buffer, they cost
    // nothing.
    this.onread = { buffer: Buffer.allocUnsafeSlow(READ_BUFFER), callback: readInPlace };
  }

  request(options) {
    return new UpstreamCall(this, options);
  }

  // A new connection for `call` (or the one made for it beforehand). Its
  // listeners stay for its life and hand what comes to the request it
  // serves, or, while it is kept, end it.
  connect(call) {
    const ready = call.ready ? call.ready.take() : null;
    const socket = ready || (this.open ? this.open(call) : net.connect({ host: call.host, port: call.port, lookup: call.lookup, onread: this.onread }));
    socket.setNoDelay(true);
    socket.ovelixCall = null;
    // What a connection read into the pool's buffer came as a copy.
    socket.on('data', (chunk) => {
      if (socket.ovelixCall) socket.ovelixCall.read(chunk, false);
      else this.drop(socket);
    });
    socket.on('end', () => {
      if (socket.ovelixCall) socket.ovelixCall.read(null);
    });
    socket.on('error', (err) => {
      if (socket.ovelixCall) socket.ovelixCall.broken(err);
      else this.drop(socket);
    });
    socket.on('close', () => {
      if (socket.ovelixCall) socket.ovelixCall.broken(null);
      else this.drop(socket);
    });
    return socket;
  }

  // Whether a kept connection under `key` looks usable.
  has(key) {
    const list = this.idle.get(key);
    return !!list && list.some((s) => !s.destroyed && s.readyState === 'open');
  }

  // A kept connection to host:port, most recently used first.
  take(key) {
    const list = this.idle.get(key);
    while (list && list.length) {
      const socket = list.pop();
      if (list.length === 0) this.idle.delete(key);
      if (!socket.destroyed && socket.readyState === 'open') {
        socket.ref();
        return socket;
      }
      socket.destroy();
    }
    return null;
  }

  keep(key, socket) {
    let list = this.idle.get(key);
    if (!list) this.idle.set(key, (list = []));
    if (list.length >= this.idlePerOrigin) {
      socket.destroy();
      return;
    }
    socket.ovelixKey = key;
    socket.ovelixIdleSince = performance.now();
    // Kept connections alone do not hold the engine open.
    socket.unref();
    list.push(socket);
    if (!this.sweeper) {
      this.sweeper = setInterval(() => this.sweep(), Math.max(50, this.idleMs / 4));
      this.sweeper.unref();
    }
  }

  // A kept connection that the site closed, reset or spoke on unasked.
  drop(socket) {
    const list = this.idle.get(socket.ovelixKey);
    const at = list ? list.indexOf(socket) : -1;
    if (at >= 0) list.splice(at, 1);
    if (list && list.length === 0) this.idle.delete(socket.ovelixKey);
    socket.destroy();
  }

  // Connections kept for the idle time are closed; sites close theirs too,
  // and one closed under a request costs a retry.
  sweep() {
    const before = performance.now() - this.idleMs;
    for (const [key, list] of this.idle) {
      // Most recently used last: the stale ones lead.
      let stale = 0;
      while (stale < list.length && list[stale].ovelixIdleSince <= before) stale += 1;
      for (const s of list.splice(0, stale)) s.destroy();
      if (list.length === 0) this.idle.delete(key);
    }
    if (this.idle.size === 0) {
      clearInterval(this.sweeper);
      this.sweeper = null;
    }
  }

  // Every kept connection closed (the engine stops).
  close() {
    for (const list of this.idle.values()) for (const s of list.splice(0)) s.destroy();
    this.idle.clear();
    clearInterval(this.sweeper);
    this.sweeper = null;
  }
}

// Bytes a connection read into the pool's buffer (`this`: the socket): read
// there by the request it serves; given to everyone else as a copy.
function readInPlace(nread, buffer) {
  const view = buffer.subarray(0, nread);
  if (this.ovelixCall) this.ovelixCall.read(view, true);
  else this.emit('data', Buffer.from(view));
  return true;
}

class UpstreamCall extends EventEmitter {
  constructor(pool, options) {
    super();
    const { host, port, lookup, method, path, headers, key, ready } = options;
    this.pool = pool;
    this.host = host;
    this.port = port;
    this.lookup = lookup;
    this.method = method;
    this.key = key || `${host}:${port}`;
    this.ready = ready || null;
    // What the pool's own open() may need besides (a TLS origin's options).
    this.options = options;
    this.head = requestHead(method, path, headers);
    this.socket = null;
    this.response = null;
    this.done = false;
    this.retried = false;
  }

  end() {
    if (this.head instanceof Error) {
      const err = this.head;
      process.nextTick(() => this.fail(err));
      return;
    }
    this.send(this.pool.take(this.key));
  }

  send(kept) {
    const socket = kept || this.pool.connect(this);
    this.socket = socket;
    this.reused = Boolean(kept);
    this.parser = new ResponseParser(this.method === 'HEAD');
    socket.ovelixCall = this;
    // Header text is bytes as received (one character each), as Node reads it.
    socket.write(this.head, 'latin1');
  }

  detach() {
    const s = this.socket;
    s.resume();
    s.ovelixCall = null;
    this.socket = null;
    return s;
  }

  // Bytes from the site (null: it ended its side); `inPlace`: they are in
  // the pool's read buffer, which the next read overwrites.
  read(chunk, inPlace) {
    if (this.done) return;
    let events;
    // A head cut across reads is kept until its end.
    if (inPlace && chunk !== null && this.parser.state === 'head') {
      chunk = Buffer.from(chunk);
      inPlace = false;
    }
    try {
      events = chunk === null ? this.parser.finish() : this.parser.push(chunk);
    } catch (err) {
      this.broken(err);
      return;
    }
    for (const ev of events) {
      if (ev.head) {
        this.response = new UpstreamResponse(this, ev.head);
        this.emit('response', this.response);
      } else if (ev.data) {
        if (this.response) this.response.deliver(ev.data, inPlace);
      } else if (ev.end) {
        this.complete();
        return;
      }
      if (this.done) return;
    }
  }

  complete() {
    this.done = true;
    const socket = this.detach();
    if (this.parser.reusable) this.pool.keep(this.key, socket);
    else socket.destroy();
    if (this.response) this.response.deliver(null);
  }

  // The connection failed or closed before the answer was whole.
  broken(err) {
    if (this.done) return;
    // A kept connection the site closed just as the request went out: once
    // more on a new one, when nothing of an answer came back yet.
    if (this.reused && !this.retried && this.parser.untouched && RETRIED.has(this.method) &&
        (!err || err.code === 'ECONNRESET' || err.code === 'EPIPE')) {
      this.retried = true;
      this.detach().destroy();
      this.send(null);
      return;
    }
    this.fail(err || hangUp());
  }

  fail(err) {
    if (this.done) return;
    this.done = true;
    if (this.socket) this.detach().destroy();
    if (this.response) this.response.abort(err);
    else this.emit('error', err);
  }

  // Ends the request (the client went). One not answered yet fails as a
  // hang-up, as Node's request does, so it is still recorded.
  destroy() {
    if (this.done) return;
    this.done = true;
    if (this.socket) this.detach().destroy();
    if (this.response) this.response.abort(null);
    else process.nextTick(() => this.emit('error', hangUp()));
  }
}

function requestHead(method, path, headers) {
  if (!TOKEN.test(method) || /[\s\0-\x1f\x7f]/.test(path) || path === '') return fault(`The request cannot be sent: ${method} ${path}`);
  let head = `${method} ${path} HTTP/1.1\r\n`;
  for (let i = 0; i < headers.length; i += 2) {
    const name = String(headers[i]);
    const value = String(headers[i + 1]);
    if (!TOKEN.test(name) || !VALUE.test(value)) return fault(`The request cannot be sent: a malformed header ${JSON.stringify(name)}`);
    head += `${name}: ${value}\r\n`;
  }
  return `${head}Connection: keep-alive\r\n\r\n`;
}

// The site's answer as the proxy handler reads it, shaped like Node's
// response: its body goes to the client through pipe(res), or through a
// readable stream() for whoever reads it in chunks.
class UpstreamResponse extends EventEmitter {
  constructor(call, { statusCode, statusMessage, rawHeaders }) {
    super();
    this.call = call;
    this.statusCode = statusCode;
    this.statusMessage = statusMessage;
    this.rawHeaders = rawHeaders;
    this.cachedHeaders = null;
    this.sink = null;
    this.readable = null;
    this.pending = [];
    this.pendingBytes = 0;
    this.heldBack = false;
    this.ended = false;
  }

  get headers() {
    if (!this.cachedHeaders) {
      // Keyed by the site's own header names: no prototype to reach.
      const out = Object.create(null);
      const raw = this.rawHeaders;
      for (let i = 0; i < raw.length; i += 2) {
        const name = raw[i].toLowerCase();
        if (name === 'set-cookie') (out[name] || (out[name] = [])).push(raw[i + 1]);
        else if (Object.hasOwn(out, name)) out[name] += `, ${raw[i + 1]}`;
        else out[name] = raw[i + 1];
      }
      this.cachedHeaders = out;
    }
    return this.cachedHeaders;
  }

  // Body bytes, or null at the end; `inPlace`: they are overwritten once
  // this returns, so whoever keeps them gets a copy (a sink that says it
  // copies what it is given, `copiesWrites`, gets them as they are).
  deliver(data, inPlace = false) {
    if (data === null) this.ended = true;
    if (inPlace && !(this.sink && this.sink.copiesWrites)) data = Buffer.from(data);
    if (this.sink) this.write(data);
    else if (this.readable) {
      if (!this.readable.push(data) && data !== null && this.call.socket) this.call.socket.pause();
    } else {
      // Nobody reads yet (the answer waits for the client's application to
      // be known): a large body is held back at the site, not in memory.
      this.pending.push(data);
      if (data !== null && (this.pendingBytes += data.length) > PENDING_LIMIT && this.call.socket) {
        this.call.socket.pause();
        this.heldBack = true;
      }
    }
  }

  write(data) {
    const res = this.sink;
    if (data === null) {
      res.end();
      return;
    }
    const call = this.call;
    const socket = call.socket;
    if (!res.write(data) && socket) {
      socket.pause();
      res.once('drain', () => {
        if (call.socket === socket) socket.resume();
      });
    }
  }

  pipe(res) {
    this.sink = res;
    for (const data of this.pending.splice(0)) this.write(data);
    this.release();
    return res;
  }

  // Lets the site's bytes come again after they were held back, unless the
  // reader has asked for a pause of its own.
  release() {
    if (!this.heldBack) return;
    this.heldBack = false;
    const socket = this.call.socket;
    if (socket && !(this.sink && this.sink.writableNeedDrain)) socket.resume();
  }

  stream() {
    if (!this.readable) {
      const socket = () => this.call.socket;
      this.readable = new Readable({
        read() {
          const s = socket();
          if (s) s.resume();
        },
        destroy: (err, cb) => {
          this.call.destroy();
          cb(err);
        },
      });
      // What a reader of Node's response looks at besides the body.
      this.readable.statusCode = this.statusCode;
      this.readable.statusMessage = this.statusMessage;
      this.readable.rawHeaders = this.rawHeaders;
      this.readable.headers = this.headers;
      this.readable.bodyTo = (sink, readSoFar) => this.unstream(sink, readSoFar);
      for (const data of this.pending.splice(0)) this.readable.push(data);
      this.release();
    }
    return this.readable;
  }

  // The body to `sink` as pipe() gives it, past the readable, for a reader
  // that looked at its start and wants nothing more of it: what it read
  // (`readSoFar`) and what the readable still holds go first, with the
  // sink's back-pressure as for the rest.
  unstream(sink, readSoFar = []) {
    const readable = this.readable;
    this.readable = null;
    readable.pause();
    const held = [...readSoFar];
    for (let data = readable.read(); data !== null; data = readable.read()) held.push(data);
    // Its end was given to the readable already.
    if (this.ended) held.push(null);
    this.pending = held.concat(this.pending);
    this.heldBack = true;
    this.pipe(sink);
  }

  abort(err) {
    if (this.readable) this.readable.destroy(err || undefined);
    else if (err && this.listenerCount('error') > 0) this.emit('error', err);
    else if (this.sink) this.sink.destroy();
  }

  destroy() {
    this.call.destroy();
  }
}

// Reads one answer: its head, then its body by its length, in chunks, or
// up to the end of the connection. Interim answers (1xx) are read past.
class ResponseParser {
  constructor(headRequest) {
    this.headRequest = headRequest;
    this.state = 'head';
    this.buffer = null;
    this.untouched = true;
    this.reusable = false;
    this.left = 0;
    this.line = '';
  }

  push(chunk) {
    this.untouched = false;
    const events = [];
    let at = 0;
    while (at < chunk.length) {
      if (this.state === 'head') {
        at = this.readHead(chunk, at, events);
      } else if (this.state === 'length' || this.state === 'chunk-data') {
        const n = Math.min(this.left, chunk.length - at);
        events.push({ data: chunk.subarray(at, at + n) });
        at += n;
        this.left -= n;
        if (this.left > 0) continue;
        if (this.state === 'length') this.finishBody(events);
        else this.state = 'chunk-data-end';
      } else if (this.state === 'close') {
        events.push({ data: at === 0 ? chunk : chunk.subarray(at) });
        at = chunk.length;
      } else if (this.state === 'chunk-size' || this.state === 'chunk-data-end' || this.state === 'trailer') {
        at = this.readChunkLine(chunk, at, events);
      }
      if (this.state === 'done') {
        // Bytes past the answer's end: the answer stands, the connection
        // is not asked again.
        if (at < chunk.length) this.reusable = false;
        break;
      }
    }
    return events;
  }

  // The site closed its side.
  finish() {
    if (this.state === 'close') {
      this.state = 'done';
      return [{ end: true }];
    }
    if (this.state === 'done') return [];
    throw hangUp();
  }

  readHead(chunk, at, events) {
    const part = at === 0 ? chunk : chunk.subarray(at);
    const start = this.buffer ? this.buffer.length : 0;
    this.buffer = this.buffer ? Buffer.concat([this.buffer, part]) : part;
    const end = this.buffer.indexOf('\r\n\r\n', Math.max(0, start - 3));
    if ((end < 0 ? this.buffer.length : end) > HEAD_LIMIT) throw fault('The site answered with a header over 64 KB.', 'HPE_HEADER_OVERFLOW');
    if (end < 0) return chunk.length;
    const text = this.buffer.latin1Slice(0, end);
    const consumed = end + 4 - start;
    this.buffer = null;
    const head = parseHead(text);
    const status = head.statusCode;
    if (status >= 100 && status < 200) {
      if (status === 101) throw fault('The site switched protocols unasked.');
      // Read past; the answer itself follows.
      return at + consumed;
    }
    const framing = bodyFraming(head, status, this.headRequest);
    this.reusable = framing.reusable;
    events.push({ head });
    if (framing.kind === 'none') {
      this.finishBody(events);
    } else if (framing.kind === 'length') {
      this.left = framing.length;
      this.state = 'length';
      if (this.left === 0) this.finishBody(events);
    } else if (framing.kind === 'chunked') {
      this.state = 'chunk-size';
    } else {
      this.state = 'close';
    }
    return at + consumed;
  }

  // A chunk-size line, the CRLF after a chunk's data, or a trailer line.
  readChunkLine(chunk, at, events) {
    const nl = chunk.indexOf(10, at);
    const upto = nl < 0 ? chunk.length : nl + 1;
    this.line += chunk.latin1Slice(at, upto);
    if (this.line.length > CHUNK_LINE_LIMIT) throw fault('The site answered with a malformed chunk.');
    if (nl < 0) return upto;
    const line = this.line.replace(/\r?\n$/, '');
    this.line = '';
    if (this.state === 'chunk-data-end') {
      if (line !== '') throw fault('The site answered with a malformed chunk.');
      this.state = 'chunk-size';
    } else if (this.state === 'chunk-size') {
      const m = /^([0-9A-Fa-f]{1,12})[\t ]*(?:;.*)?$/.exec(line);
      if (!m) throw fault('The site answered with a malformed chunk.');
      this.left = parseInt(m[1], 16);
      this.state = this.left === 0 ? 'trailer' : 'chunk-data';
    } else if (line === '') {
      this.finishBody(events);
    }
    return upto;
  }

  finishBody(events) {
    this.state = 'done';
    events.push({ end: true });
  }
}

function parseHead(text) {
  const lines = text.split('\r\n');
  const m = STATUS_LINE.exec(lines[0]);
  if (!m) throw fault('The site answered with a malformed status line.');
  const rawHeaders = [];
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i];
    if (line === '') continue;
    if (line[0] === ' ' || line[0] === '\t') {
      // An old folded continuation: part of the header before.
      if (rawHeaders.length === 0) throw fault('The site answered with a malformed header.');
      rawHeaders[rawHeaders.length - 1] += ` ${line.trim()}`;
      continue;
    }
    const colon = line.indexOf(':');
    const name = colon > 0 ? line.slice(0, colon) : '';
    const value = line.slice(colon + 1).trim();
    if (!TOKEN.test(name) || !VALUE.test(value)) throw fault(`The site answered with a malformed header ${JSON.stringify(name || line.slice(0, 40))}.`);
    rawHeaders.push(name, value);
  }
  return { minor: Number(m[1]), statusCode: Number(m[2]), statusMessage: m[3] || '', rawHeaders };
}

// How the body is delimited, and whether the connection serves another
// request after it.
function bodyFraming(head, status, headRequest) {
  let length = null;
  let coding = null;
  let keep = head.minor === 1;
  const raw = head.rawHeaders;
  for (let i = 0; i < raw.length; i += 2) {
    const name = raw[i].toLowerCase();
    if (name === 'content-length') {
      const values = raw[i + 1].split(',').map((v) => v.trim());
      for (const v of values) {
        if (!/^\d{1,15}$/.test(v)) throw fault('The site answered with a malformed Content-Length.');
        if (length !== null && Number(v) !== length) throw fault('The site answered with two different lengths.');
        length = Number(v);
      }
    } else if (name === 'transfer-encoding') {
      coding = coding ? `${coding}, ${raw[i + 1]}` : raw[i + 1];
    } else if (name === 'connection') {
      const tokens = raw[i + 1].toLowerCase().split(',').map((v) => v.trim());
      if (tokens.includes('close')) keep = false;
      else if (tokens.includes('keep-alive')) keep = true;
    }
  }
  if (headRequest || status === 204 || status === 304) return { kind: 'none', reusable: keep };
  if (coding !== null) {
    if (length !== null) throw fault('The site answered with both a length and a transfer coding.');
    const codings = coding.toLowerCase().split(',').map((v) => v.trim());
    if (codings[codings.length - 1] === 'chunked') return { kind: 'chunked', reusable: keep };
    return { kind: 'close', reusable: false };
  }
  if (length !== null) return { kind: 'length', length, reusable: keep };
  return { kind: 'close', reusable: false };
}

module.exports = { UpstreamPool, ResponseParser, VALUE };
