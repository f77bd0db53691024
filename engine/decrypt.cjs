'use strict';
// Decrypting CONNECT tunnels: the engine reaches the origin first (TCP and
// TLS with full verification), then answers the client's TLS handshake with
// a leaf from its authority and hands the decrypted connection to an HTTP
// server of its own, which filters each request and fetches it from the
// origin. An origin that cannot be reached, or whose certificate fails, fails
// the client's connection before its handshake ends: a browser takes that
// as a failed connection (and falls back from an https:// it tried first),
// never as the site's answer.
//
//   const d = new Decryptor({ issuer, server, trust, lookup, ...callbacks });
//   d.intercept(client, head, tunnel)
//       client: the CONNECT socket, already answered 200; head: bytes that
//       came behind the CONNECT; tunnel: { host, port, connectHost?, ... }
//       (kept on the decrypted socket as `ovelixTunnel`, with `secure: true`);
//       with `local: true` no origin is reached (the engine answers itself).
//   Callbacks, each with (tunnel, client):
//   onUnreachable(tunnel, client, err): the origin failed; the client's
//       connection was closed before its handshake ended.
//   onRefused(tunnel, client, alert): the client refused the leaf with a
//       TLS alert (its name, e.g. "unknown_ca").
//   onSilentClose(tunnel, client): the client closed a connection at once
//       after the handshake, without a request.
//   onAsked(tunnel, socket): the first request on a decrypted connection.
//   d.upstream(tunnel, options, bodyless) -> the request to the origin: an
//       https.ClientRequest, or for a request without a body (`bodyless`)
//       a call of the engine's own client (upstream.cjs), whose answer's
//       body can go to the client in large pieces (bodyrelay.cjs).
//   describeTlsError(err) -> why an origin was refused, as a sentence.

const https = require('node:https');
const net = require('node:net');
const { Duplex } = require('node:stream');
const tls = require('node:tls');
const { Trust } = require('./trust.cjs');
const { refusingAlert } = require('./passthrough.cjs');
const { UpstreamPool } = require('./upstream.cjs');

const HANDSHAKE_TIMEOUT_MS = 30000;
// An origin that has not finished its handshake by then is given up, as a
// browser would give up on it.
const ORIGIN_TIMEOUT_MS = 30000;
// A client that closes a freshly opened connection at once, without asking
// anything, may not have accepted the leaf (some check it only after the
// handshake); one that keeps it longer was merely idle.
const SILENT_CLOSE_MS = 2000;

const CERT_ERRORS = {
  CERT_HAS_EXPIRED: 'its certificate has expired',
  CERT_NOT_YET_VALID: 'its certificate is not valid yet',
  DEPTH_ZERO_SELF_SIGNED_CERT: 'its certificate is self-signed',
  SELF_SIGNED_CERT_IN_CHAIN: 'its certificate chain ends in an untrusted authority',
  UNABLE_TO_GET_ISSUER_CERT_LOCALLY: 'its certificate was issued by an unknown authority',
  UNABLE_TO_GET_ISSUER_CERT: 'its certificate was issued by an unknown authority',
  UNABLE_TO_VERIFY_LEAF_SIGNATURE: 'its certificate was issued by an unknown authority',
  CERT_SIGNATURE_FAILURE: 'its certificate signature is invalid',
  CERT_REVOKED: 'its certificate was revoked',
  ERR_TLS_CERT_ALTNAME_INVALID: 'its certificate is for another host',
  CERT_UNTRUSTED: 'its certificate is not trusted',
};

function isCertificateError(err) {
  return !!err && Object.prototype.hasOwnProperty.call(CERT_ERRORS, err.code);
}

// What is wrong with a certificate that failed verification, or null.
function certificateProblem(err) {
  return isCertificateError(err) ? CERT_ERRORS[err.code] : null;
}

function describeTlsError(err) {
  if (isCertificateError(err)) return `The site's certificate was refused: ${CERT_ERRORS[err.code]}.`;
  const text = String((err && err.message) || err || 'unknown error').replace(/\s+/g, ' ').trim();
  return `The site could not be reached: ${text}`;
}

// TLS reads straight from a socket's handle, past anything already read
// from it; bytes that came early are replayed through a stream in front.
function replaying(socket, head) {
  const front = new Duplex({
    read() {
      socket.resume();
    },
    write(chunk, encoding, done) {
      socket.write(chunk, encoding, done);
    },
    final(done) {
      socket.end();
      done();
    },
    destroy(err, done) {
      socket.destroy();
      done(err);
    },
  });
  front.push(head);
  socket.on('data', (c) => {
    if (!front.push(c)) socket.pause();
  });
  socket.on('end', () => front.push(null));
  socket.on('close', () => front.destroy());
  socket.on('error', () => front.destroy());
  front.ovelixAcceptedAt = socket.ovelixAcceptedAt;
  front.ovelixApp = socket.ovelixApp;
  return front;
}

function serverName(host) {
  return net.isIP(host) ? undefined : host;
}

