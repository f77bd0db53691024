'use strict';
// The body of a decrypted answer that needs no insertion, on its way to
// the client in large pieces. Requests without a body reach the site
// through the engine's own client (upstream.cjs), which hands over the
// body bytes as its TLS socket gave them; what came in one turn of the
// event loop (up to WRITE_SIZE) is written to the client's TLS socket at
// once: full TLS records and one system call, where the HTTP layer's
// streams would write (and frame) every 16 KB record on its own. The head
// and the end still go through the ServerResponse, so the connection's
// framing and keep-alive stay the HTTP server's: a chunked answer gets
// one chunk per write, and the server's own last chunk.
//
//   up.pipe(BodyRelay.to(res))
//       up: an UpstreamResponse; res: a ServerResponse whose head was set
//       (writeHead) but not sent. Returns `res` itself when the body cannot
//       go straight to the socket (a pipelined answer still waiting for
//       the ones before it).

const { EventEmitter } = require('node:events');

// Bytes queued toward the client beyond which the site is paused.
const QUEUED_LIMIT = 1024 * 1024;
const CRLF = Buffer.from('\r\n', 'latin1');
// What is gathered for one write at most (measured: larger pieces saved
// nothing more).
const WRITE_SIZE = 128 * 1024;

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
    this.pending = [];
    this.pendingBytes = 0;
    this.scheduled = false;
    this.owed = false;
    this.finished = false;
    this.turnEnded = () => {
      this.scheduled = false;
      this.flush();
    };
    this.drained = this.drained.bind(this);
  }

  // True while the writer was told to wait for 'drain'.
  get writableNeedDrain() {
    return this.owed;
  }

  write(data) {
    if (this.finished) return false;
    if (data.length === 0) return true;
    this.pending.push(data);
    this.pendingBytes += data.length;
    if (this.pendingBytes >= WRITE_SIZE) this.flush();
    else if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(this.turnEnded);
    }
    if (this.pendingBytes + this.socket.writableLength < QUEUED_LIMIT) return true;
    this.owed = true;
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
    this.pending = [];
    this.pendingBytes = 0;
    this.res.destroy();
  }

  flush() {
    if (this.finished) return;
    const size = this.pendingBytes;
    if (size > 0) {
      const parts = this.pending;
      this.pending = [];
      this.pendingBytes = 0;
      if (this.chunked) {
        parts.unshift(Buffer.from(`${size.toString(16)}\r\n`, 'latin1'));
        parts.push(CRLF);
      }
      this.socket.write(parts.length === 1 ? parts[0] : Buffer.concat(parts));
    }
    if (!this.owed) return;
    if (this.socket.writableLength < QUEUED_LIMIT) this.drained();
    else this.socket.once('drain', this.drained);
  }

  drained() {
    if (!this.owed || this.finished) return;
    this.owed = false;
    this.emit('drain');
  }
}

module.exports = { BodyRelay, QUEUED_LIMIT };
