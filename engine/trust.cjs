'use strict';
// The authorities origins are verified against: Node's bundled roots plus
// the system's CA bundle (what `update-ca-certificates` builds from
// /etc/ssl/certs and /usr/local/share/ca-certificates, which the browsers
// and curl trust too), so a company or home-lab authority installed there
// is trusted here as well. The bundle is read at start and again whenever
// it changes.
//
//   const trust = new Trust({ bundlePath, extra });
//   trust.context()   a secure context for tls.connect / https.request
//   trust.generation  counts the times the bundle was read
//   trust.close()
// `bundlePath` is for tests (a copy of the system bundle); `extra` are
// more authorities (tests' own origins).

const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { reportFault } = require('./util.cjs');

const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';
const BUNDLE_MAX_BYTES = 16 * 1024 * 1024;
// Writers replace the file in steps (a new file moved over the old); one
// read once they are done.
const SETTLE_MS = 200;

const PEM = /-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\s]*?-----END CERTIFICATE-----/g;
const squeeze = (pem) => pem.replace(/\s+/g, '');
let bundled = null;

// The authorities of `pems` that Node does not bundle already: adding only
// those keeps a new context a few milliseconds of work.
function beyondBundled(pems) {
  if (!bundled) bundled = new Set(tls.rootCertificates.map(squeeze));
  const seen = new Set();
  const out = [];
  for (const pem of pems) {
    const key = squeeze(pem);
    if (bundled.has(key) || seen.has(key)) continue;
    seen.add(key);
    out.push(pem);
  }
  return out;
}

function makeContext(pems) {
  const extra = beyondBundled(pems);
  const context = tls.createSecureContext({});
  if (extra.length === 0) return context;
  if (typeof context.context.addCACert === 'function') {
    for (const pem of extra) {
      try {
        context.context.addCACert(pem);
      } catch {
        // A damaged entry of the bundle; the rest still count.
      }
    }
    return context;
  }
  return tls.createSecureContext({ ca: [...tls.rootCertificates, ...extra] });
}

// The certificates of a PEM file, and what identifies this version of it.
function readPems(file) {
  let fd;
  try {
    // Only a regular file of a sane size is read.
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.size > BUNDLE_MAX_BYTES) return { pems: [], stamp: null };
    const text = fs.readFileSync(fd, 'latin1');
    return { pems: text.match(PEM) || [], stamp: `${st.ino}:${st.size}:${st.mtimeMs}` };
  } catch {
    return { pems: [], stamp: null };
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

class Trust {
  constructor({ bundlePath = SYSTEM_BUNDLE, extra = [] } = {}) {
    this.bundlePath = bundlePath;
    this.extra = extra.slice();
    this.generation = 0;
    this.current = null;
    this.stamp = null;
    this.watcher = null;
    this.timer = null;
    this.read();
    this.watch();
  }

  context() {
    return this.current;
  }

  // A missing or unreadable bundle adds nothing (Node's roots still count).
  read() {
    const { pems, stamp } = readPems(this.bundlePath);
    if (this.current && stamp === this.stamp) return;
    this.stamp = stamp;
    // A context with authorities of its own leaves out what Node adds from
    // NODE_EXTRA_CA_CERTS to its default one; they count here too.
    const fromEnv = process.env.NODE_EXTRA_CA_CERTS ? readPems(process.env.NODE_EXTRA_CA_CERTS).pems : [];
    try {
      this.current = makeContext([...pems, ...fromEnv, ...this.extra]);
      this.generation += 1;
    } catch (err) {
      reportFault('the system certificate bundle could not be used', err);
      if (!this.current) this.current = makeContext(this.extra);
    }
  }

  // The folder is watched, not the file: the file is replaced, not written.
  watch() {
    try {
      this.watcher = fs.watch(path.dirname(this.bundlePath), { persistent: false }, (event, name) => {
        if (name && name !== path.basename(this.bundlePath)) return;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.read(), SETTLE_MS);
        this.timer.unref();
      });
      this.watcher.on('error', () => this.unwatch());
    } catch {
      this.watcher = null;
    }
  }

  unwatch() {
    if (this.watcher) this.watcher.close();
    this.watcher = null;
  }

  close() {
    clearTimeout(this.timer);
    this.unwatch();
  }
}

module.exports = { Trust, SYSTEM_BUNDLE };
