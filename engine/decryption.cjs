'use strict';
// Which tunnels are decrypted, and what the proxy uses for them: the
// leaf issuer and decrypting handler, the applications whose tunnels pass
// undecrypted, the page insertion with element hiding, and the privacy
// options for each request.

const fs = require('node:fs');
const path = require('node:path');
const { LeafIssuer } = require('./leafissuer.cjs');
const { Decryptor, describeTlsError } = require('./decrypt.cjs');
const { SILENT_CLOSES } = require('./passthrough.cjs');
const { Trust } = require('./trust.cjs');
const { appName, hostInList, isPlainObject, normalizeHost, writeAtomic } = require('./util.cjs');
const { PageInsert } = require('./pageinsert.cjs');
const { elementHiding, scriptletsAvailable } = require('./cosmetic.cjs');
const { pageProtectionProvider } = require('./pageprotect.cjs');

// The leaves of the hosts seen lately, with their shared key.
const LEAF_CACHE_FILE = 'leaves.json';

class DecryptionMethods {
  // Called by the constructor: what a page gets inserted, in order. The
  // picker's script runs first, before any other script could replace what
  // it uses; page protections come before userscripts, so a script never
  // sees an API the user switched off.
  setUpPages() {
    this.pages = new PageInsert();
    this.pages.addProvider(this.picker.provider());
    this.pages.addProvider(elementHiding(() => (this.matcher ? { matcher: this.matcher, api: this.matcherApi } : null)));
    this.pages.addProvider(pageProtectionProvider(() => this.config.stealth || {}));
    this.pages.addProvider(this.userscripts.provider());
  }

  // Called once the authority is loaded and the proxy server exists. An
  // authority that cannot issue leaves leaves every tunnel undecrypted.
  startDecryption() {
    this.decryptor = null;
    // Origins and the DNS service are verified against what the system
    // trusts, besides Node's own roots.
    this.trust = new Trust({ bundlePath: this.systemCaBundle, extra: this.trustAnchors });
    this.resolver.useTrust(this.trust);
    try {
      const caCertPem = fs.readFileSync(this.ca.path, 'utf8');
      const caKeyPem = fs.readFileSync(this.ca.keyPath, 'utf8');
      const app = (tunnel, socket, fn) => this.appOf(socket, tunnel.header).when(fn);
      this.decryptor = new Decryptor({
        issuer: new LeafIssuer({ caCertPem, caKeyPem, file: path.join(this.dataDir, LEAF_CACHE_FILE) }),
        server: this.proxyServer,
        trust: this.trust,
        lookup: this.resolver.lookup,
        onUnreachable: (tunnel, client, err) => this.recordWith({ socket: client, header: tunnel.header }, {
          method: 'CONNECT',
          url: tunnelUrl(tunnel),
          host: tunnel.host,
          action: 'error',
          error: `${describeTlsError(err)} The connection was closed before its handshake ended.`,
        }, { counted: false }),
        onRefused: (tunnel, client, alert) => app(tunnel, client, (a) => this.passthroughEvent({
          kind: 'alert', alert, host: tunnel.host, app: a, url: tunnelUrl(tunnel),
        })),
        onSilentClose: (tunnel, client) => app(tunnel, client, (a) => this.passthroughEvent({
          kind: 'silent', host: tunnel.host, app: a, url: tunnelUrl(tunnel),
        })),
        // Only while some application's count runs on the host.
        onAsked: (tunnel, socket) => {
          if (this.passthrough.suspect(tunnel.host)) {
            app(tunnel, socket, (a) => this.passthroughEvent({ kind: 'asked', host: tunnel.host, app: a }));
          }
        },
      });
    } catch {
      this.decryptor = null;
    }
  }

  stopDecryption() {
    if (this.trust) this.trust.close();
    if (!this.decryptor) return;
    this.decryptor.close();
    this.decryptor.issuer.close();
  }

  // What a client did that tells whether its application takes the leaf
  // (see passthrough.cjs). A helper process sends these to the primary,
  // which keeps the list, logs, saves it and tells every helper.
  passthroughEvent({ kind, host, app, alert, url }) {
    const list = this.passthrough;
    const counting = list.streaks.size;
    let entry = null;
    if (kind === 'alert') entry = list.refuse(host, app, alert);
    else if (kind === 'silent') entry = list.silentClose(host, app);
    else if (kind === 'asked') list.asked(host, app);
    if (entry) {
      const who = app ? appName(app) : 'An application';
      const why = entry.reason === 'silent'
        ? `closed ${SILENT_CLOSES} connections in a row right after the handshake without a request`
        : `refused the certificate for this site (TLS alert ${entry.reason})`;
      this.record({
        method: 'CONNECT', url, host, app, action: 'error',
        error: `${who} ${why}; its connections to this site now pass undecrypted.`,
      }, { counted: false });
      this.savePassthrough();
    }
    if (this.passthroughChanged && (entry || list.streaks.size !== counting)) this.passthroughChanged();
  }

  loadPassthrough() {
    const doc = this.readData('passthrough.json', (d) => isPlainObject(d) && Array.isArray(d.entries));
    if (doc) this.passthrough.load(doc.entries);
  }

  savePassthrough() {
    try {
      writeAtomic(this.file('passthrough.json'), JSON.stringify({ entries: this.passthrough.entries() }));
    } catch {
      // Kept in memory; the next change writes it again.
    }
  }

  // Starts issuing the host's leaf as soon as a CONNECT names it, while its
  // decision (which may wait for the application) and the client's hello
  // are still to come: wherever the tunnel may be decrypted.
  prepareLeaf(host, port) {
    const cfg = this.config;
    if (!this.decryptor || !cfg.enabled || !cfg.httpsFiltering || !this.tlsPorts.has(port)) return;
    const h = normalizeHost(host);
    if (hostInList(h, cfg.httpsExclusions) || !this.decryptor.issuer.issues(h)) return;
    this.decryptor.issuer.prepare(h).catch(() => {});
  }

  // A tunnel is opened up when HTTPS filtering is on (the application sends
  // it on only while the authority is trusted), the port is a TLS port, and
  // neither the host (or a parent) nor the application is excluded, nor has
  // this application refused a leaf for the host lately. Allowlisted hosts
  // are decided before this and never opened.
  decrypts(host, port, app) {
    const cfg = this.config;
    return !!this.decryptor && cfg.enabled && cfg.httpsFiltering && this.tlsPorts.has(port) &&
      !this.isExcludedApp(app) && !hostInList(host, cfg.httpsExclusions) &&
      !this.passthrough.applies(normalizeHost(host), app);
  }

  // Whether the tunnel's decision needs its application known first.
  passthroughFor(host) {
    return this.passthrough.hasHost(normalizeHost(host));
  }

  passthroughHosts() {
    return this.passthrough.hosts();
  }

  scriptletsAvailable() {
    return scriptletsAvailable(this.matcher);
  }

  // Asked for every request: made once per configuration.
  privacyOptions() {
    const cfg = this.config;
    if (this.privacyFor !== cfg) {
      const parameters = Array.isArray(cfg.trackingParameters) ? cfg.trackingParameters : [];
      this.privacyFor = cfg;
      this.privacyKept = {
        stealth: cfg.stealth || {},
        trackingParameters: parameters,
        trackingParameterSet: new Set(parameters),
        safeSearch: cfg.safeSearch === true,
      };
    }
    return this.privacyKept;
  }
};

function tunnelUrl(tunnel) {
  return `https://${tunnel.shown}${tunnel.port === 443 ? '' : `:${tunnel.port}`}/`;
}

module.exports = { DecryptionMethods };
