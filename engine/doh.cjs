'use strict';
// Name resolution for the connections the engine makes on behalf of clients.
//
// With a DNS-over-HTTPS server configured, every name is asked of that server
// (RFC 8484, POST with application/dns-message) over a connection to one of
// its bootstrap addresses, so finding the server needs no plain DNS. Without
// one, the system resolver answers (sysdns.cjs). A question the service
// cannot answer (it is unreachable, refuses, shows a certificate the engine
// does not trust, or sends an answer that cannot be read) goes to the
// system resolver instead, so that browsing goes on; it counts as a failure
// and is reported with the reason (`onServiceFailure`). A name the service
// says does not exist stays unknown.
//
// API
//   const dns = new Resolver({ isBlocked(host) -> bool, now?, timeoutMs?, ca?, system?,
//                              onServiceFailure?(name, why, serviceUrl),
//                              onBlocked?(name) })     the service blocked it
//   dns.useTrust(trust)                          verifies the service against
//                                                `trust.context()` (trust.cjs)
//   dns.configure({ url, bootstrap } | null)   switches server; clears the cache
//   dns.lookup                                   a net.connect/http `lookup`
//                                                function (hostname, options, cb)
//   dns.resolve(host) -> Promise<[{address, family}]>
//   dns.counters() -> { encrypted, queries, blocked, failures }
//   dns.reset()                                  zeroes the counters
// A blocked name is never sent anywhere: it fails with code 'EBLOCKED' and
// counts as blocked. So does a name the service blocks (it answers with the
// unspecified address only): the service's own blocking, on top of the
// lists.

const dnsPacket = require('dns-packet');
const https = require('node:https');
const net = require('node:net');
const { SystemResolver, addressRecords } = require('./sysdns.cjs');
const { certificateProblem } = require('./decrypt.cjs');

const QUERY_TIMEOUT_MS = 5000;
const MAX_ANSWER_BYTES = 64 * 1024;
const CACHE_LIMIT = 10000;
// A negative answer carries no address TTL; RFC 2308 takes the SOA minimum,
// and without an SOA a short wait keeps a typo from hammering the server.
const NEGATIVE_TTL_S = 30;
const MAX_TTL_S = 24 * 3600;

function codedError(code, message) {
  const err = new Error(message);
  err.code = code;
  return err;
}

// 0.0.0.0 or :: (in any of its spellings).
function isUnspecified(address) {
  if (address === '0.0.0.0') return true;
  return net.isIPv6(address) && address.split(':').every((g) => /^0*$/.test(g));
}

// DNS names are case-insensitive; a trailing dot names the same host.
function canonicalName(host) {
  return String(host).toLowerCase().replace(/\.$/, '');
}

class Resolver {
  constructor({
    isBlocked = () => false, now = Date.now, timeoutMs = QUERY_TIMEOUT_MS, ca, system, onServiceFailure = () => {}, onBlocked = () => {},
  } = {}) {
    this.isBlocked = isBlocked;
    this.onBlocked = onBlocked;
    this.now = now;
    this.timeoutMs = timeoutMs;
    this.ca = ca; // extra trust anchors (tests only); the engine's trust otherwise
    this.trust = null;
    this.system = system || new SystemResolver({ now });
    this.onServiceFailure = onServiceFailure;
    this.server = null;
    this.cache = new Map(); // "name|type" -> { addresses, error, expires }
    this.inflight = new Map(); // "name|type" -> Promise
    this.stats = { queries: 0, blocked: 0, failures: 0 };
    this.agent = null;
    this.lookup = this.lookup.bind(this);
  }

