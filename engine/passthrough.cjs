'use strict';
// Which applications' connections to a host pass undecrypted, because that
// application refused the engine's leaf for it.
//
// Only a real refusal counts: a TLS alert that rejects the certificate
// during the handshake, or the same application completing the handshake
// and closing at once without a request three times in a row on the host
// (some clients check the certificate only after the handshake, then just
// hang up). A request of that application to the host in between starts
// the count again. Anything else (a hang-up, bytes that are no TLS, a
// broken hello) says nothing about the leaf and is never counted: browsers
// open spare connections and close them unused, and any program can send
// garbage.
//
// A pass-through belongs to the application that refused: the others keep
// being decrypted on that host. Entries last PASSTHROUGH_MS and are kept in
// the data folder across restarts, so that a program that refuses the leaf
// does not meet it again after each one.
//
//   const list = new PassthroughList({ now, onChange });
//   list.applies(host, app)       this application's tunnels to host pass
//   list.hasHost(host)            some application's do (its app must be known)
//   list.hosts()                  hosts with at least one such application
//   list.refuse(host, app, reason) -> entry, or null if it was already there
//   list.silentClose(host, app)   -> entry once the third in a row passes it
//   list.asked(host, app)         a request came: the count starts again
//   list.suspect(host)            a count is running for some app on host
//   list.entries(), list.load(entries)   for the data file and the helpers

const PASSTHROUGH_MS = 60 * 60 * 1000;
const PASSTHROUGH_MAX = 500;
const SILENT_CLOSES = 3;
const STREAKS_MAX = 2000;

// The alerts a client sends when it does not accept the certificate it was
// shown (RFC 8446 section 6.2), by number.
const REFUSING_ALERTS = new Map([
  [42, 'bad_certificate'],
  [43, 'unsupported_certificate'],
  [46, 'certificate_unknown'],
  [48, 'unknown_ca'],
  [49, 'access_denied'],
]);

function keyOf(host, app) {
  return `${app || ''}\n${host}`;
}

class PassthroughList {
  constructor({ now = () => Date.now(), onChange = () => {} } = {}) {
    this.now = now;
    this.onChange = onChange;
    this.byKey = new Map(); // key -> { host, app, until, reason }
    this.hostCount = new Map(); // host -> entries
    this.streaks = new Map(); // key -> silent closes in a row
    this.streakHosts = new Map(); // host -> keys with a streak
  }

  live(key) {
    const e = this.byKey.get(key);
    if (!e) return null;
    if (e.until > this.now()) return e;
    this.drop(key, e);
    return null;
  }

  drop(key, e) {
    this.byKey.delete(key);
    const n = (this.hostCount.get(e.host) || 1) - 1;
    if (n > 0) this.hostCount.set(e.host, n);
    else this.hostCount.delete(e.host);
  }

  applies(host, app) {
    return this.hostCount.has(host) && this.live(keyOf(host, app)) !== null;
  }

  hasHost(host) {
    return this.hostCount.has(host);
  }

  hosts() {
    const out = new Set();
    for (const [key, e] of [...this.byKey]) if (this.live(key)) out.add(e.host);
    return [...out];
  }

  entries() {
    return [...this.byKey].filter(([key]) => this.live(key)).map(([, e]) => ({ ...e }));
  }

  // Entries from the data file or the primary; expired or malformed ones
  // are skipped.
  load(list) {
    if (!Array.isArray(list)) return;
    for (const e of list) {
      if (!e || typeof e.host !== 'string' || e.host === '' || !Number.isFinite(e.until)) continue;
      if (e.app !== undefined && e.app !== null && typeof e.app !== 'string') continue;
      this.put({ host: e.host, app: e.app || undefined, until: e.until, reason: typeof e.reason === 'string' ? e.reason : '' });
    }
  }

  put(entry) {
    const key = keyOf(entry.host, entry.app);
    const old = this.byKey.get(key);
    if (old) this.drop(key, old);
    this.byKey.set(key, entry);
    this.hostCount.set(entry.host, (this.hostCount.get(entry.host) || 0) + 1);
    if (this.byKey.size > PASSTHROUGH_MAX) {
      const [oldestKey, oldest] = this.byKey.entries().next().value;
      this.drop(oldestKey, oldest);
    }
  }

  refuse(host, app, reason) {
    const key = keyOf(host, app);
    this.clearStreak(host, key);
    if (this.live(key)) return null;
    const entry = { host, app: app || undefined, until: this.now() + PASSTHROUGH_MS, reason };
    this.put(entry);
    this.onChange(entry);
    return entry;
  }

  silentClose(host, app) {
    const key = keyOf(host, app);
    const n = (this.streaks.get(key) || 0) + 1;
    if (n >= SILENT_CLOSES) return this.refuse(host, app, 'silent');
    if (!this.streaks.has(key) && this.streaks.size >= STREAKS_MAX) {
      const [oldest] = this.streaks.keys();
      this.clearStreak(oldest.slice(oldest.indexOf('\n') + 1), oldest);
    }
    this.streaks.set(key, n);
    let keys = this.streakHosts.get(host);
    if (!keys) this.streakHosts.set(host, (keys = new Set()));
    keys.add(key);
    return null;
  }

  suspect(host) {
    return this.streakHosts.has(host);
  }

  asked(host, app) {
    this.clearStreak(host, keyOf(host, app));
  }

  clearStreak(host, key) {
    if (!this.streaks.delete(key)) return;
    const keys = this.streakHosts.get(host);
    if (keys && keys.delete(key) && keys.size === 0) this.streakHosts.delete(host);
  }

  // The running counts, by "app\nhost" key (for the helpers).
  suspects() {
    return [...this.streaks.keys()];
  }

  setSuspects(keys) {
    this.streaks.clear();
    this.streakHosts.clear();
    for (const key of keys) {
      const host = key.slice(key.indexOf('\n') + 1);
      this.streaks.set(key, 1);
      let set = this.streakHosts.get(host);
      if (!set) this.streakHosts.set(host, (set = new Set()));
      set.add(key);
    }
  }
}

// The refusing alert a client's handshake error carries, by name, or null.
function refusingAlert(err) {
  const m = /SSL alert number (\d+)/.exec(String((err && err.message) || ''));
  return m ? REFUSING_ALERTS.get(Number(m[1])) || null : null;
}

module.exports = { PassthroughList, refusingAlert, keyOf, PASSTHROUGH_MS, SILENT_CLOSES };
