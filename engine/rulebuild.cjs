'use strict';
// Builds the rule set off the event loop. Run as a worker thread by
// filters.cjs: it reads the cached list copies (checking each against the
// digest recorded when it was downloaded), parses them and the user's rules,
// refuses regular expressions that can backtrack catastrophically, builds the
// filtering engine and serializes it, writes that beside the caches so the
// next launch can load it at once, and hands the bytes back.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');

const FORMAT = 1;

// The file: a 4-byte header length, the header (JSON), the origin table
// (pairs of 32-bit filter id and list index; the index past the last list is
// the user's rules), then the serialized engine.
function encode(header, origins, engineBytes) {
  const head = Buffer.from(JSON.stringify({ ...header, format: FORMAT, originCount: origins.length / 2 }), 'utf8');
  const len = Buffer.alloc(4);
  len.writeUInt32LE(head.length);
  return Buffer.concat([len, head, Buffer.from(origins.buffer, origins.byteOffset, origins.byteLength),
    Buffer.from(engineBytes.buffer, engineBytes.byteOffset, engineBytes.byteLength)]);
}

// Reads what encode wrote; null when the bytes do not have that form.
function decode(buf) {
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
  if (originStart + originBytes > buf.length) return null;
  // Copied out, since the table's offset in the file need not be aligned.
  const origins = new Uint32Array(header.originCount * 2);
  Buffer.from(origins.buffer).set(buf.subarray(originStart, originStart + originBytes));
  // Copied too: the engine reads it through aligned typed-array views.
  const engineBytes = new Uint8Array(buf.length - originStart - originBytes);
  engineBytes.set(buf.subarray(originStart + originBytes));
  return { header, origins, engineBytes };
}

function build({ lists, userRules, file, key }) {
  const A = require('@ghostery/adblocker');
  const safeRegex = require('safe-regex');
  const config = new A.Config({ debug: true, loadCosmeticFilters: true });
  const networkFilters = [];
  const cosmeticFilters = [];
  const origin = new Map();
  const counts = {};
  const damaged = [];
  let refused = 0;

  const take = (parsed, index) => {
    let kept = 0;
    for (const f of parsed.networkFilters) {
      // A pattern that can take exponential time on one address would stall
      // every connection: refused, and counted in the state.
      if (f.isFullRegex() && !safeRegex(f.getRegex())) {
        refused += 1;
        continue;
      }
      networkFilters.push(f);
      kept += 1;
      const id = f.getId();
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
  const origins = new Uint32Array(origin.size * 2);
  let i = 0;
  for (const [id, index] of origin) {
    origins[i++] = id >>> 0;
    origins[i++] = index;
  }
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

if (parentPort && workerData && workerData.ovelixRuleBuild) {
  try {
    const bytes = build(workerData);
    const out = new Uint8Array(bytes.length);
    out.set(bytes);
    parentPort.postMessage({ bytes: out }, [out.buffer]);
  } catch (err) {
    parentPort.postMessage({ error: String((err && err.message) || err) });
  }
}

module.exports = { encode, decode, build, FORMAT };
