'use strict';
// The proxy port: the PAC file, forward-proxy requests, CONNECT tunnels and
// protocol upgrades. Every request is decided in forwardRequest (plain HTTP)
// or openTunnel (CONNECT): that is where a request is blocked, answered or
// passed on, and where a tunnel is handed to its destination.

const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { URL } = require('node:url');
const { errorText, normalizeHost, parseAuthority, makePac, guarded } = require('./util.cjs');
const { appFromHeader, PeerApp, peerApp } = require('./peer.cjs');
const { PATH: PICKER_PATH, FRAME_HOST: PICKER_HOST, isFrameHost } = require('./picker.cjs');
const { requestContext, privateRequest, privateResponse } = require('./privacy.cjs');
const { describeTlsError } = require('./decrypt.cjs');
const { clip } = require('./log.cjs');
const { UpstreamPool, VALUE: HEADER_VALUE } = require('./upstream.cjs');
const { spliceTunnel } = require('./tunnelsplice.cjs');
const { BodyRelay } = require('./bodyrelay.cjs');

const CONNECT_TIMEOUT_MS = 30000;
const ESTABLISHED = Buffer.from('HTTP/1.1 200 Connection Established\r\n\r\n', 'latin1');
const PICKER_BODY_LIMIT = 8 * 1024;

class ProxyMethods {
  // The requesting application as a PeerApp: the one a tunnel request
  // names, else the peer process (looked up once per connection, off the
  // event loop; `now`: the caller waits for it, see peerApp).
  appOf(socket, header, now = false) {
    const named = appFromHeader(header);
    if (named) return new PeerApp(true, named);
    if (!socket.ovelixApp) socket.ovelixApp = peerApp(socket, { now });
    return socket.ovelixApp;
  }

  // Runs decide(app) at once unless it must wait for the peer lookup: while
  // an excluded application is configured (it could change the decision),
  // or when `needed` says so (a tunnel to a host that some application's
  // tunnels pass undecrypted, a proxy request: see handleProxyRequest). The
  // lookup itself starts here either way, while the client is surely still
  // connected; the answers wait for it (see whenPeerKnown). `ref` is
  // { socket, header }.
  withApp(ref, decide, needed = false) {
    const named = appFromHeader(ref.header);
    if (named) return decide(named);
    const wait = needed || this.config.excludedApps.length > 0;
    const peer = this.appOf(ref.socket, ref.header, wait);
    if (!wait) return decide(peer.app);
    peer.when((app) => guarded(ref.socket, () => decide(app)));
    return undefined;
  }

  // Runs answer() once the requesting application is known: the client
  // waits for its answer, so it still holds the connection whose process
  // is being sought. At once when the lookup is done (or not needed).
  whenPeerKnown(ref, answer) {
    const peer = this.peerPending(ref);
    if (!peer) return answer();
    peer.when(() => guarded(ref.socket, answer));
    return undefined;
  }

  // The connection's PeerApp while its lookup is under way, else null.
  peerPending(ref) {
    const peer = ref.socket.ovelixApp;
    return peer && !peer.known && !appFromHeader(ref.header) ? peer : null;
  }

  // Logs with the requesting application.
  recordWith(ref, entry, decision) {
    this.appOf(ref.socket, ref.header).when((app) => {
      entry.app = app;
      this.record(entry, decision);
    });
  }

  serveLocal(req, res, pathname) {
    if (pathname === '/proxy.pac' && (req.method === 'GET' || req.method === 'HEAD')) {
      const body = makePac(this.proxyPort, [PICKER_HOST]);
      res.writeHead(200, {
        'content-type': 'application/x-ns-proxy-autoconfig',
        'content-length': Buffer.byteLength(body),
        'cache-control': 'no-store',
      });
      return res.end(req.method === 'HEAD' ? undefined : body);
    }
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    return res.end('Not found.\n');
  }

