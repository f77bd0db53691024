'use strict';
// What a helper process hands the primary (log records, counters moved), in
// memory both map (see sharedMemory in engine/native/sharedfile.c). The
// helper writes each entry there before the answer it records leaves, and
// the primary reads the entries in its own time: a helper that dies, killed
// outright or not, loses nothing it served, and no message is sent per
// request. The primary reads when told there is something (a helper says
// so once per read, see `put`), when it needs everything (a control
// answer), and once more when the helper has gone.
//
// Counters are not entries: each is a total the helper adds to in place
// (`add`), which the primary reads whenever it likes (`totals`), so a
// counter's moves can never be lost nor wait for room.
//
// Layout: a few header words, the counters, then a ring of entries, each a
// 32-bit length and that many bytes of JSON, padded to four bytes. An entry
// that does not fit before the ring's end is put at its start, behind a
// wrap mark; so is one written while the ring is empty once an eighth of
// the ring lies before it, so that only that much of the ring is touched
// (and made memory of the engine) while the primary keeps up. (Until the
// primary has read past the mark, the room left is what lies before it:
// an eighth is some 1,500 records, many reads' worth.) `head` (bytes ever written) moves only once
// an entry is whole, so an entry cut off by a death is never read; `tail`
// (bytes ever read) is the primary's. Both count modulo 2^32, which the
// ring's size (a power of two) divides.

// Word indexes, each on a cache line of its own.
const HEAD = 0;
const TAIL = 16;
const TOLD = 32;
// The counters: 64-bit totals from this byte on.
const COUNTS = 192;
const COUNTERS = 16;
const DATA = 384;
const WRAP = -1;

// The ring's size in bytes: some 12,000 records, what a helper serving all
// it can makes in a second or two; the primary reads every 25 ms while it
// keeps up. Only an eighth of it is touched while the primary keeps up
// (see above).
const RING_BYTES = 1 << 22;

class RecordRing {
  // `buffer`: the mapped memory (DATA bytes of header and a ring of a power
  // of two bytes).
  constructor(buffer) {
    this.bytes = Buffer.from(buffer);
    this.words = new Int32Array(buffer, 0, COUNTS / 4);
    this.counts = new BigInt64Array(buffer, COUNTS, COUNTERS);
    this.size = buffer.byteLength - DATA;
    if (this.size <= 0 || (this.size & (this.size - 1)) !== 0) throw new Error('the shared ring has no usable size');
  }

  // Memory for a ring, from the addon: { ring, fd } (the descriptor to hand
  // to the helper, then close).
  static create(addon, bytes = RING_BYTES) {
    const { fd, buffer } = addon.sharedMemory(DATA + bytes);
    return { ring: new RecordRing(buffer), fd };
  }

  // The writer's side. Writes `value` as one entry; false when the ring has
  // no room for it (the primary has not read for a while). `tell()` is
  // called when the primary has not been told of an entry since it last
  // read.
  put(value, tell) {
    const text = JSON.stringify(value);
    const length = Buffer.byteLength(text);
    const need = 4 + ((length + 3) & ~3);
    const head = Atomics.load(this.words, HEAD) >>> 0;
    const used = (head - (Atomics.load(this.words, TAIL) >>> 0)) >>> 0;
    let at = head & (this.size - 1);
    const skip = at + need > this.size || (used === 0 && at >= this.size / 8 && need <= at) ? this.size - at : 0;
    if (used + skip + need > this.size) return false;
    if (skip) {
      this.bytes.writeInt32LE(WRAP, DATA + at);
      at = 0;
    }
    this.bytes.writeInt32LE(length, DATA + at);
    this.bytes.write(text, DATA + at + 4, length, 'utf8');
    Atomics.store(this.words, HEAD, (head + skip + need) | 0);
    // After the entry is whole: either the reader, clearing the mark before
    // it reads, sees this entry, or this sees the mark cleared and tells.
    if (Atomics.exchange(this.words, TOLD, 1) === 0) tell();
    return true;
  }

  // The writer's side: counter `slot` (0-15) moves by n.
  add(slot, n) {
    Atomics.add(this.counts, slot, BigInt(n));
  }

  // The reader's side: every counter's total so far.
  totals() {
    return Array.from({ length: COUNTERS }, (_, i) => Number(Atomics.load(this.counts, i)));
  }

  // The reader's side: every whole entry written since the last call, in
  // order. An entry that does not parse is skipped; a length that cannot
  // be (memory the helper scribbled over) drops what is left.
  take() {
    Atomics.store(this.words, TOLD, 0);
    const head = Atomics.load(this.words, HEAD) >>> 0;
    let tail = Atomics.load(this.words, TAIL) >>> 0;
    const out = [];
    while (tail !== head) {
      const at = tail & (this.size - 1);
      const length = this.bytes.readInt32LE(DATA + at);
      if (length === WRAP) {
        tail = (tail + this.size - at) >>> 0;
        continue;
      }
      const need = 4 + ((length + 3) & ~3);
      if (length < 0 || at + need > this.size || need > ((head - tail) >>> 0)) {
        tail = head;
        break;
      }
      try {
        out.push(JSON.parse(this.bytes.toString('utf8', DATA + at + 4, DATA + at + 4 + length)));
      } catch {
        // Skipped.
      }
      tail = (tail + need) >>> 0;
    }
    Atomics.store(this.words, TAIL, tail | 0);
    return out;
  }
}

module.exports = { RecordRing, RING_BYTES, COUNTERS, HEADER_BYTES: DATA };
