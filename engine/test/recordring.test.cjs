'use strict';
// The memory a helper writes its entries to and the primary reads them
// from: order kept across the ring's end, a full ring refuses instead of
// overwriting, the primary is told once per read, and an entry whose
// writer died halfway is never read.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RecordRing, HEADER_BYTES } = require('../recordring.cjs');

// The header and a ring of `bytes`.
const ringOf = (bytes) => new RecordRing(new ArrayBuffer(HEADER_BYTES + bytes));

test('entries come out whole and in order across the ring\'s end, and a full ring takes nothing more until read', () => {
  const cases = [
    { name: 'short entries', make: (i) => ['r', i, { url: `http://a.test/${i}` }, true] },
    { name: 'entries of every length up to a third of the ring', make: (i) => ['r', i, { url: 'x'.repeat(i % 80) }, false] },
    { name: 'text beyond ASCII', make: (i) => ['s', i, `pagesFiltered-é-${'ü'.repeat(i % 9)}`, i + 1] },
  ];
  for (const { name, make } of cases) {
    const ring = ringOf(256);
    const read = [];
    let written = 0;
    // Writes until the ring refuses, reads, again: 40 rounds go round the
    // ring many times.
    for (let round = 0; round < 40; round++) {
      let wrote = 0;
      while (ring.put(make(written), () => {})) {
        written += 1;
        wrote += 1;
      }
      assert.ok(wrote > 0, `${name}: an empty ring takes an entry`);
      read.push(...ring.take());
      assert.deepEqual(ring.take(), [], `${name}: nothing is read twice`);
    }
    assert.deepEqual(read, Array.from({ length: written }, (_, i) => make(i)), name);
  }
});

test('the reader is told once per read, and an entry left half written is not read', () => {
  const ring = ringOf(1024);
  let told = 0;
  const tell = () => { told += 1; };
  for (let i = 0; i < 5; i++) assert.ok(ring.put(['r', i, { i }, true], tell));
  assert.equal(told, 1);
  assert.equal(ring.take().length, 5);
  ring.put(['r', 5, { i: 5 }, true], tell);
  assert.equal(told, 2);

  // A writer that died while writing: its length and bytes are there, but
  // the count of bytes written never moved past them.
  const head = new Int32Array(ring.bytes.buffer, 0, 1)[0];
  const at = HEADER_BYTES + (head & 1023);
  ring.bytes.writeInt32LE(12, at);
  ring.bytes.write('["r",6,{}, 1', at + 4, 'latin1');
  assert.deepEqual(ring.take(), [['r', 5, { i: 5 }, true]]);
  assert.deepEqual(ring.take(), []);
});

test('an entry written to an empty ring past its first eighth goes to its start, so the ring is touched only that far while read, and the rest stays free; counters add up in place', () => {
  const size = 64 * 1024;
  const buffer = new ArrayBuffer(HEADER_BYTES + size);
  const writer = new RecordRing(buffer);
  const reader = new RecordRing(buffer);
  const read = [];
  let written = 0;
  // 300 reads of ten entries each: 120 KB in all, twice round the ring.
  for (let round = 0; round < 300; round++) {
    for (let i = 0; i < 10; i++) assert.ok(writer.put(['r', written++, { url: 'http://a.test/' }, true], () => {}));
    read.push(...reader.take());
  }
  assert.deepEqual(read.map((e) => e[1]), Array.from({ length: written }, (_, i) => i));
  const touched = new Uint8Array(buffer, HEADER_BYTES).findLastIndex((b) => b !== 0);
  assert.ok(touched < size / 8 + 1024, `bytes touched up to ${touched}`);
  // A read between a lone entry and a burst of half the ring: each burst
  // goes in whole wherever the lone entry left the ring.
  for (let round = 0; round < 40; round++) {
    for (const count of [1, 800]) {
      for (let i = 0; i < count; i++) assert.ok(writer.put(['r', written++, { url: 'http://a.test/' }, true], () => {}), `round ${round}, entry ${i} of ${count}`);
      assert.equal(reader.take().length, count);
    }
  }

  for (const [slot, n] of [[0, 1], [3, 5], [0, 2], [15, 2 ** 40]]) writer.add(slot, n);
  assert.deepEqual(reader.totals(), Array.from({ length: 16 }, (_, i) => ({ 0: 3, 3: 5, 15: 2 ** 40 })[i] || 0));
});