  // True for the engine's own proxy or control port on a loopback address,
  // in any spelling of that address (0x7f.1, 127.1, [::1], localhost).
  isOwnPort(host, port) {
    if (port !== this.proxyPort && port !== this.controlPort) return false;
    let h;
    try {
      h = new URL(`http://${host.includes(':') && !host.startsWith('[') ? `[${host}]` : host}/`).hostname;
    } catch {
      return false;
    }
    h = normalizeHost(h);
    return h === 'localhost' || h.endsWith('.localhost') || /^127\./.test(h) || h === '0.0.0.0' ||
      h === '::1' || h === '::' || /^::ffff:(127\.|7f)/.test(h);
  }

  isSelf(target) {
    const h = normalizeHost(target.hostname);
    const port = Number(target.port || 80);
    return port === this.proxyPort && (h === '127.0.0.1' || h === 'localhost' || h === '::1');
  }

  // What a request asks for and where to connect for it. A proxy request
  // names its address in absolute form; a request inside a plain-HTTP tunnel
  // is shown with its Host header but always goes to the tunnel's own
  // destination. Returns null for the engine's own pages.
  requestTarget(req) {
    const tunnel = req.socket.ovelixTunnel;
    if (tunnel) {
      const scheme = tunnel.secure ? 'https' : 'http';
      let target;
      try {
        target = req.url.startsWith('/') ? new URL(`${scheme}://${req.headers.host || tunnel.shown}${req.url}`) : new URL(req.url);
      } catch {
        target = new URL(`${scheme}://${tunnel.shown}/`);
      }
      // A decrypted request is shown under the name its tunnel was opened
      // for, whatever its Host header says: that is where it goes. So is
      // every request in a tunnel the engine answers itself.
      if ((tunnel.secure || tunnel.local) &&
          (target.protocol !== `${scheme}:` || normalizeHost(target.hostname) !== normalizeHost(tunnel.host))) {
        const port = tunnel.port === (tunnel.secure ? 443 : 80) ? '' : `:${tunnel.port}`;
        target = new URL(`${scheme}://${tunnel.shown}${port}${target.pathname}${target.search}`);
      }
      return {
        target, connectHost: tunnel.host, connectPort: tunnel.port, ref: { socket: req.socket, header: tunnel.header },
        tunnel: tunnel.secure ? tunnel : null, inTunnel: true, shown: tunnel.shown, local: tunnel.local === true,
      };
    }
    if (req.url.startsWith('/')) return null;
    let target;
    try {
      target = new URL(req.url);
    } catch {
      return { error: 'The request address is not valid.' };
    }
    if (target.protocol !== 'http:' && target.protocol !== 'ws:') {
      return { error: 'Only http addresses are forwarded; https goes through CONNECT.' };
    }
    if (this.isSelf(target)) return null;
    if (this.isOwnPort(target.hostname, Number(target.port || 80))) {
      return { error: 'The engine does not forward requests to its own ports.' };
    }
    return {
      target,
      connectHost: normalizeHost(target.hostname),
      connectPort: Number(target.port || 80),
      // Only the extension's CONNECT names its application; on a plain
      // request the header is the page's own text (a page can set it with
      // fetch), so it is neither believed nor passed on.
      ref: { socket: req.socket, header: undefined },
    };
  }

  handleProxyRequest(req, res) {
    const where = this.requestTarget(req);
    if (!where) {
      let local = req.url;
      try {
        local = new URL(req.url, 'http://127.0.0.1').pathname;
      } catch {
        // Served as not found.
      }
      return this.serveLocal(req, res, local);
    }
    if (where.error) {
      res.writeHead(400, { 'content-type': 'text/plain; charset=utf-8' });
      return res.end(`${where.error}\n`);
    }
    // A request goes to the site only once its application is known: a
    // client may send it and go (the site's answer is no use to it), and
    // once it has gone there is no process left to find, so a lookup still
    // running on the service's thread would log the request without its
    // application. Inside a tunnel it is the tunnel's own lookup, begun at
    // its CONNECT and mostly done by now.
    return this.withApp(where.ref, (app) => this.forwardRequest(req, res, where, app), true);
  }