function codedError(code, message) {
  return Object.assign(new Error(message), { code });
}

// The origin connection made before a tunnel's handshake, kept for the
// tunnel's first request that needs a new connection.
class ReadyOrigin {
  constructor(socket) {
    this.socket = socket;
    this.ignore = () => {};
    socket.on('error', this.ignore);
  }

  take() {
    const s = this.socket;
    this.socket = null;
    if (!s) return null;
    s.off('error', this.ignore);
    if (s.destroyed || !s.writable) {
      s.destroy();
      return null;
    }
    return s;
  }

  drop() {
    const s = this.take();
    if (s) s.destroy();
  }
}

// Requests of a tunnel take the connection made for it before they open
// another one.
class OriginAgent extends https.Agent {
  createConnection(options, callback) {
    const ready = options.ovelixReady;
    const socket = ready ? ready.take() : null;
    if (socket) return socket;
    return super.createConnection(options, callback);
  }
}

class Decryptor {
  constructor({
    issuer, server, trust, trustAnchors, lookup, now = () => Date.now(),
    onUnreachable = () => {}, onRefused = () => {}, onSilentClose = () => {}, onAsked = () => {},
  }) {
    this.issuer = issuer;
    this.lookup = lookup;
    this.server = server;
    this.now = now;
    this.onUnreachable = onUnreachable;
    this.onRefused = onRefused;
    this.onSilentClose = onSilentClose;
    this.onAsked = onAsked;
    // Node's roots and the system's bundle (tests add their origin's
    // authority). One context holds them: the agent keys its pool by the
    // options' text, and a list of authorities there would be joined on
    // every request.
    this.ownTrust = trust ? null : new Trust({ extra: trustAnchors || [] });
    this.trust = trust || this.ownTrust;
    this.agent = new OriginAgent({ keepAlive: true, maxSockets: 64, maxFreeSockets: 16, rejectUnauthorized: true });
    // Requests without a body go over connections of the engine's own
    // client, opened (verified, with the agent's TLS sessions) as the
    // agent opens its own, reading into the client's one buffer.
    this.pool = new UpstreamPool({ open: (call) => this.agent.createConnection({ ...call.options.tls, onread: this.pool.onread }) });
    const asked = (req) => {
      const socket = req.socket;
      if (socket.ovelixAsked) return;
      socket.ovelixAsked = true;
      if (socket.ovelixTunnel && socket.ovelixTunnel.secure) this.onAsked(socket.ovelixTunnel, socket);
    };
    server.on('request', asked);
    server.on('upgrade', asked);
  }

  // `tunnel.connectHost`, when given, is where to connect; the certificate
  // must still be valid for `tunnel.host`.
  originOptions(tunnel) {
    return {
      host: tunnel.connectHost || tunnel.host,
      port: tunnel.port,
      servername: serverName(tunnel.host),
      checkServerIdentity: (name, cert) => tls.checkServerIdentity(tunnel.host, cert),
      secureContext: this.trust.context(),
      lookup: this.lookup,
    };
  }

