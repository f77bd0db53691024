'use strict';
// Checks engine documents against the shapes the application decodes:
// required keys present with the exact JSON type, integers integral.
const assert = require('node:assert/strict');

const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
const T = {
  str: (v) => typeof v === 'string',
  int: isInt,
  num: (v) => typeof v === 'number' && Number.isFinite(v),
  bool: (v) => typeof v === 'boolean',
};

function check(doc, shape, where) {
  assert.ok(doc !== null && typeof doc === 'object' && !Array.isArray(doc), `${where} is an object`);
  for (const [key, spec] of Object.entries(shape)) {
    const optional = key.endsWith('?');
    const name = optional ? key.slice(0, -1) : key;
    const v = doc[name];
    if (v === undefined || v === null) {
      assert.ok(optional, `${where}.${name} is required`);
      continue;
    }
    const at = `${where}.${name}`;
    if (typeof spec === 'function') assert.ok(spec(v), `${at} has the wrong type: ${JSON.stringify(v)}`);
    else if (Array.isArray(spec)) {
      assert.ok(Array.isArray(v), `${at} is an array`);
      v.forEach((item, i) => (typeof spec[0] === 'function'
        ? assert.ok(spec[0](item), `${at}[${i}] has the wrong type`)
        : check(item, spec[0], `${at}[${i}]`)));
    } else if (spec.$map) {
      assert.ok(typeof v === 'object' && !Array.isArray(v), `${at} is a map`);
      for (const [k, item] of Object.entries(v)) check(item, spec.$map, `${at}[${k}]`);
    } else check(v, spec, at);
  }
}

const ENGINE_STATE = {
  version: T.str,
  proxyPort: T.int,
  pacUrl: T.str,
  updating: T.bool,
  ca: { path: T.str, fingerprint: T.str, commonName: T.str },
  filters: {
    'lastUpdate?': T.str,
    lists: { $map: { rules: T.int, 'error?': T.str, 'downloaded?': T.str } },
    networkFilters: T.int,
    cosmeticFilters: T.int,
    'scriptletsAvailable?': T.bool,
    'error?': T.str,
  },
  stats: {
    requests: T.int, blocked: T.int, ads: T.int, privacy: T.int, security: T.int,
    parental: T.int, annoyances: T.int, 'dns?': T.int, pagesFiltered: T.int,
  },
  logSequence: T.int,
  passthroughHosts: [T.str],
  apps: [{ name: T.str, path: T.str, requests: T.int, blocked: T.int }],
  userscripts: { $map: { name: T.str, version: T.str, 'error?': T.str } },
  dns: { encrypted: T.bool, queries: T.int, blocked: T.int, failures: T.int },
  pickerArmed: T.bool,
  pickedRules: T.int,
};

const LOG_ENTRY = {
  seq: T.int, time: T.num, action: T.str, 'method?': T.str, url: T.str, 'host?': T.str, 'type?': T.str,
  'source?': T.str, 'rule?': T.str, 'category?': T.str, 'status?': T.int, 'app?': T.str,
};

const APPS_REPORT = {
  days: [T.str],
  totals: { requests: T.int, blocked: T.int, appsWithBlocks: T.int, domainsBlocked: T.int },
  apps: [{
    name: T.str, path: T.str, requests: T.int, blocked: T.int,
    domains: [{ domain: T.str, blocked: T.int, category: T.str }], domainCount: T.int,
  }],
};

module.exports = {
  checkState: (doc) => check(doc, ENGINE_STATE, 'state'),
  checkLog: (doc) => check(doc, { entries: [LOG_ENTRY] }, 'log'),
  checkRules: (doc) => check(doc, { rules: [T.str] }, 'picked'),
  checkReport: (doc) => check(doc, APPS_REPORT, 'report'),
};
