'use strict';
// The token-protected control protocol the application speaks, and the
// engine state it reads.

const crypto = require('node:crypto');
const { URL } = require('node:url');
const { VERSION, isoSeconds, errorText, table, guarded } = require('./util.cjs');
const { LOG_CAPACITY, emptyStats } = require('./log.cjs');
const { HISTORY_DAYS_KEPT } = require('./history.cjs');

const MAX_CONFIG_BYTES = 32 * 1024 * 1024;

class ControlMethods {
  state() {
    const lists = table();
    for (const l of this.config.lists) {
      const e = this.lists.get(l.id);
      const s = { rules: e && e.inForce ? e.rules : 0 };
      if (e && e.downloadedAt) s.downloaded = isoSeconds(e.downloadedAt);
      if (e && e.error) s.error = e.error;
      lists[l.id] = s;
    }
    const filters = {
      lists,
      networkFilters: this.networkFilters,
      cosmeticFilters: this.cosmeticFilters,
      scriptletsAvailable: this.scriptletsAvailable(),
      // Regular-expression rules left out because RE2 cannot compile them.
      refusedRules: this.refusedRules,
    };
    if (this.lastUpdate) filters.lastUpdate = this.lastUpdate;
    // A helper process that died is told here too (the state's one error text).
    const error = [this.filtersErrorText(), this.proxyWorkers && this.proxyWorkers.faultText].filter(Boolean).join(' ');
    if (error) filters.error = error;
    return {
      version: VERSION,
      proxyPort: this.proxyPort,
      pacUrl: `http://127.0.0.1:${this.proxyPort}/proxy.pac`,
      updating: this.updating,
      ca: { path: this.ca.path, fingerprint: this.ca.fingerprint, commonName: this.ca.commonName },
      filters,
      stats: { ...this.stats },
      logSequence: this.seq,
      passthroughHosts: this.passthroughHosts(),
      apps: [...this.liveApps.values()].sort((a, b) => (a.path < b.path ? -1 : 1)).map((a) => ({ ...a })),
      userscripts: this.userscripts.state(),
      dns: this.proxyWorkers ? this.proxyWorkers.dnsCounters(this.resolver.counters()) : this.resolver.counters(),
      pickerArmed: this.picker.armed,
      pickedRules: this.picker.pickedRules,
    };
  }

  // ----- control protocol

  tokenMatches(given) {
    if (typeof given !== 'string') return false;
    const digest = crypto.createHash('sha256').update(given).digest();
    return crypto.timingSafeEqual(digest, this.tokenDigest);
  }

  // With helper processes serving the proxy too, a request is answered once
  // they have sent what they did (the answer counts every request answered
  // before it was asked), and once they have taken any change it made.
  handleControl(req, res) {
    const workers = this.proxyWorkers;
    if (!workers) return this.answerControl(req, res, null);
    workers.sync().then(() => guarded(req.socket, () => this.answerControl(req, res, workers)));
    return undefined;
  }

  answerControl(req, res, workers) {
    const reply = (status, doc) => {
      const body = JSON.stringify(doc);
      const send = () => {
        res.writeHead(status, {
          'content-type': 'application/json; charset=utf-8',
          'content-length': Buffer.byteLength(body),
          'cache-control': 'no-store',
        });
        res.end(body);
      };
      if (workers) workers.settled().then(() => guarded(req.socket, send));
      else send();
    };
    if (!this.tokenMatches(req.headers['x-ovelix-token'])) {
      req.resume();
      return reply(401, { error: 'The request lacks the engine token.' });
    }
    let u;
    try {
      u = new URL(req.url, 'http://127.0.0.1');
    } catch {
      req.resume();
      return reply(400, { error: 'The request address is not valid.' });
    }
    const route = `${req.method} ${u.pathname}`;
    if (route === 'PUT /config') {
      const chunks = [];
      let size = 0;
      let tooLarge = false;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_CONFIG_BYTES) tooLarge = true;
        else chunks.push(c);
      });
      req.on('end', () => {
        if (tooLarge) return reply(413, { error: 'The configuration is too large.' });
        let doc;
        const text = Buffer.concat(chunks).toString('utf8');
        try {
          doc = JSON.parse(text);
        } catch {
          return reply(400, { error: 'The configuration is not valid JSON.' });
        }
        try {
          this.applyConfig(doc, text);
        } catch (err) {
          return reply(err.saveFailed ? 500 : 400, { error: errorText(err) });
        }
        reply(200, this.state());
      });
      return undefined;
    }
    req.resume();
    const intParam = (name, def, min, max) => {
      const v = u.searchParams.get(name);
      if (v === null || v === '') return def;
      if (!/^[0-9]+$/.test(v)) return NaN;
      return Math.min(Math.max(Number(v), min), max);
    };
    switch (route) {
      case 'GET /state':
        return reply(200, this.state());
      case 'POST /update':
        this.requestUpdate(true);
        return reply(200, this.state());
      case 'POST /stats/reset':
        this.stats = emptyStats();
        this.liveApps.clear();
        this.resolver.reset();
        if (workers) workers.resetCounters();
        this.dirty = true;
        return reply(200, this.state());
      case 'POST /picker/arm':
        this.picker.arm();
        if (workers) workers.sendPicker();
        return reply(200, this.state());
      case 'POST /picker/cancel':
        this.picker.cancel();
        if (workers) workers.sendPicker();
        return reply(200, this.state());
      case 'POST /picker/take':
        return reply(200, { rules: this.picker.take() });
      case 'GET /log': {
        const after = intParam('after', 0, 0, Number.MAX_SAFE_INTEGER);
        if (Number.isNaN(after)) return reply(400, { error: '"after" must be a whole number.' });
        const start = this.log.findIndex((e) => e.seq > after);
        const entries = start < 0 ? [] : this.log.slice(start, start + LOG_CAPACITY);
        return reply(200, { entries });
      }
      case 'POST /log/clear':
        this.log = [];
        return reply(200, this.state());
      case 'GET /apps/history': {
        const days = intParam('days', 7, 1, HISTORY_DAYS_KEPT);
        if (Number.isNaN(days)) return reply(400, { error: '"days" must be a whole number.' });
        return reply(200, this.appsReport(days));
      }
      default: {
        const known = ['/state', '/config', '/update', '/stats/reset', '/picker/arm', '/picker/cancel',
          '/picker/take', '/log', '/log/clear', '/apps/history'];
        if (known.includes(u.pathname)) return reply(405, { error: 'Method not allowed.' });
        return reply(404, { error: 'Not found.' });
      }
    }
  }
}

module.exports = { MAX_CONFIG_BYTES, ControlMethods };