  // config: { url: "https://host/path", bootstrap: ["1.1.1.1", ...] } or null.
  configure(config) {
    const key = config ? JSON.stringify([config.url, config.bootstrap || []]) : '';
    if (key === this.serverKey) return;
    this.serverKey = key;
    this.cache.clear();
    this.inflight.clear();
    if (this.agent) this.agent.destroy();
    this.agent = null;
    this.server = null;
    if (!config) return;
    let url;
    try {
      url = new URL(config.url);
    } catch {
      return;
    }
    if (url.protocol !== 'https:' || !url.hostname) return;
    const hostname = url.hostname.replace(/^\[|\]$/g, '');
    const bootstrap = (Array.isArray(config.bootstrap) ? config.bootstrap : []).filter((a) => net.isIP(a));
    // A server named by its address needs no bootstrap; a custom server given
    // by name with no addresses is found once through the system resolver.
    if (bootstrap.length === 0 && net.isIP(hostname)) bootstrap.push(hostname);
    this.server = { url, hostname, bootstrap, next: 0 };
    // As many connections as questions under way: a slow answer holds up
    // no other name.
    this.agent = new https.Agent({ keepAlive: true, maxFreeSockets: 4, ca: this.ca });
  }

  useTrust(trust) {
    this.trust = trust;
  }

  get encrypted() {
    return this.server !== null;
  }

  counters() {
    return { encrypted: this.encrypted, ...this.stats };
  }

  reset() {
    this.stats = { queries: 0, blocked: 0, failures: 0 };
  }

  // The signature net.connect and http.request expect of `lookup`.
  lookup(hostname, options, callback) {
    if (typeof options === 'function') {
      callback = options;
      options = {};
    } else if (typeof options === 'number') {
      options = { family: options };
    }
    options = options || {};
    this.resolve(hostname, options.family).then(
      (list) => {
        if (options.all) callback(null, list);
        else callback(null, list[0].address, list[0].family);
      },
      (err) => callback(err),
    );
  }

  async resolve(hostname, family = 0) {
    const host = canonicalName(hostname);
    const literal = net.isIP(host.replace(/^\[|\]$/g, ''));
    if (literal) return [{ address: host.replace(/^\[|\]$/g, ''), family: literal }];
    if (this.isBlocked(host)) {
      this.stats.blocked++;
      throw codedError('EBLOCKED', `${host} is blocked by the filter lists`);
    }
    if (!this.server) return this.systemLookup(host, family);
    this.stats.queries++;
    const { addresses: answered, error: firstError } = await addressRecords(family, (t) => this.query(host, t));
    // A blocking service answers a name it blocks with the unspecified
    // address, which would connect to this very machine.
    const addresses = answered.filter((a) => !isUnspecified(a.address));
    if (answered.length > 0 && addresses.length === 0) {
      this.stats.blocked++;
      this.onBlocked(host);
      throw codedError('EBLOCKED', `${host} is blocked by the DNS service`);
    }
    if (addresses.length > 0) return addresses;
    if (firstError && firstError.code !== 'ENOTFOUND' && firstError.code !== 'ENODATA') {
      this.stats.failures++;
      const server = this.server;
      if (server) {
        const why = `The DNS service ${server.url.host} could not answer for ${host}: ${serviceProblem(firstError)}; ` +
          'the system\'s DNS was asked instead.';
        this.onServiceFailure(host, why, server.url.href);
      }
      return this.systemLookup(host, family);
    }
    throw codedError('ENOTFOUND', `${host} has no address (DNS over HTTPS)`);
  }

  systemLookup(host, family) {
    return this.system.resolve(host, family);
  }

  // One record type for one name, from the cache or the server.
  query(host, type) {
    const key = `${host}|${type}`;
    const cached = this.cache.get(key);
    if (cached && cached.expires > this.now()) {
      if (cached.error) return Promise.reject(cached.error);
      return Promise.resolve(cached.addresses);
    }
    if (cached) this.cache.delete(key);
    const running = this.inflight.get(key);
    if (running) return running;
    const server = this.server;
    const p = this.exchange(host, type).then(
      ({ addresses, ttl, error }) => {
        if (this.server === server) this.remember(key, { addresses, error, expires: this.now() + ttl * 1000 });
        if (error) throw error;
        return addresses;
      },
    ).finally(() => {
      if (this.inflight.get(key) === p) this.inflight.delete(key);
    });
    this.inflight.set(key, p);
    return p;
  }

  remember(key, entry) {
    if (this.cache.size >= CACHE_LIMIT) {
      // Maps keep insertion order: the oldest entry goes first.
      this.cache.delete(this.cache.keys().next().value);
    }
    this.cache.set(key, entry);
  }