  forwardRequest(req, res, where, app) {
    const { target } = where;
    if (where.local || target.pathname === PICKER_PATH || isFrameHost(target.hostname)) return this.answerPicker(req, res, target);
    const type = guessType(req, target);
    const decision = this.decideRequest(target, type, requestSource(req.headers, target, type), app);
    const base = {
      method: req.method,
      url: target.href,
      host: normalizeHost(target.hostname),
      type,
      source: req.headers.referer,
    };
    if (decision.action === 'blocked' || decision.action === 'redirected') {
      req.resume();
      // Recorded before the answer goes: a helper process that dies right
      // after it has sent the record already.
      return this.whenPeerKnown(where.ref, () => {
        const redirect = decision.redirect;
        if (redirect && typeof redirect.body === 'string') {
          const body = Buffer.from(redirect.body, 'utf8');
          this.recordWith(where.ref, logEntry(base, 'redirected', 200, decision), decision);
          res.writeHead(200, { 'content-type': redirect.contentType || 'application/octet-stream', 'content-length': body.length });
          res.end(body);
          return;
        }
        const { body, contentType } = blockedBody(type, decision.rule);
        this.recordWith(where.ref, logEntry(base, 'blocked', 403, decision), decision);
        res.writeHead(403, { 'content-type': contentType, 'content-length': Buffer.byteLength(body), 'cache-control': 'no-store' });
        res.end(body);
      });
    }

    // Page insertion and the privacy options apply where the lists do: not
    // on allowlisted sites, for excluded applications or while disabled.
    const filtering = decision.action === 'allowed' && decision.counted;
    const privacy = this.privacyOptions();
    let headers = forwardHeaders(req.rawHeaders);
    let fetchTarget = target;
    let ctx = null;
    if (filtering) {
      ctx = requestContext(target, type, req.headers);
      const changed = privateRequest(ctx, headers, privacy);
      if (changed.navigateTo && (req.method === 'GET' || req.method === 'HEAD')) {
        // A page load goes to the clean address, so the address bar (and
        // a link copied from it) no longer carries the identifiers.
        req.resume();
        return this.whenPeerKnown(where.ref, () => {
          res.writeHead(307, { location: changed.navigateTo.href, 'cache-control': 'no-store', 'content-length': 0 });
          res.end();
          this.recordWith(where.ref, logEntry(base, 'modified', 307), decision);
        });
      }
      fetchTarget = changed.target;
      headers = changed.rawHeaders;
      if (type === 'main_frame' || type === 'sub_frame') headers = limitEncodings(headers, this.pages);
    }
    // An absolute-form request goes out with its address's authority as Host
    // (RFC 9112 section 3.2.2), whatever Host the client sent or left out;
    // inside a plain tunnel the client's own Host stands, or the tunnel's.
    if (!where.tunnel) headers = withHost(headers, where.inTunnel ? null : fetchTarget.host, where.shown);
    const options = { method: req.method, path: fetchTarget.pathname + fetchTarget.search, headers };
    const bodyless = req.headers['content-length'] === undefined && req.headers['transfer-encoding'] === undefined;
    let upstream;
    if (where.tunnel) {
      const t = where.tunnel;
      upstream = this.decryptor.upstream({ host: t.host, port: t.port, connectHost: this.upstreamAddress(t.host), ready: t.ready }, options, bodyless);
    } else if (bodyless) {
      upstream = plainUpstreams.request({
        method: options.method,
        path: options.path,
        headers: options.headers,
        host: this.upstreamAddress(where.connectHost),
        port: where.connectPort,
        lookup: this.resolver.lookup,
      });
    } else {
      upstream = http.request({
        method: options.method,
        path: options.path,
        headers: options.headers,
        hostname: this.upstreamAddress(where.connectHost),
        port: where.connectPort,
        agent: forwardAgent,
        lookup: this.resolver.lookup,
        setHost: false,
      });
    }
    let recorded = false;
    const finish = (status, action, error) => {
      if (recorded) return;
      recorded = true;
      this.recordWith(where.ref, logEntry(base, action, status, null, error), decision);
    };
    const answer = (up) => {
      // An origin's status line or headers that cannot be passed on as
      // they came (a code outside 100-999, a control character in the
      // reason or a header) make the reply a bad gateway.
      let out = forwardHeaders(up.rawHeaders);
      const status = up.statusCode;
      const reason = up.statusMessage || '';
      if (!(status >= 200 && status <= 999) || !HEADER_VALUE.test(reason)) {
        up.destroy();
        upstream.emit('error', new Error(`The site answered with a malformed status line (${status}).`));
        return;
      }
      const isPage = type === 'main_frame' || type === 'sub_frame';
      if (filtering) {
        out = privateResponse(ctx, out, privacy);
        // A policy from the lists is one more policy: the browser applies
        // every one it is given, so the page's own stays whole.
        const listCsp = isPage ? this.listPolicy(target.href, type) : undefined;
        if (listCsp) out = [...out, 'Content-Security-Policy', listCsp];
      }
      // Only pages get insertions: other answers skip building the page
      // and reading every header into an object.
      const page = filtering && isPage ? { url: target, hostname: normalizeHost(target.hostname), type, app } : null;
      if (page && this.pages.wants(page, req.method, status, up.headers)) {
        try {
          // Throws before anything is sent when the headers cannot be passed on.
          validateHeaders(out);
        } catch (err) {
          up.destroy();
          upstream.emit('error', new Error(`The site answered with a malformed reply: ${errorText(err)}`));
          return;
        }
        up.on('error', () => res.destroy());
        this.pages.pipe(page, typeof up.stream === 'function' ? up.stream() : up, res, out).then(({ inserted }) => {
          if (inserted.includes('elementHiding')) {
            this.stats.pagesFiltered += 1;
            this.dirty = true;
          }
        });
        finish(status, decision.action);
        return;
      }
      try {
        res.writeHead(status, reason, out);
      } catch (err) {
        up.destroy();
        res.removeHeader('content-length');
        upstream.emit('error', new Error(`The site answered with a malformed reply: ${errorText(err)}`));
        return;
      }
      up.on('error', () => res.destroy());
      // A body from the engine's own client goes to the client's socket in
      // large pieces.
      up.pipe(typeof up.stream === 'function' ? BodyRelay.to(res) : res);
      finish(status, decision.action);
    };
    upstream.on('response', (up) => {
      const peer = this.peerPending(where.ref);
      if (!peer) return answer(up);
      // The answer waits for the lookup; a site that breaks off meanwhile
      // ends the exchange.
      let broken = false;
      const onBroken = () => {
        broken = true;
      };
      up.on('error', onBroken);
      peer.when(() => guarded(where.ref.socket, () => {
        up.off('error', onBroken);
        if (!broken && !res.destroyed) return answer(up);
        up.destroy();
        res.destroy();
        finish(up.statusCode, 'error', 'The site broke off its answer.');
        return undefined;
      }));
      return undefined;
    });
    upstream.on('error', (err) => this.whenPeerKnown(where.ref, () => {
      const why = describeTlsError(err);
      finish(undefined, 'error', why);
      if (res.headersSent || res.destroyed) {
        res.destroy();
      } else if (where.tunnel) {
        // Nothing that could pass for the site's answer inside a session
        // with our leaf: the client sees a failed connection.
        req.socket.destroy();
      } else {
        const body = `${why}\n`;
        res.writeHead(502, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(body) });
        res.end(body);
      }
    }));
    res.on('close', () => {
      if (!res.writableFinished) upstream.destroy();
    });
    // A request without a body (most are) goes out at once, without a pipe
    // that only waits for its end.
    if (bodyless) upstream.end();
    else req.pipe(upstream);
    return undefined;
  }

  // Where a host is reached: itself, unless a test maps it to an address.
  upstreamAddress(host) {
    return this.upstreamHosts.get(normalizeHost(host)) || host;
  }

  // The element picker's bar (a frame on an address no site has) and its posts,
  // and the picker's reserved path on every site: the engine answers every
  // request for them, armed or not, and no site ever sees one.
  answerPicker(req, res, target) {
    let body = '';
    let size = 0;
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= PICKER_BODY_LIMIT) body += chunk;
    });
    const answer = (r) => {
      const text = typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
      res.writeHead(r.status, {
        'content-type': 'application/json', 'cache-control': 'no-store', ...r.headers, 'content-length': Buffer.byteLength(text),
      });
      res.end(text);
    };
    req.on('end', () => {
      const bar = isFrameHost(target.hostname);
      if (bar && target.pathname !== '/') return answer({ status: 404, body: { error: 'not found' } });
      if (bar && req.method === 'GET') return answer(this.picker.frame(req.headers.referer));
      if (req.method !== 'POST') return answer({ status: 405, body: { error: 'refused' } });
      if (size > PICKER_BODY_LIMIT) return answer({ status: 413, body: { error: 'too large' } });
      // A helper process asks the primary, which keeps the picker's rules.
      const r = this.picker.handle(target.hostname, body);
      if (typeof r.then === 'function') r.then((got) => guarded(req.socket, () => answer(got)));
      else answer(r);
      return undefined;
    });
  }

  // A tunnel to the picker's bar (a browser's through the PAC, or a
  // captured connection the system extension brings) is opened up and
  // answered here, never taken anywhere: HTTPS with a leaf for the bar's
  // address, plain HTTP read request by request.
  openPickerTunnel(client, head, target, header) {
    const tunnel = { host: PICKER_HOST, port: target.port, shown: PICKER_HOST, header, local: true };
    if (target.port === 443 && this.decryptor) return this.decryptTunnel(client, head, tunnel);
    if (target.port === 80 && this.proxyServer) return this.readTunnel(client, head, tunnel);
    client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  }

  // A tunnel opened up here and decrypted, its requests read as the proxy's.
  decryptTunnel(client, head, tunnel) {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    client.setNoDelay(true);
    this.decryptor.intercept(client, head, tunnel);
  }

  // Plain HTTP inside a tunnel, read request by request, so that it is
  // filtered (or answered) by address like any proxy request.
  readTunnel(client, head, tunnel) {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    client.ovelixTunnel = tunnel;
    if (head && head.length) client.unshift(head);
    this.proxyServer.emit('connection', client);
  }

  handleConnect(req, client, head) {
    const target = parseAuthority(req.url);
    client.on('error', () => client.destroy());
    if (!target) {
      client.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (this.isOwnPort(target.host, target.port)) {
      // A tunnel to the engine itself would loop back into it, one more
      // tunnel per turn.
      client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const header = req.headers['x-ovelix-app-path'];
    if (isFrameHost(target.host)) return this.openPickerTunnel(client, head, target, header);
    this.prepareLeaf(target.host, target.port);
    const ref = { socket: client, header };
    this.withApp(ref, (app) => this.openTunnel(req, client, head, target, app, ref), this.passthroughFor(target.host));
  }

  openTunnel(req, client, head, target, app, ref) {
    if (client.destroyed) return;
    const decision = this.decideTunnel(target.host, target.port, app);
    const scheme = target.port === 80 ? 'http' : 'https';
    const defaultPort = target.port === 80 || target.port === 443;
    const shownHost = target.host.includes(':') ? `[${target.host}]` : target.host;
    const base = {
      method: 'CONNECT',
      url: `${scheme}://${shownHost}${defaultPort ? '' : ':' + target.port}/`,
      host: normalizeHost(target.host),
    };
    const log = (action, hit) => this.recordWith(ref, logEntry(base, action, undefined, hit), decision);
    if (decision.action === 'blocked') {
      this.whenPeerKnown(ref, () => {
        if (req.headers['user-agent']) {
          // A browser or tool: a refusal it shows as an error and does not
          // retry (an accepted tunnel that closes is retried several times).
          const body = 'Blocked by Ovelix Halvon.\n';
          client.end(`HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
        } else {
          // The system extension (no user agent) takes a refusal for an
          // engine that is down and lets the connection through: accept,
          // then close at once.
          client.end('HTTP/1.1 200 Connection Established\r\n\r\n');
        }
        log('blocked', decision);
      });
      return;
    }
    if (decision.action === 'decrypt') {
      this.decryptTunnel(client, head, {
        host: normalizeHost(target.host), port: target.port, shown: shownHost, header: ref.header,
        connectHost: this.upstreamAddress(target.host),
      });
      return;
    }
    if (this.plainHttpPorts.has(target.port) && this.config.enabled && !this.isExcludedApp(app) && this.proxyServer) {
      this.readTunnel(client, head, { host: target.host, port: target.port, shown: shownHost, header: ref.header });
      return;
    }
    const upstream = net.connect({ host: this.upstreamAddress(target.host), port: target.port, allowHalfOpen: true, lookup: this.resolver.lookup });
    upstream.setNoDelay(true);
    client.setNoDelay(true);
    let open = false;
    // A destination that never answers is given up after a while, like a
    // browser would, instead of holding the client for minutes.
    upstream.setTimeout(CONNECT_TIMEOUT_MS, () => {
      if (!open) upstream.destroy(new Error('The connection timed out.'));
    });
    upstream.once('connect', () => {
      open = true;
      upstream.setTimeout(0);
      if (client.destroyed) {
        upstream.destroy();
        return;
      }
      // An open tunnel may rightly stay quiet for long (push channels).
      client.ovelixOpenTunnel = true;
      // The addon's thread moves the bytes where it can; the answer and the bytes
      // that came behind the CONNECT go first.
      if (!spliceTunnel(client, upstream, head && head.length ? head : null, ESTABLISHED)) {
        client.write(ESTABLISHED);
        if (head && head.length) upstream.write(head);
        relay(client, upstream);
      }
      log(decision.action);
    });
    upstream.on('error', (err) => {
      if (open) {
        client.destroy();
        return;
      }
      log('error');
      // Browsers and tools get the proxy error they understand; the system
      // extension (which sends no user agent) must never see a non-200
      // reply, or it takes the engine for down.
      if (req.headers['user-agent']) {
        const body = `The site could not be reached: ${errorText(err)}\n`;
        client.end(`HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
      } else {
        client.end('HTTP/1.1 200 Connection Established\r\n\r\n');
      }
    });
    client.on('close', () => {
      if (!open) upstream.destroy();
    });
  }

  // Protocol upgrades (WebSocket) over plain HTTP: checked like a request,
  // then relayed raw.
  handleUpgrade(req, socket, head) {
    socket.on('error', () => socket.destroy());
    const where = this.requestTarget(req);
    if (!where || where.error) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    this.withApp(where.ref, (app) => this.relayUpgrade(req, socket, head, where, app));
  }

  relayUpgrade(req, socket, head, where, app) {
    if (socket.destroyed) return;
    const { target } = where;
    if (where.local || target.pathname === PICKER_PATH || isFrameHost(target.hostname)) {
      socket.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const decision = this.decideRequest(target, 'websocket', requestSource(req.headers, target, 'websocket'), app);
    const base = { method: req.method, url: target.href, host: normalizeHost(target.hostname), type: 'websocket' };
    if (decision.action === 'blocked' || decision.action === 'redirected') {
      this.whenPeerKnown(where.ref, () => {
        socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        this.recordWith(where.ref, logEntry(base, 'blocked', 403, decision), decision);
      });
      return;
    }
    const upstream = where.tunnel
      ? this.decryptor.connect({ host: where.tunnel.host, port: where.tunnel.port, connectHost: this.upstreamAddress(where.tunnel.host) })
      : net.connect({ host: this.upstreamAddress(where.connectHost), port: where.connectPort, allowHalfOpen: true, lookup: this.resolver.lookup });
    let open = false;
    upstream.once(where.tunnel ? 'secureConnect' : 'connect', () => {
      open = true;
      const lines = [`${req.method} ${target.pathname}${target.search} HTTP/1.1`];
      const raw = req.rawHeaders;
      for (let i = 0; i < raw.length; i += 2) {
        const n = raw[i].toLowerCase();
        if (n === 'proxy-connection' || n === 'proxy-authorization' || n === 'x-ovelix-app-path') continue;
        lines.push(`${raw[i]}: ${raw[i + 1]}`);
      }
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      if (head && head.length) upstream.write(head);
      relay(socket, upstream);
      this.recordWith(where.ref, logEntry(base, decision.action), decision);
    });
    upstream.on('error', (err) => {
      if (open) return;
      this.recordWith(where.ref, logEntry(base, 'error', undefined, null, describeTlsError(err)), decision);
      const body = `${describeTlsError(err)}\n`;
      socket.end(`HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    socket.on('close', () => {
      if (!open) upstream.destroy();
    });
  }
}

// Both directions, each end passed on as a half-close, errors tearing down both.
function relay(a, b) {
  a.pipe(b);
  b.pipe(a);
  const teardown = () => {
    a.destroy();
    b.destroy();
  };
  a.on('error', teardown);
  b.on('error', teardown);
  a.on('close', () => { if (!b.writableEnded) b.end(); });
  b.on('close', () => { if (!a.writableEnded) a.end(); });
}

const HOP_BY_HOP = new Set(['connection', 'proxy-connection', 'keep-alive', 'proxy-authorization',
  'proxy-authenticate', 'te', 'trailer', 'transfer-encoding', 'upgrade', 'x-ovelix-app-path']);

function forwardHeaders(raw) {
  let named = null;
  for (let i = 0; i < raw.length; i += 2) {
    if (raw[i].length === 10 && raw[i].toLowerCase() === 'connection') {
      for (const n of raw[i + 1].split(',')) (named || (named = new Set())).add(n.trim().toLowerCase());
    }
  }
  const out = [];
  for (let i = 0; i < raw.length; i += 2) {
    const n = raw[i].toLowerCase();
    if (HOP_BY_HOP.has(n) || (named !== null && named.has(n))) continue;
    out.push(raw[i], raw[i + 1]);
  }
  return out;
}

// The page a request comes from, for the party of the lists' rules: the
// Referer, else the Origin, else what Sec-Fetch-Site tells (the request's
// own origin when same-origin or same-site, some other site when
// cross-site).
function requestSource(headers, target, type) {
  if (type === 'main_frame') return undefined;
  for (const value of [headers.referer, headers.origin]) {
    if (typeof value !== 'string' || value === 'null') continue;
    try {
      return new URL(value).href;
    } catch {
      // Not an address: the next hint.
    }
  }
  const site = String(headers['sec-fetch-site'] || '').toLowerCase();
  if (site === 'same-origin' || site === 'same-site') return `${target.origin}/`;
  if (site === 'cross-site') return 'https://cross-site.invalid/';
  return undefined;
}

// Page requests ask only for encodings the page insertion can open.
function limitEncodings(raw, pages) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) {
    if (String(raw[i]).toLowerCase() === 'accept-encoding') out.push(raw[i], pages.acceptEncoding(raw[i + 1]));
    else out.push(raw[i], raw[i + 1]);
  }
  return out;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// What a blocked request is answered with: an empty page inside a frame
// (the ad slot stays blank), a short page naming the rule for a page load,
// and a short text for everything else.
function blockedBody(type, rule) {
  if (type === 'sub_frame') return { body: '', contentType: 'text/html; charset=utf-8' };
  if (type === 'main_frame') {
    const shown = rule ? `<p>Rule: <code>${escapeHtml(clip(rule, 256))}</code></p>` : '';
    return {
      body: '<!doctype html><meta charset="utf-8"><title>Blocked</title>' +
        `<p>Ovelix Halvon blocked this page.</p>${shown}\n`,
      contentType: 'text/html; charset=utf-8',
    };
  }
  return { body: 'Blocked by Ovelix Halvon.\n', contentType: 'text/plain; charset=utf-8' };
}

// The headers with Host set to `host`; with `host` null, a missing Host is
// added as `fallback`.
function withHost(raw, host, fallback) {
  const out = [];
  let had = false;
  for (let i = 0; i < raw.length; i += 2) {
    if (String(raw[i]).toLowerCase() === 'host') {
      if (host !== null || had) continue;
      had = true;
    }
    out.push(raw[i], raw[i + 1]);
  }
  if (host !== null) out.unshift('Host', host);
  else if (!had && fallback) out.unshift('Host', fallback);
  return out;
}

// A log entry, always in this one shape (its `app` is filled in once
// known). An object literal spread from another ({ ...base, action }) cost
// V8 a new hidden class on every request, each one kept in the old
// generation until a full collection; young collections then copied far
// more and paused the proxy up to 2 ms every few tens of milliseconds.
function logEntry(base, action, status, hit, error) {
  return {
    method: base.method,
    url: base.url,
    host: base.host,
    type: base.type,
    source: base.source,
    action,
    status,
    rule: hit ? hit.rule : undefined,
    list: hit ? hit.list : undefined,
    category: hit ? hit.category : undefined,
    error,
    app: undefined,
  };
}

// Throws as writeHead would for a header name or value that cannot be sent.
function validateHeaders(raw) {
  for (let i = 0; i < raw.length; i += 2) {
    http.validateHeaderName(raw[i]);
    http.validateHeaderValue(raw[i], raw[i + 1]);
  }
}

// Upstream connections are kept open and reused. As many idle ones are kept
// per origin as may be busy, so a burst of clients does not end with most
// of them closed and opened again on the next request.
// Requests with a body go through Node's client; the rest through ours.
const forwardAgent = new http.Agent({ keepAlive: true, maxSockets: 128, maxFreeSockets: 128, scheduling: 'lifo' });
const plainUpstreams = new UpstreamPool();

const DEST_TYPES = {
  document: 'main_frame', iframe: 'sub_frame', frame: 'sub_frame', script: 'script', style: 'stylesheet',
  image: 'image', font: 'font', audio: 'media', video: 'media', track: 'media', object: 'object',
  embed: 'object', worker: 'script', sharedworker: 'script', serviceworker: 'script', manifest: 'other',
  empty: 'xmlhttprequest',
};

const EXT_TYPES = new Map([
  ['.js', 'script'], ['.mjs', 'script'], ['.css', 'stylesheet'],
  ['.png', 'image'], ['.jpg', 'image'], ['.jpeg', 'image'], ['.gif', 'image'], ['.webp', 'image'], ['.svg', 'image'],
  ['.ico', 'image'], ['.avif', 'image'],
  ['.woff', 'font'], ['.woff2', 'font'], ['.ttf', 'font'], ['.otf', 'font'],
  ['.mp4', 'media'], ['.webm', 'media'], ['.mp3', 'media'], ['.m4a', 'media'], ['.ogg', 'media'],
]);

// The request type from every tell the request carries. Browsers send no
// Sec-Fetch-* headers to plain-http hosts, so the Accept header, the Referer
// and the path's extension decide there: an HTML request with a Referer is
// a frame unless Sec-Fetch-Mode says it is a navigation, and what a browser
// asks for with a bare "*/*" from a page is a script more often than not.
function guessType(req, target) {
  const h = req.headers;
  const dest = String(h['sec-fetch-dest'] || '').toLowerCase();
  if (Object.hasOwn(DEST_TYPES, dest)) return DEST_TYPES[dest];
  const accept = String(h.accept || '').toLowerCase();
  const mode = String(h['sec-fetch-mode'] || '').toLowerCase();
  const fromPage = typeof h.referer === 'string' && h.referer !== '';
  if ((req.method === 'GET' || req.method === 'HEAD') && /^text\/html|^application\/xhtml\+xml/.test(accept)) {
    return fromPage && mode !== 'navigate' ? 'sub_frame' : 'main_frame';
  }
  const ext = path.posix.extname(target.pathname).toLowerCase();
  if (EXT_TYPES.has(ext)) return EXT_TYPES.get(ext);
  if (/^text\/css/.test(accept)) return 'stylesheet';
  if (/^image\//.test(accept)) return 'image';
  if (/^(audio|video)\//.test(accept)) return 'media';
  if (/javascript|ecmascript/.test(accept)) return 'script';
  if (mode === 'cors' || mode === 'same-origin') return 'xmlhttprequest';
  if (fromPage && req.method === 'GET' && accept === '*/*') return 'script';
  return 'other';
}

module.exports = { guessType, forwardHeaders, relay, ProxyMethods };
