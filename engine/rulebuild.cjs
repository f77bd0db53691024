'use strict';
// Builds the rule set off the event loop. Run as a process of its own by
// filters.cjs: it reads the cached list copies (checking each against the
// digest recorded when it was downloaded), parses them and the user's rules,
// leaves out regular expressions RE2 cannot compile, builds the
// filtering engine and serializes it, writes that beside the caches so the
// next launch can load it at once, and hands the bytes back.

const crypto = require('node:crypto');
const fs = require('node:fs');

const FORMAT = 2;
const ALIGN = 8;

// The file: a 4-byte header length, the header (JSON, padded with spaces so
// what follows starts at a multiple of 8), the origin table (pairs of 32-bit
// filter id and list index, sorted by id; the index past the last list is
// the user's rules), then the serialized engine. Both parts are aligned so
// a launch or a swap reads them in place from the file's bytes, without
// copying megabytes or building a table entry by entry. The header holds the
// SHA-256 of the two parts: a damaged file is noticed before it is used.
function encode(header, origins, engineBytes) {
  const originPart = Buffer.from(origins.buffer, origins.byteOffset, origins.byteLength);
  const enginePart = Buffer.from(engineBytes.buffer, engineBytes.byteOffset, engineBytes.byteLength);
  const digest = crypto.createHash('sha256').update(originPart).update(enginePart).digest('hex');
  let head = Buffer.from(JSON.stringify({ ...header, format: FORMAT, originCount: origins.length / 2, digest }), 'utf8');
  const pad = (ALIGN - ((4 + head.length) % ALIGN)) % ALIGN;
  if (pad) head = Buffer.concat([head, Buffer.alloc(pad, 0x20)]);
  const len = Buffer.alloc(4);
  len.writeUInt32LE(head.length);
  return Buffer.concat([len, head, originPart, enginePart]);
}

// Reads what encode wrote; null when the bytes do not have that form, or,
// with `verify`, do not match their digest (bytes read from disk; a build
// handed over in memory needs no check). The parts are views into `buf` when
// it sits at an aligned offset in memory (a file read whole, a worker's
// message), copies otherwise.
function decode(buf, { verify = false } = {}) {
  if (buf.length < 4) return null;
  const headLen = buf.readUInt32LE(0);
  if (headLen > buf.length - 4) return null;
  let header;
  try {
    header = JSON.parse(buf.toString('utf8', 4, 4 + headLen));
  } catch {
    return null;
  }
  if (!header || header.format !== FORMAT || !Number.isSafeInteger(header.originCount) || header.originCount < 0) return null;
  const originStart = 4 + headLen;
  const originBytes = header.originCount * 8;
  const engineStart = originStart + originBytes;
  if (engineStart > buf.length || originStart % ALIGN !== 0) return null;
  if (verify && crypto.createHash('sha256').update(buf.subarray(originStart)).digest('hex') !== header.digest) return null;
  const inPlace = buf.byteOffset % ALIGN === 0;
  let origins;
  let engineBytes;
  if (inPlace) {
    origins = new Uint32Array(buf.buffer, buf.byteOffset + originStart, header.originCount * 2);
    engineBytes = new Uint8Array(buf.buffer, buf.byteOffset + engineStart, buf.length - engineStart);
  } else {
    origins = new Uint32Array(header.originCount * 2);
    Buffer.from(origins.buffer).set(buf.subarray(originStart, engineStart));
    engineBytes = new Uint8Array(buf.length - engineStart);
    engineBytes.set(buf.subarray(engineStart));
  }
  return { header, origins, engineBytes };
}

// A saved rule set's bytes. Mapped from the file through the native addon
// when it is there: the primary and every helper then use the system's one
// cached copy of the file instead of a copy each (some 10 MB with the
// shared lists). Read into memory otherwise, or when the mapping fails.
function readRuleset(file, addon) {
  if (addon && typeof addon.mapFile === 'function') {
    try {
      return Buffer.from(addon.mapFile(file));
    } catch {
      // Read below.
    }
  }
  return fs.readFileSync(file);
}

