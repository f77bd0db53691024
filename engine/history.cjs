'use strict';
// Per-day, per-application history of requests and blocked domains, and the
// apps report built from it.

const { isPlainObject, lastDays, appName, table } = require('./util.cjs');

const HISTORY_DAYS_KEPT = 90;
const DOMAINS_PER_APP_DAY = 500;
const DOMAINS_LISTED_PER_APP = 20;

// Keeps from a stored history only what has the expected form, so a damaged
// file costs the damaged days, never a crash.
function sanitizeHistory(days) {
  const out = table();
  if (!isPlainObject(days)) return out;
  const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);
  for (const [day, apps] of Object.entries(days)) {
    if (!/^\d{4}-\d\d-\d\d$/.test(day) || !isPlainObject(apps)) continue;
    const dayOut = table();
    for (const [appPath, h] of Object.entries(apps)) {
      if (!isPlainObject(h)) continue;
      const domains = table();
      if (isPlainObject(h.domains)) {
        for (const [domain, d] of Object.entries(h.domains)) {
          if (isPlainObject(d)) domains[domain] = { blocked: count(d.blocked), category: typeof d.category === 'string' ? d.category : 'custom' };
        }
      }
      dayOut[appPath] = { requests: count(h.requests), blocked: count(h.blocked), domains };
    }
    out[day] = dayOut;
  }
  return out;
}

class HistoryMethods {
  pruneHistory(now) {
    const keep = new Set(lastDays(now, HISTORY_DAYS_KEPT));
    for (const day of Object.keys(this.history)) {
      if (!keep.has(day)) {
        delete this.history[day];
        this.dirty = true;
      }
    }
  }

  appsReport(days, now = Date.now()) {
    const dayList = lastDays(now, days);
    const apps = new Map();
    const allDomains = new Set();
    let requests = 0;
    let blocked = 0;
    for (const day of dayList) {
      const dayApps = this.history[day];
      if (!isPlainObject(dayApps)) continue;
      for (const [appPath, h] of Object.entries(dayApps)) {
        if (!isPlainObject(h)) continue;
        let a = apps.get(appPath);
        if (!a) {
          a = { name: appName(appPath), path: appPath, requests: 0, blocked: 0, domains: new Map() };
          apps.set(appPath, a);
        }
        a.requests += h.requests | 0;
        a.blocked += h.blocked | 0;
        requests += h.requests | 0;
        blocked += h.blocked | 0;
        for (const [domain, d] of Object.entries(h.domains || table())) {
          const have = a.domains.get(domain);
          if (have) {
            have.blocked += d.blocked | 0;
            have.category = d.category;
          } else {
            a.domains.set(domain, { domain, blocked: d.blocked | 0, category: String(d.category || 'custom') });
          }
          allDomains.add(domain);
        }
      }
    }
    const list = [...apps.values()].map((a) => {
      const domains = [...a.domains.values()].sort((x, y) => y.blocked - x.blocked || (x.domain < y.domain ? -1 : 1));
      return {
        name: a.name,
        path: a.path,
        requests: a.requests,
        blocked: a.blocked,
        domains: domains.slice(0, DOMAINS_LISTED_PER_APP),
        domainCount: domains.length,
      };
    });
    list.sort((x, y) => y.blocked - x.blocked || y.requests - x.requests || (x.path < y.path ? -1 : 1));
    return {
      days: dayList,
      totals: {
        requests,
        blocked,
        appsWithBlocks: list.filter((a) => a.blocked > 0).length,
        domainsBlocked: allDomains.size,
      },
      apps: list,
    };
  }
}

module.exports = { HISTORY_DAYS_KEPT, DOMAINS_PER_APP_DAY, sanitizeHistory, HistoryMethods };
