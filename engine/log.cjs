'use strict';
// The request log (with its persistent sequence numbers) and the counters.

const { localDay, appName, normalizeHost, writeAtomic, writeAtomicAsync, table } = require('./util.cjs');
const { DOMAINS_PER_APP_DAY } = require('./history.cjs');

const LOG_CAPACITY = 5000;
const SEQUENCE_BLOCK = 1000;
const STAT_CATEGORIES = ['ads', 'privacy', 'security', 'parental', 'annoyances'];

// Addresses can be many kilobytes long; the log keeps their start (what a
// reader recognises) and marks the cut, so 5,000 entries stay a few MB.
const MAX_LOGGED_URL = 1024;
const MAX_LOGGED_TEXT = 256;
const CUT_MARK = '[…]';

function clip(text, max) {
  if (typeof text !== 'string' || text.length <= max) return text;
  return text.slice(0, max - CUT_MARK.length) + CUT_MARK;
}

function emptyStats() {
  return { requests: 0, blocked: 0, ads: 0, privacy: 0, security: 0, parental: 0, annoyances: 0, dns: 0, pagesFiltered: 0 };
}

class LogMethods {
  // The file always names a number above every one handed out, so a crash
  // never hands one out twice. The next block is reserved off the event loop
  // once half of this one is used; only when that write has not landed by
  // the end of the block does a request wait for a write.
  reserveSequence() {
    if (this.seq >= this.seqReserved) {
      this.seqReserved = this.seq + SEQUENCE_BLOCK;
      this.writeSequence();
      return;
    }
    if (this.seqAhead || this.seqReserved - this.seq > SEQUENCE_BLOCK / 2) return;
    const next = this.seqReserved + SEQUENCE_BLOCK;
    this.seqAhead = true;
    writeAtomicAsync(this.file('sequence.json'), JSON.stringify({ next })).then(() => {
      this.seqAhead = false;
      if (next > this.seqReserved) this.seqReserved = next;
      // A block reserved in place meanwhile may have been overwritten by
      // this smaller one.
      else if (next < this.seqReserved) this.writeSequence();
    }, () => {
      this.seqAhead = false;
    });
  }

  writeSequence() {
    try {
      writeAtomic(this.file('sequence.json'), JSON.stringify({ next: this.seqReserved }));
    } catch {
      // The next reservation tries again.
    }
  }

  // `time`: when the request was served, when that was before now (a
  // helper process's record).
  record(entry, decision, time) {
    this.seq += 1;
    this.reserveSequence();
    const now = Date.now();
    const e = { seq: this.seq, time: Number.isSafeInteger(time) && time < now ? time : now, action: entry.action, url: clip(entry.url, MAX_LOGGED_URL) };
    for (const k of ['method', 'host', 'type', 'source', 'rule', 'list', 'category', 'status', 'app', 'error']) {
      if (entry[k] !== undefined && entry[k] !== null && entry[k] !== '') {
        e[k] = typeof entry[k] === 'string' ? clip(entry[k], MAX_LOGGED_TEXT) : entry[k];
      }
    }
    this.log.push(e);
    if (this.log.length > LOG_CAPACITY + 500) this.log.splice(0, this.log.length - LOG_CAPACITY);

    if (!decision.counted) return e;
    const blocked = entry.action === 'blocked' || entry.action === 'redirected';
    this.stats.requests += 1;
    if (blocked) {
      this.stats.blocked += 1;
      if (STAT_CATEGORIES.includes(entry.category)) this.stats[entry.category] += 1;
    }
    if (entry.app) {
      let live = this.liveApps.get(entry.app);
      if (!live) {
        live = { name: appName(entry.app), path: entry.app, requests: 0, blocked: 0 };
        this.liveApps.set(entry.app, live);
      }
      live.requests += 1;
      if (blocked) live.blocked += 1;

      const day = localDay(e.time);
      const dayApps = this.history[day] || (this.history[day] = table());
      const h = dayApps[entry.app] || (dayApps[entry.app] = { requests: 0, blocked: 0, domains: table() });
      h.requests += 1;
      if (blocked) {
        h.blocked += 1;
        const domain = normalizeHost(entry.host);
        if (domain) {
          const d = h.domains[domain];
          if (d) {
            d.blocked += 1;
            d.category = entry.category || d.category;
          } else if (Object.keys(h.domains).length < DOMAINS_PER_APP_DAY) {
            h.domains[domain] = { blocked: 1, category: entry.category || 'custom' };
          }
        }
      }
    }
    this.dirty = true;
    return e;
  }
}

module.exports = { MAX_LOGGED_URL, clip, LOG_CAPACITY, SEQUENCE_BLOCK, STAT_CATEGORIES, emptyStats, LogMethods };
