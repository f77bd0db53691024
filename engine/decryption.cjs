'use strict';
// Which tunnels are decrypted, and what the proxy uses for them: the
// leaf issuer and decrypting handler, the page insertion with element
// hiding, and the privacy options for each request.

const fs = require('node:fs');
const path = require('node:path');
const { LeafIssuer } = require('./leafissuer.cjs');
const { Decryptor } = require('./decrypt.cjs');
const { hostInList, normalizeHost } = require('./util.cjs');
const { PageInsert } = require('./pageinsert.cjs');
const { elementHiding, scriptletsAvailable } = require('./cosmetic.cjs');
const { pageProtectionProvider } = require('./pageprotect.cjs');

// The leaves of the hosts seen lately, with their shared key.
const LEAF_CACHE_FILE = 'leaves.json';

class DecryptionMethods {
  // Called by the constructor: what a page gets inserted, in order. Page
  // protections come before userscripts, so a script never sees an API
  // the user switched off.
  setUpPages() {
    this.pages = new PageInsert();
    this.pages.addProvider(elementHiding(() => (this.matcher ? { matcher: this.matcher, api: this.matcherApi } : null)));
    this.pages.addProvider(pageProtectionProvider(() => this.config.stealth || {}));
    this.pages.addProvider(this.userscripts.provider());
    this.pages.addProvider(this.picker.provider());
  }

  // Called once the authority is loaded and the proxy server exists. An
  // authority that cannot issue leaves leaves every tunnel undecrypted.
  startDecryption() {
    this.decryptor = null;
    try {
      const caCertPem = fs.readFileSync(this.ca.path, 'utf8');
      const caKeyPem = fs.readFileSync(this.ca.keyPath, 'utf8');
      this.decryptor = new Decryptor({
        issuer: new LeafIssuer({ caCertPem, caKeyPem, file: path.join(this.dataDir, LEAF_CACHE_FILE) }),
        server: this.proxyServer,
        trustAnchors: this.trustAnchors,
        lookup: this.resolver.lookup,
        onRefused: (tunnel, client) => this.recordWith({ socket: client, header: tunnel.header }, {
          method: 'CONNECT',
          url: `https://${tunnel.shown}${tunnel.port === 443 ? '' : `:${tunnel.port}`}/`,
          host: tunnel.host,
          action: 'error',
          error: 'The application refused the certificate for this site; its connections now pass undecrypted.',
        }, { counted: false }),
      });
    } catch {
      this.decryptor = null;
    }
  }

  stopDecryption() {
    if (!this.decryptor) return;
    this.decryptor.close();
    this.decryptor.issuer.close();
  }

  // Starts issuing the host's leaf as soon as a CONNECT names it, while its
  // decision (which may wait for the application) and the client's hello
  // are still to come: wherever the tunnel may be decrypted.
  prepareLeaf(host, port) {
    const cfg = this.config;
    if (!this.decryptor || !cfg.enabled || !cfg.httpsFiltering || !this.tlsPorts.has(port)) return;
    const h = normalizeHost(host);
    if (hostInList(h, cfg.httpsExclusions) || this.decryptor.isPassthrough(h) || !this.decryptor.issuer.issues(h)) return;
    this.decryptor.issuer.prepare(h).catch(() => {});
  }

  // A tunnel is opened up when HTTPS filtering is on (the application sends
  // it on only while the authority is trusted), the port is a TLS port, and
  // neither the host (or a parent) nor the application is excluded, nor has
  // a client of this host refused a leaf lately. Allowlisted hosts are
  // decided before this and never opened.
  decrypts(host, port, app) {
    const cfg = this.config;
    return !!this.decryptor && cfg.enabled && cfg.httpsFiltering && this.tlsPorts.has(port) &&
      !this.isExcludedApp(app) && !hostInList(host, cfg.httpsExclusions) &&
      !this.decryptor.isPassthrough(normalizeHost(host));
  }

  passthroughHosts() {
    return this.decryptor ? this.decryptor.passthroughHosts() : [];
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

module.exports = { DecryptionMethods };