  async exchange(host, type) {
    const body = dnsPacket.encode({
      type: 'query',
      id: 0, // RFC 8484 asks for 0 so that HTTP caches can share answers
      flags: dnsPacket.RECURSION_DESIRED,
      questions: [{ type, name: host, class: 'IN' }],
    });
    const answer = await this.post(body);
    let packet;
    try {
      packet = dnsPacket.decode(answer);
    } catch {
      throw codedError('EBADRESP', 'it sent an answer that cannot be read');
    }
    if (packet.rcode === 'NXDOMAIN') {
      return { addresses: [], ttl: negativeTtl(packet), error: codedError('ENOTFOUND', `${host} does not exist`) };
    }
    if (packet.rcode && packet.rcode !== 'NOERROR') {
      throw codedError('ESERVFAIL', `it answered ${packet.rcode}`);
    }
    const family = type === 'A' ? 4 : 6;
    const records = (packet.answers || []).filter((a) => a.type === type && net.isIP(String(a.data)) === family);
    if (records.length === 0) {
      return { addresses: [], ttl: negativeTtl(packet), error: codedError('ENODATA', `${host} has no ${type} record`) };
    }
    const ttl = Math.min(MAX_TTL_S, ...records.map((r) => (Number.isInteger(r.ttl) ? r.ttl : 0)));
    return { addresses: records.map((r) => ({ address: r.data, family })), ttl, error: null };
  }

  // One POST to the server, through a bootstrap address when there is one.
  post(body) {
    const server = this.server;
    return new Promise((resolve, reject) => {
      let address;
      if (server.bootstrap.length > 0) {
        address = server.bootstrap[server.next % server.bootstrap.length];
      }
      const req = https.request({
        agent: this.agent,
        secureContext: !this.ca && this.trust ? this.trust.context() : undefined,
        method: 'POST',
        host: address || server.hostname,
        port: server.url.port || 443,
        path: `${server.url.pathname}${server.url.search}`,
        servername: net.isIP(server.hostname) ? undefined : server.hostname,
        headers: {
          host: server.url.host,
          accept: 'application/dns-message',
          'content-type': 'application/dns-message',
          'content-length': body.length,
        },
      });
      const fail = (err) => {
        // Try the next bootstrap address next time; this one may be down.
        server.next++;
        reject(err);
      };
      const timer = setTimeout(() => {
        req.destroy(codedError('ETIMEDOUT', `it did not answer within ${this.timeoutMs / 1000} s`));
      }, this.timeoutMs);
      req.on('error', (err) => {
        clearTimeout(timer);
        fail(err.code ? err : codedError('EDNSFAIL', String(err.message || err)));
      });
      req.on('response', (res) => {
        if (res.statusCode !== 200) {
          clearTimeout(timer);
          res.resume();
          fail(codedError('EDNSHTTP', `it answered HTTP ${res.statusCode}`));
          return;
        }
        const chunks = [];
        let size = 0;
        res.on('data', (chunk) => {
          size += chunk.length;
          if (size > MAX_ANSWER_BYTES) {
            req.destroy(codedError('EBADRESP', 'it sent an oversized answer'));
            return;
          }
          chunks.push(chunk);
        });
        res.on('end', () => {
          clearTimeout(timer);
          resolve(Buffer.concat(chunks));
        });
        res.on('error', () => {});
      });
      req.end(body);
    });
  }
}

// Why the service failed, naming it and never a site.
function serviceProblem(err) {
  const cert = certificateProblem(err);
  if (cert) return `its certificate was refused (${cert})`;
  return String((err && err.message) || err || 'unknown error').replace(/\s+/g, ' ').trim().replace(/\.$/, '');
}

function negativeTtl(packet) {
  const soa = (packet.authorities || []).find((a) => a.type === 'SOA');
  if (soa && soa.data && Number.isInteger(soa.data.minimum)) {
    return Math.min(soa.data.minimum, Number.isInteger(soa.ttl) ? soa.ttl : soa.data.minimum, MAX_TTL_S);
  }
  return NEGATIVE_TTL_S;
}

module.exports = { Resolver, QUERY_TIMEOUT_MS };