  // Calls back (err, socket) once the origin answered over verified TLS.
  // An open connection to it in the pool proves as much (socket null).
  reach(tunnel, done) {
    const options = { ...this.agent.options, ...this.originOptions(tunnel) };
    const name = this.agent.getName(options);
    const free = this.agent.freeSockets[name];
    if ((free && free.some((s) => !s.destroyed && s.writable)) || this.pool.has(name)) {
      done(null, null);
      return () => {};
    }
    options._agentKey = name;
    // Read as the engine's own client reads (Node's, taking it for a
    // request with a body, gets its bytes as 'data' as ever).
    options.onread = this.pool.onread;
    let socket;
    try {
      socket = this.agent.createConnection(options);
    } catch (err) {
      process.nextTick(done, err, null);
      return () => {};
    }
    let settled = false;
    const finish = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.off('secureConnect', finish);
      socket.off('error', finish);
      socket.off('close', closed);
      if (err) {
        socket.destroy();
        done(err, null);
      } else {
        done(null, socket);
      }
    };
    const closed = () => finish(codedError('ECONNRESET', 'The site closed the connection during its handshake.'));
    const timer = setTimeout(() => {
      finish(codedError('ETIMEDOUT', `The site did not answer within ${ORIGIN_TIMEOUT_MS / 1000} s.`));
    }, ORIGIN_TIMEOUT_MS);
    socket.once('secureConnect', () => finish(null));
    socket.on('error', finish);
    socket.once('close', closed);
    // Called when the client went first.
    return () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
    };
  }

  // The client's bytes wait (its hello unread) until the origin answered;
  // only then does the client get the server's side of the handshake. The
  // host's leaf is being issued meanwhile (see prepareLeaf).
  intercept(client, head, tunnel) {
    if (!this.issuer.issues(tunnel.host)) {
      client.destroy();
      return;
    }
    // A host the engine answers itself has no origin to reach.
    if (tunnel.local) {
      this.answer(client, head, tunnel, null);
      return;
    }
    client.pause();
    let cancel = null;
    const onClose = () => cancel && cancel();
    client.once('close', onClose);
    cancel = this.reach(tunnel, (err, socket) => {
      client.off('close', onClose);
      if (client.destroyed) {
        if (socket) socket.destroy();
        return;
      }
      if (err) {
        client.destroy();
        this.onUnreachable(tunnel, client, err);
        return;
      }
      this.answer(client, head, tunnel, socket ? new ReadyOrigin(socket) : null);
    });
  }

  // The client's handshake, once the origin answered (`origin`: the
  // connection made for this tunnel, if one was).
  answer(client, head, tunnel, origin) {
    const leaf = this.issuer.cached(tunnel.host);
    if (leaf || !net.isIP(tunnel.host)) {
      this.terminate(head && head.length ? replaying(client, head) : client, tunnel, leaf, origin, client);
      return;
    }
    // A hello to an address names no host, so the handshake cannot wait
    // for the leaf there: it starts once the leaf is issued, with what the
    // client sent meanwhile replayed.
    this.issuer.prepare(tunnel.host).then((context) => {
      if (client.destroyed) {
        if (origin) origin.drop();
        return;
      }
      const early = head && head.length ? [head] : [];
      for (let c = client.read(); c !== null; c = client.read()) early.push(c);
      this.terminate(early.length ? replaying(client, Buffer.concat(early)) : client, tunnel, context, origin, client);
    }, () => {
      if (origin) origin.drop();
      client.destroy();
    });
  }

  // `leaf`: the host's leaf when it is issued already; otherwise the
  // handshake waits for it at the client's hello. `raw` is the CONNECT
  // socket under `client`.
  terminate(client, tunnel, leaf, origin, raw = client) {
    let context = leaf;
    const issuing = context ? null : this.issuer.prepare(tunnel.host);
    if (issuing) issuing.then((c) => { context = c; }, () => {});
    if (!this.waiting) this.waiting = tls.createSecureContext();
    const secure = new tls.TLSSocket(client, {
      isServer: true,
      secureContext: context || this.waiting,
      ALPNProtocols: ['http/1.1'],
      SNICallback: (name, done) => {
        if (context) done(null, context);
        else issuing.then((c) => done(null, c), (err) => done(err));
      },
    });
    let established = false;
    const timer = setTimeout(() => secure.destroy(), HANDSHAKE_TIMEOUT_MS);
    secure.once('secure', () => {
      established = true;
      clearTimeout(timer);
      const openedAt = this.now();
      secure.once('close', () => {
        if (origin) origin.drop();
        if (!secure.ovelixAsked && this.now() - openedAt < SILENT_CLOSE_MS) this.onSilentClose(tunnel, raw);
      });
      secure.ovelixTunnel = {
        host: tunnel.host, port: tunnel.port, shown: tunnel.shown, header: tunnel.header, secure: true, ready: origin,
        local: tunnel.local === true,
      };
      secure.ovelixAcceptedAt = client.ovelixAcceptedAt;
      secure.ovelixApp = client.ovelixApp;
      this.server.emit('connection', secure);
    });
    // Only an alert that rejects our certificate is the client's verdict
    // on the leaf. A hang-up, bytes that are no TLS, a broken hello or
    // record say nothing about it.
    let judged = false;
    const gone = (err) => {
      clearTimeout(timer);
      if (established || judged) return;
      judged = true;
      if (origin) origin.drop();
      const alert = refusingAlert(err);
      if (alert) this.onRefused(tunnel, raw, alert);
      secure.destroy();
      client.destroy();
    };
    secure.on('error', gone);
    // Tunnel sockets allow half-open connections: an end is a hang-up too.
    secure.once('end', gone);
    secure.once('close', gone);
    client.once('close', gone);
  }

  // `tunnel.ready`, when given, is the connection made before its handshake.
  upstream(tunnel, { method, path, headers }, bodyless = false) {
    if (bodyless) {
      const tlsOptions = { ...this.agent.options, ...this.originOptions(tunnel) };
      tlsOptions._agentKey = this.agent.getName(tlsOptions);
      return this.pool.request({
        method, path, headers, key: tlsOptions._agentKey, ready: tunnel.ready || null, tls: tlsOptions,
      });
    }
    return https.request({
      method,
      path,
      headers,
      ...this.originOptions(tunnel),
      agent: this.agent,
      ovelixReady: tunnel.ready || undefined,
      setHost: false,
    });
  }

  // A verified TLS connection to the origin, for upgraded (WebSocket) requests.
  connect(tunnel) {
    return tls.connect({ ...this.originOptions(tunnel), ALPNProtocols: ['http/1.1'] });
  }

  close() {
    this.agent.destroy();
    this.pool.close();
    if (this.ownTrust) this.ownTrust.close();
  }
}

module.exports = { Decryptor, CERT_ERRORS, certificateProblem, describeTlsError, isCertificateError, SILENT_CLOSE_MS };
