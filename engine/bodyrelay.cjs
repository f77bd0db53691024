'use strict';
// The body of an answer that needs no insertion, on its way to the client
// in large pieces, plain or decrypted. Requests without a body reach the
// site through the engine's own client (upstream.cjs), which hands over the
// body bytes where its socket read them; what came in one turn of the
// event loop (up to WRITE_SIZE) is copied into one buffer and written to
// the client's socket at once: one system call (and full TLS records),
// where the HTTP layer's streams would write (and frame) every read (every
// 16 KB record) on its own. The buffers are used again once written, so a bulk
// body allocates nothing per byte. The head and the end still go through
// the ServerResponse, so the connection's framing and keep-alive stay the
// HTTP server's: a chunked answer gets one chunk per write, and the
// server's own last chunk.
//
//   up.pipe(BodyRelay.to(res))
//       up: an UpstreamResponse; res: a ServerResponse whose head was set
//       (writeHead) but not sent. Returns `res` itself when the body cannot
//       go straight to the socket (a pipelined answer still waiting for
//       the ones before it).

const { EventEmitter } = require('node:events');

// Bytes queued toward the client beyond which the site is paused.
const QUEUED_LIMIT = 1024 * 1024;
// What is gathered for one write at most (measured: larger pieces saved
// nothing more).
const WRITE_SIZE = 128 * 1024;
// Room before the bytes for a chunk's size line ("20000\r\n" at most)
// and after them for its CRLF.
const LINE_ROOM = 8;
const BUFFER_SIZE = LINE_ROOM + WRITE_SIZE + 2;
// Written buffers kept for the next writes, of every relay.
const spare = [];
const SPARE_MOST = 8;

function buffer() {
  return spare.pop() || Buffer.allocUnsafeSlow(BUFFER_SIZE);
}

class BodyRelay extends EventEmitter {
  static to(res) {
    res.flushHeaders();
    const socket = res.socket;
    if (!socket || socket.destroyed || !socket.writable) return res;
    return new BodyRelay(res, socket);
  }

  constructor(res, socket) {
    super();
    this.res = res;
    this.socket = socket;
    // Known once the head is out.
    this.chunked = res.chunkedEncoding === true;
    this.buffer = null;
    this.filled = 0;
    this.scheduled = false;
    this.owed = false;
    this.waiting = false;
    this.finished = false;
    this.turnEnded = () => {
      this.scheduled = false;
      this.flush();
    };
    this.drained = this.drained.bind(this);
  }

  // What is written is copied at once: the writer may give bytes it will
  // overwrite.
  get copiesWrites() {
    return true;
  }

  // True while the writer was told to wait for 'drain'.
  get writableNeedDrain() {
    return this.owed;
  }

  write(data) {
    if (this.finished) return false;
    let at = 0;
    while (at < data.length) {
      if (!this.buffer) this.buffer = buffer();
      const n = Math.min(data.length - at, WRITE_SIZE - this.filled);
      data.copy(this.buffer, LINE_ROOM + this.filled, at, at + n);
      this.filled += n;
      at += n;
      if (this.filled === WRITE_SIZE) this.flush();
    }
    if (this.filled > 0 && !this.scheduled) {
      this.scheduled = true;
      setImmediate(this.turnEnded);
    }
    if (this.filled + this.socket.writableLength < QUEUED_LIMIT) return true;
    this.owed = true;
    // Everything went out already (the piece ended on a full buffer), so
    // the end of the turn has nothing to flush: the client's drain is
    // waited for now, or the writer would wait for ever.
    if (!this.scheduled) this.flush();
    return false;
  }

  end() {
    if (this.finished) return;
    this.flush();
    this.finished = true;
    this.res.end();
  }

  destroy() {
    this.finished = true;
    this.buffer = null;
    this.res.destroy();
  }

  flush() {
    if (this.finished) return;
    if (this.filled > 0) {
      const b = this.buffer;
      let start = LINE_ROOM;
      let end = LINE_ROOM + this.filled;
      if (this.chunked) {
        const line = `${this.filled.toString(16)}\r\n`;
        start -= line.length;
        b.latin1Write(line, start);
        b[end++] = 13;
        b[end++] = 10;
      }
      this.buffer = null;
      this.filled = 0;
      this.socket.write(b.subarray(start, end), () => {
        if (spare.length < SPARE_MOST) spare.push(b);
      });
    }
    if (!this.owed || this.waiting) return;
    if (this.socket.writableLength < QUEUED_LIMIT) {
      this.drained();
    } else {
      this.waiting = true;
      this.socket.once('drain', this.drained);
    }
  }

  drained() {
    this.waiting = false;
    if (!this.owed || this.finished) return;
    this.owed = false;
    this.emit('drain');
  }
}

module.exports = { BodyRelay, QUEUED_LIMIT };
