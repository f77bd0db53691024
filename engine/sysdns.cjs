'use strict';
// The system's name resolution, asynchronous: the hosts file, then the DNS
// servers of resolv.conf asked through c-ares (node's dns.Resolver), each
// name on its own with its own deadline. dns.lookup runs getaddrinfo on
// libuv's pool of four threads: four names held by a silent server held
// every other new connection behind them. Answers are cached for their TTL.
// A name the servers say does not exist is asked of getaddrinfo after all
// (search domains, other name services); that answer is kept for a while.
//
//   const sys = new SystemResolver({ now?, timeoutMs?, servers?, hostsFile?, resolvConf? })
//   sys.resolve(host, family) -> Promise<[{address, family}]>  (IPv4 first)
//   sys.close()
// `servers`, `hostsFile` and `resolvConf` are for tests.

const dns = require('node:dns');
const fs = require('node:fs');
const net = require('node:net');

const QUERY_TIMEOUT_MS = 5000;
const CACHE_LIMIT = 10000;
// A negative answer, or one from getaddrinfo (which gives no TTL), is kept
// this long.
const NEGATIVE_TTL_S = 30;
const MAX_TTL_S = 24 * 3600;
// How often the hosts file and resolv.conf are looked at for a change.
const CONFIG_CHECK_MS = 1000;
const HOSTS_MAX_BYTES = 4 * 1024 * 1024;
const HOSTS_FILE = '/etc/hosts';
const RESOLV_CONF = '/etc/resolv.conf';
const NOT_FOUND = new Set(['ENOTFOUND', 'ENODATA']);

// Asks at once for the records a family needs (A, AAAA or both): the
// addresses found, and the error to give when there are none, the first
// unless `replaces(kept)` lets a later one take its place.
async function addressRecords(family, query, replaces = (kept) => !kept) {
  const types = family === 4 ? ['A'] : family === 6 ? ['AAAA'] : ['A', 'AAAA'];
  const results = await Promise.allSettled(types.map(query));
  const addresses = [];
  let error = null;
  for (const r of results) {
    if (r.status === 'fulfilled') addresses.push(...r.value);
    else if (replaces(error)) error = r.reason;
  }
  return { addresses, error };
}

function codedError(code, message) {
  return Object.assign(new Error(message), { code });
}

function stampOf(file) {
  if (!file) return '';
  try {
    const st = fs.statSync(file);
    return `${st.ino}:${st.size}:${st.mtimeMs}`;
  } catch {
    return 'missing';
  }
}