// The list index a filter id came from, from the sorted origin table, or -1.
function originIndex(origins, id) {
  let lo = 0;
  let hi = origins.length / 2 - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const at = origins[mid * 2];
    if (at === id) return origins[mid * 2 + 1];
    if (at < id) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

// The filtering library files each rule under one word its pattern needs
// (its index: a rule is checked only for the addresses that hold that
// word). Of a regular expression it reads few words, most often only the
// scheme or the request type, which nearly every address has: such a rule
// was checked for every address. A regular-expression rule is filed by
// the words its pattern shows every match contains instead, one list of
// words for each of its alternatives (the library files the rule under
// one word of each list). Returns those lists, or null to leave the rule
// as the library reads it.
const MAX_ALTERNATIVES = 16;
function regexRuleWords(filter, api, requiredWords) {
  if (!filter.isFullRegex()) return null;
  const regex = filter.getRegex();
  const alternatives = requiredWords(regex.source, regex.flags);
  if (!alternatives || alternatives.length > MAX_ALTERNATIVES) return null;
  // Every address has its scheme.
  const scheme = new Set(['http', 'https', 'ws', 'wss'].map((w) => api.tokenize(w)[0]));
  const lists = alternatives.map((words) => Uint32Array.from(new Set(words.flatMap((w) => {
    const h = api.tokenize(w);
    return h.length === 1 && !scheme.has(h[0]) ? [h[0]] : [];
  }))));
  return lists.some((l) => l.length === 0) ? null : lists;
}

function build({ lists, userRules, file, key }) {
  const A = require('@ghostery/adblocker');
  const { refusedByLinearRegex, neverMatches, requiredWords } = require('./linearregex.cjs');
  // The engine's own check of its serialized form is a checksum computed in
  // JavaScript, most of the time a load took; the file's digest covers it.
  const config = new A.Config({ debug: true, loadCosmeticFilters: true, integrityCheck: false });
  const networkFilters = [];
  const cosmeticFilters = [];
  const origin = new Map();
  const counts = {};
  const damaged = [];
  let refused = 0;

  const take = (parsed, index) => {
    let kept = 0;
    for (const f of parsed.networkFilters) {
      // One that can match nothing would only be checked in vain.
      if (neverMatches(f)) continue;
      // Patterns run on RE2 (linear in the address); one it cannot compile
      // would never run, and is counted in the state.
      if (refusedByLinearRegex(f)) {
        refused += 1;
        continue;
      }
      const words = regexRuleWords(f, A, requiredWords);
      if (words) f.getTokens = () => words;
      networkFilters.push(f);
      kept += 1;
      const id = f.getId() >>> 0;
      if (index === lists.length || !origin.has(id)) origin.set(id, index);
    }
    for (const f of parsed.cosmeticFilters) cosmeticFilters.push(f);
    return kept + parsed.cosmeticFilters.length;
  };

  lists.forEach((list, index) => {
    let bytes;
    try {
      bytes = fs.readFileSync(list.file);
    } catch {
      damaged.push(list.id);
      return;
    }
    if (crypto.createHash('sha256').update(bytes).digest('hex') !== list.sha) {
      damaged.push(list.id);
      return;
    }
    counts[list.id] = take(A.parseFilters(bytes.toString('utf8'), config), index);
  });
  take(A.parseFilters(userRules, config), lists.length);

  const engine = new A.FiltersEngine({ networkFilters, cosmeticFilters, config });
  const engineBytes = engine.serialize();
  const ids = Uint32Array.from(origin.keys()).sort();
  const origins = new Uint32Array(ids.length * 2);
  ids.forEach((id, i) => {
    origins[i * 2] = id;
    origins[i * 2 + 1] = origin.get(id);
  });
  const header = {
    key,
    lists: lists.map((l) => ({ id: l.id, category: l.category })),
    counts,
    damaged,
    refused,
    networkFilters: networkFilters.length,
    cosmeticFilters: cosmeticFilters.length,
  };
  const bytes = encode(header, origins, engineBytes);
  if (file && damaged.length === 0) {
    try {
      const tmp = `${file}.tmp-${process.pid}-${Date.now()}`;
      fs.writeFileSync(tmp, bytes, { mode: 0o600 });
      fs.renameSync(tmp, file);
    } catch {
      // Built again at the next launch.
    }
  }
  return bytes;
}

// Run as the build process: one build, its bytes sent back, then the end.
if (require.main === module && process.send) {
  process.once('message', (msg) => {
    let answer;
    try {
      if (!msg || !msg.ovelixRuleBuild) throw new Error('not a build');
      answer = { bytes: build(msg) };
    } catch (err) {
      answer = { error: String((err && err.message) || err) };
    }
    process.send(answer, () => process.disconnect());
  });
}

module.exports = { encode, decode, build, readRuleset, originIndex, FORMAT };
