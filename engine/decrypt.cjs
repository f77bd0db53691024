'use strict';
// Decrypting CONNECT tunnels: the engine answers the client's TLS handshake
// with a leaf from its authority and hands the decrypted connection to an
// HTTP server of its own, which filters each request and fetches it from
// the origin over a fully verified TLS connection.
//
//   const d = new Decryptor({ issuer, server, trustAnchors });
//   d.intercept(client, head, tunnel)
//       client: the CONNECT socket, already answered 200; head: bytes that
//       came behind the CONNECT; tunnel: { host, port, ... } (kept on the
//       decrypted socket as `ovelixTunnel`, with `secure: true`). A client
//       that does not finish the handshake (it refused the leaf, or speaks
//       no TLS) puts the host on the pass-through list.
//   onRefused(tunnel, client): told when a client refused the leaf.
//   d.isPassthrough(host), d.passthroughHosts(): hosts whose clients refused
//       a leaf (pinning, their own trust store), left undecrypted for a while.
//   d.upstream(tunnel, options) -> https.ClientRequest to the origin.
//   describeTlsError(err) -> why an origin was refused, as a sentence.

const https = require('node:https');
const net = require('node:net');
const { Duplex } = require('node:stream');
const tls = require('node:tls');

const PASSTHROUGH_MS = 60 * 60 * 1000;
const PASSTHROUGH_MAX = 500;
const HANDSHAKE_TIMEOUT_MS = 30000;
// A client that closes a freshly opened connection at once, without asking
// anything, did not accept the leaf either (some check pins only after the
// handshake).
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

class Decryptor {
  constructor({ issuer, server, trustAnchors, lookup, onRefused = () => {}, now = () => Date.now() }) {
    this.issuer = issuer;
    this.onRefused = onRefused;
    this.lookup = lookup;
    this.server = server;
    this.now = now;
    this.passthrough = new Map(); // host -> until (ms)
    // Node's own trust store; tests add their origin's authority.
    // One context holds them: the agent keys its pool by the options' text,
    // and a list of authorities there would be joined on every request.
    this.trust = trustAnchors && trustAnchors.length
      ? tls.createSecureContext({ ca: [...tls.rootCertificates, ...trustAnchors] })
      : undefined;
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 64, maxFreeSockets: 16, rejectUnauthorized: true });
    const asked = (req) => { req.socket.ovelixAsked = true; };
    server.on('request', asked);
    server.on('upgrade', asked);
  }

  isPassthrough(host) {
    const until = this.passthrough.get(host);
    if (until === undefined) return false;
    if (until > this.now()) return true;
    this.passthrough.delete(host);
    return false;
  }

  passthroughHosts() {
    return [...this.passthrough.keys()].filter((h) => this.isPassthrough(h));
  }

  refused(host) {
    this.passthrough.delete(host);
    this.passthrough.set(host, this.now() + PASSTHROUGH_MS);
    if (this.passthrough.size > PASSTHROUGH_MAX) this.passthrough.delete(this.passthrough.keys().next().value);
  }

  intercept(client, head, tunnel) {
    if (!this.issuer.issues(tunnel.host)) {
      client.destroy();
      return;
    }
    const ready = this.issuer.cached(tunnel.host);
    if (ready || !net.isIP(tunnel.host)) {
      this.terminate(head && head.length ? replaying(client, head) : client, tunnel, ready);
      return;
    }
    // A hello to an address names no host, so the handshake cannot wait
    // for the leaf there: it starts once the leaf is issued, with what the
    // client sent meanwhile replayed.
    client.pause();
    this.issuer.prepare(tunnel.host).then((context) => {
      if (client.destroyed) return;
      const early = head && head.length ? [head] : [];
      for (let c = client.read(); c !== null; c = client.read()) early.push(c);
      this.terminate(early.length ? replaying(client, Buffer.concat(early)) : client, tunnel, context);
    }, () => client.destroy());
  }

  // `ready`: the host's leaf when it is issued already; otherwise the
  // handshake waits for it at the client's hello.
  terminate(client, tunnel, ready) {
    let context = ready;
    const issuing = context ? null : this.issuer.prepare(tunnel.host);
    if (issuing) issuing.then((c) => { context = c; }, () => {});
    if (!this.waiting) this.waiting = tls.createSecureContext();
    // The hello names the host: from then on a broken-off handshake is the
    // client's verdict on our leaf, not an idle or aborted connection.
    let helloSeen = false;
    const secure = new tls.TLSSocket(client, {
      isServer: true,
      secureContext: context || this.waiting,
      ALPNProtocols: ['http/1.1'],
      SNICallback: (name, done) => {
        helloSeen = true;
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
        if (!secure.ovelixAsked && this.now() - openedAt < SILENT_CLOSE_MS) {
          this.refused(tunnel.host);
          this.onRefused(tunnel, client);
        }
      });
      secure.ovelixTunnel = { host: tunnel.host, port: tunnel.port, shown: tunnel.shown, header: tunnel.header, secure: true };
      secure.ovelixAcceptedAt = client.ovelixAcceptedAt;
      secure.ovelixApp = client.ovelixApp;
      this.server.emit('connection', secure);
    });
    // A client that breaks off the handshake after its hello (an alert for
    // our certificate, or a plain close), or that speaks no TLS at all,
    // does not take our leaf for this host. One that never said anything
    // (an idle or abandoned connection) tells nothing.
    let judged = false;
    let spokeOtherwise = false;
    const gone = (err) => {
      clearTimeout(timer);
      if (err && typeof err.code === 'string' && err.code.startsWith('ERR_SSL_')) spokeOtherwise = true;
      if (established || judged) return;
      judged = true;
      if (helloSeen || spokeOtherwise) {
        this.refused(tunnel.host);
        this.onRefused(tunnel, client);
      }
      secure.destroy();
      client.destroy();
    };
    secure.on('error', gone);
    // Tunnel sockets allow half-open connections: an end is a hang-up too.
    secure.once('end', gone);
    secure.once('close', gone);
    client.once('close', gone);
  }

  // `tunnel.connectHost`, when given, is where to connect; the certificate
  // must still be valid for `tunnel.host`.
  upstream(tunnel, { method, path, headers }) {
    return https.request({
      method,
      path,
      headers,
      host: tunnel.connectHost || tunnel.host,
      port: tunnel.port,
      servername: serverName(tunnel.host),
      checkServerIdentity: (name, cert) => tls.checkServerIdentity(tunnel.host, cert),
      agent: this.agent,
      secureContext: this.trust,
      lookup: this.lookup,
      setHost: false,
    });
  }

  // A verified TLS connection to the origin, for upgraded (WebSocket) requests.
  connect(tunnel) {
    return tls.connect({
      host: tunnel.connectHost || tunnel.host,
      port: tunnel.port,
      servername: serverName(tunnel.host),
      checkServerIdentity: (name, cert) => tls.checkServerIdentity(tunnel.host, cert),
      secureContext: this.trust,
      lookup: this.lookup,
      ALPNProtocols: ['http/1.1'],
    });
  }

  close() {
    this.agent.destroy();
  }
}

module.exports = { Decryptor, describeTlsError, isCertificateError, CERT_ERRORS, PASSTHROUGH_MS };