// name -> [{address, family}] from a hosts file.
function readHosts(file) {
  const out = new Map();
  if (!file) return out;
  let text;
  try {
    const st = fs.statSync(file);
    if (!st.isFile() || st.size > HOSTS_MAX_BYTES) return out;
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return out;
  }
  for (const line of text.split('\n')) {
    const fields = line.replace(/#.*/, '').trim().split(/\s+/);
    const address = fields[0].replace(/%.*$/, '');
    const family = net.isIP(address);
    if (!family) continue;
    for (const raw of fields.slice(1)) {
      const name = raw.toLowerCase().replace(/\.$/, '');
      let list = out.get(name);
      if (!list) out.set(name, (list = []));
      if (!list.some((a) => a.address === address)) list.push({ address, family });
    }
  }
  return out;
}

class SystemResolver {
  constructor({
    now = Date.now, timeoutMs = QUERY_TIMEOUT_MS, servers = null, hostsFile = HOSTS_FILE, resolvConf = RESOLV_CONF,
  } = {}) {
    this.now = now;
    this.timeoutMs = timeoutMs;
    this.servers = servers;
    this.hostsFile = hostsFile;
    this.resolvConf = resolvConf;
    this.checkedAt = -Infinity;
    this.hostsStamp = null;
    this.confStamp = null;
    this.hosts = new Map();
    this.channel = null;
    this.cache = new Map(); // "name|type" -> { addresses, error, expires }
    this.inflight = new Map(); // "name|type" -> Promise
  }

  // A changed hosts file is read again; a changed resolv.conf (another
  // network) gets a new channel, which reads it, and the cache goes.
  refresh() {
    const now = this.now();
    if (this.channel && now - this.checkedAt < CONFIG_CHECK_MS) return;
    this.checkedAt = now;
    const hostsStamp = stampOf(this.hostsFile);
    if (hostsStamp !== this.hostsStamp) {
      this.hostsStamp = hostsStamp;
      this.hosts = readHosts(this.hostsFile);
    }
    const confStamp = stampOf(this.resolvConf);
    if (!this.channel || confStamp !== this.confStamp) {
      this.confStamp = confStamp;
      if (this.channel) this.channel.cancel();
      // Two tries per server within the name's deadline.
      this.channel = new dns.Resolver({ timeout: Math.max(100, Math.floor(this.timeoutMs / 2.5)), tries: 2 });
      if (this.servers) this.channel.setServers(this.servers);
      this.cache.clear();
      this.inflight.clear();
    }
  }

  async resolve(host, family = 0) {
    this.refresh();
    const listed = this.hosts.get(host);
    if (listed) {
      const fit = listed.filter((a) => !family || a.family === family);
      if (fit.length) return fit.sort((a, b) => a.family - b.family);
    }
    // A failure to answer says more than a name not found: it is the one kept.
    const { addresses, error: firstError } = await addressRecords(family, (t) => this.query(host, t),
      (kept) => !kept || NOT_FOUND.has(kept.code));
    if (addresses.length) return addresses;
    if (firstError && NOT_FOUND.has(firstError.code)) return this.fallback(host, family);
    throw firstError || codedError('ENOTFOUND', `${host} has no address`);
  }

  // getaddrinfo for a name the DNS servers do not know.
  fallback(host, family) {
    const key = `${host}|lookup${family}`;
    return this.cached(key, () => new Promise((resolve) => {
      dns.lookup(host, { all: true, family }, (err, list) => {
        if (err) resolve({ addresses: [], ttl: NEGATIVE_TTL_S, error: codedError('ENOTFOUND', `${host} does not exist`) });
        else resolve({ addresses: list.sort((a, b) => a.family - b.family), ttl: NEGATIVE_TTL_S, error: null });
      });
    }));
  }

  query(host, type) {
    return this.cached(`${host}|${type}`, () => this.ask(host, type));
  }

  // One answer for a key, from the cache, from the same question under
  // way, or asked now.
  cached(key, ask) {
    const hit = this.cache.get(key);
    if (hit && hit.expires > this.now()) return hit.error ? Promise.reject(hit.error) : Promise.resolve(hit.addresses);
    if (hit) this.cache.delete(key);
    const running = this.inflight.get(key);
    if (running) return running;
    const channel = this.channel;
    const p = ask().then(({ addresses, ttl, error }) => {
      if (this.channel === channel && ttl > 0) {
        if (this.cache.size >= CACHE_LIMIT) this.cache.delete(this.cache.keys().next().value);
        this.cache.set(key, { addresses, error, expires: this.now() + ttl * 1000 });
      }
      if (error) throw error;
      return addresses;
    }).finally(() => {
      if (this.inflight.get(key) === p) this.inflight.delete(key);
    });
    this.inflight.set(key, p);
    return p;
  }

  // One record type for one name from the servers, within the deadline.
  ask(host, type) {
    const channel = this.channel;
    const family = type === 'A' ? 4 : 6;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(codedError('ETIMEOUT', `The system's DNS did not answer for ${host} within ${this.timeoutMs / 1000} s`));
      }, this.timeoutMs);
      timer.unref();
      const method = type === 'A' ? 'resolve4' : 'resolve6';
      channel[method](host, { ttl: true }, (err, records) => {
        clearTimeout(timer);
        if (err) {
          if (NOT_FOUND.has(err.code)) resolve({ addresses: [], ttl: NEGATIVE_TTL_S, error: err });
          else reject(err);
          return;
        }
        const ttl = Math.min(MAX_TTL_S, ...records.map((r) => (Number.isInteger(r.ttl) ? r.ttl : 0)));
        resolve({ addresses: records.map((r) => ({ address: r.address, family })), ttl, error: null });
      });
    });
  }

  close() {
    if (this.channel) this.channel.cancel();
    this.cache.clear();
    this.inflight.clear();
  }
}

module.exports = { SystemResolver, QUERY_TIMEOUT_MS, addressRecords };
