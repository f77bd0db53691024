'use strict';
// The configuration document the application pushes: checking it and
// putting it in force.

const { isPlainObject, writeAtomic, errorText } = require('./util.cjs');

const CONFIG_DEFAULTS = {
  enabled: true,
  httpsFiltering: false,
  httpsExclusions: [],
  lists: [],
  userRules: '',
  allowlist: [],
  autoUpdateHours: 24,
  blockUndecrypted: true,
  excludedApps: [],
  userscripts: [],
  safeSearch: false,
};

// Checks the members the engine acts on and returns the configuration with
// defaults filled in, or throws with a sentence naming the bad member. Every
// other member is kept as it came.
function validateConfig(doc) {
  if (!isPlainObject(doc)) throw new Error('The configuration must be a JSON object.');
  const out = { ...CONFIG_DEFAULTS, ...doc };
  const bad = (key, what) => {
    throw new Error(`"${key}" must be ${what}.`);
  };
  for (const key of ['enabled', 'httpsFiltering', 'blockUndecrypted', 'safeSearch']) {
    if (typeof out[key] !== 'boolean') bad(key, 'true or false');
  }
  for (const key of ['httpsExclusions', 'allowlist', 'excludedApps']) {
    if (!Array.isArray(out[key]) || !out[key].every((s) => typeof s === 'string')) bad(key, 'an array of strings');
  }
  if ('trackingParameters' in doc &&
      (!Array.isArray(doc.trackingParameters) || !doc.trackingParameters.every((s) => typeof s === 'string'))) {
    bad('trackingParameters', 'an array of strings');
  }
  if (typeof out.userRules !== 'string') bad('userRules', 'a string');
  if (!Number.isSafeInteger(out.autoUpdateHours)) bad('autoUpdateHours', 'an integer');
  if (!Array.isArray(out.lists)) bad('lists', 'an array');
  const seen = new Set();
  const lists = [];
  for (const l of out.lists) {
    if (!isPlainObject(l) || typeof l.id !== 'string' || typeof l.url !== 'string' ||
        (l.category !== undefined && typeof l.category !== 'string')) {
      bad('lists', 'an array of objects with string "id", "url" and "category"');
    }
    if (seen.has(l.id)) continue; // the first entry of an id wins
    seen.add(l.id);
    lists.push({ ...l, category: l.category || 'custom' });
  }
  out.lists = lists;
  if (!Array.isArray(out.userscripts)) bad('userscripts', 'an array');
  for (const s of out.userscripts) {
    if (!isPlainObject(s) || typeof s.id !== 'string') bad('userscripts', 'an array of objects with a string "id"');
  }
  if ('stealth' in doc && !isPlainObject(doc.stealth)) bad('stealth', 'an object');
  if (isPlainObject(doc.stealth)) {
    for (const key of ['stripTrackingParameters', 'sendGlobalPrivacyControl', 'hideReferrer', 'blockThirdPartyCookies',
      'removeClientData', 'blockWebRTC', 'blockGeolocation', 'blockNotifications']) {
      if (key in doc.stealth && typeof doc.stealth[key] !== 'boolean') bad(`stealth.${key}`, 'true or false');
    }
    const minutes = doc.stealth.firstPartyCookieMinutes;
    if (minutes !== undefined && !(Number.isSafeInteger(minutes) && minutes >= 0)) {
      bad('stealth.firstPartyCookieMinutes', 'a whole number of minutes, 0 or more');
    }
  }
  if ('dns' in doc && doc.dns !== null && !isPlainObject(doc.dns)) bad('dns', 'an object');
  return out;
}

class ConfigMethods {
  // `text` is the document as it came: saved as it is, since a document
  // that parses need not survive being written out again (deep nesting).
  // Throws an error with `saveFailed` set when it could not be saved; the
  // configuration in force is then left as it was.
  applyConfig(doc, text) {
    const cfg = validateConfig(doc);
    try {
      writeAtomic(this.file('config.json'), text !== undefined ? text : JSON.stringify(doc));
    } catch (err) {
      throw Object.assign(new Error(`The configuration could not be saved: ${errorText(err)}`), { saveFailed: true });
    }
    const before = this.config;
    this.config = cfg;
    this.configureServices();
    const listsKey = (c) => JSON.stringify(c.lists.map((l) => [l.id, l.url, l.category]));
    if (listsKey(before) !== listsKey(cfg) || before.userRules !== cfg.userRules ||
        before.autoUpdateHours !== cfg.autoUpdateHours || !this.matcher) {
      this.requestUpdate(false);
    }
  }

  // The DNS server and the userscripts follow every configuration, the stored
  // one at launch included.
  configureServices() {
    const dns = this.config.dns;
    this.resolver.configure(dns && typeof dns.url === 'string'
      ? { url: dns.url, bootstrap: Array.isArray(dns.bootstrap) ? dns.bootstrap.filter((a) => typeof a === 'string') : [] }
      : null);
    const scripts = this.config.userscripts
      .filter((s) => typeof s.url === 'string')
      .map((s) => ({ id: s.id, url: s.url, enabled: s.enabled !== false }));
    this.userscripts.configure(scripts, this.config.autoUpdateHours);
    if (this.proxyWorkers) this.proxyWorkers.config();
  }
}

module.exports = { CONFIG_DEFAULTS, validateConfig, ConfigMethods };
