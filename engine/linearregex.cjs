'use strict';
// Network rules' patterns run in time linear in the address: no rule can
// stall the engine on one address, so none is refused for its shape. Only
// a pattern no linear engine here can run (look-arounds, back-references)
// is left out.
//
// Two engines share the work, because crossing into RE2 costs far more
// than V8 takes to test a short address:
//   - a wildcard rule's pattern (the library's translation of `*`, `^` and
//     literals) stays on V8's own RegExp, whose linear engine takes over a
//     run that backtracks too much (see `guardV8`);
//   - a regular-expression rule runs on RE2, behind a V8 search for the
//     plain text every match of it contains: most addresses lack it and
//     never reach RE2.

const v8 = require('node:v8');
const { reportFault } = require('./util.cjs');

// A binding that does not load (not built, or built for another Node.js)
// leaves the regular-expression rules out rather than the engine down; the
// wildcard rules do not need it.
let RE2 = null;
let loadError = null;
try {
  RE2 = require('re2');
} catch (err) {
  loadError = err;
}

// V8 gives a regular expression its linear engine once a run has
// backtracked past a bound (a few tens of thousands of steps), when the
// pattern is one that engine can run; the second flag lets a pattern be
// checked for that (compiled with the `l` flag, which throws when it
// cannot). Both are read when a pattern is compiled, so they are set here,
// in the code every matching process (the primary, each proxy helper and
// the rule-set builder) loads before it compiles any rule's pattern,
// rather than on each command line that starts one.
let guarded = false;
function guardV8() {
  if (guarded) return;
  guarded = true;
  v8.setFlagsFromString('--enable-experimental-regexp-engine-on-excessive-backtracks');
  v8.setFlagsFromString('--enable-experimental-regexp-engine');
}

// RE2 reads UTF-8: a JavaScript string is converted at every call, which
// cost a microsecond for each pattern a request's address was tested
// against, several times what matching took. The address is converted once
// and its bytes shared by every pattern tested against it until the next.
let lastText;
let lastBytes;
function bytesOf(text) {
  if (text !== lastText) {
    lastText = text;
    lastBytes = Buffer.from(text, 'utf8');
  }
  return lastBytes;
}

// The alternatives of a regular expression, each free of top-level `|`:
// a group making a whole alternative is read through (the library joins
// the rules it merges as alternatives, each a group of its own). Null when
// such a group is not a plain one (a look-around).
function alternativesOf(source) {
  const out = [];
  for (let alternative of topLevelAlternatives(source)) {
    while (alternative[0] === '(' && skipGroup(alternative, 0) === alternative.length) {
      alternative = alternative.slice(alternative.startsWith('(?:') ? 3 : 1, -1);
      if (alternative.startsWith('?')) return null;
    }
    if (topLevelAlternatives(alternative).length > 1) {
      const nested = alternativesOf(alternative);
      if (!nested) return null;
      out.push(...nested);
    } else {
      out.push(alternative);
    }
  }
  return out;
}

// The pieces of plain text (ASCII, three characters at least) one match
// of a regular expression must contain, as a list of alternatives: every
// piece of one of them is in any text it matches. Null when some way to
// match needs no such piece.
function requiredTexts(source) {
  const alternatives = alternativesOf(source);
  if (!alternatives) return null;
  const out = [];
  for (const alternative of alternatives) {
    const pieces = requiredPieces(alternative);
    if (!pieces || pieces.length === 0) return null;
    out.push(pieces);
  }
  return out.length ? out : null;
}

// The words (as the filtering library splits an address into its index
// words: runs of letters, digits and `%`, two characters at least, lower
// case) that every address a regular expression matches contains, as a
// list of alternatives: one list of words for each top-level alternative,
// each word of which is in every address that alternative matches. Null
// when some alternative needs no whole word. A word is taken only where
// the pattern itself shows where it ends on both sides: a character that
// is no word character, or the start or end of the address.
function requiredWords(source, flags) {
  const alternatives = alternativesOf(source);
  if (!alternatives) return null;
  const multiline = flags.includes('m');
  const out = [];
  for (const alternative of alternatives) {
    // An alternative that can match no address needs nothing.
    if (!multiline && endsBeforeText(alternative)) continue;
    const runs = literalRuns(alternative, multiline);
    const words = new Set();
    for (const { text, atStart, atEnd } of runs || []) {
      const re = /[A-Za-z0-9%]+/g;
      let m;
      while ((m = re.exec(text)) !== null) {
        const start = m.index;
        const end = start + m[0].length;
        if (m[0].length >= 2 && (start > 0 || atStart) && (end < text.length || atEnd)) words.add(m[0].toLowerCase());
      }
    }
    if (words.size === 0) return null;
    out.push([...words]);
  }
  return out.length ? out : null;
}

// Calls `visit(i)` for each character of `source` outside groups, classes
// and escapes, until it returns true; returns whether one did.
function atTopLevel(source, visit) {
  let depth = 0;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\') i += 1;
    else if (c === '[') i = Math.max(skipClass(source, i), i + 1) - 1;
    else if (c === '(') depth += 1;
    else if (c === ')') depth -= 1;
    else if (depth === 0 && visit(i)) return true;
  }
  return false;
}

// A pattern split at its top-level `|`.
function topLevelAlternatives(source) {
  const parts = [];
  let start = 0;
  atTopLevel(source, (i) => {
    if (source[i] === '|') {
      parts.push(source.slice(start, i));
      start = i + 1;
    }
    return false;
  });
  parts.push(source.slice(start));
  return parts;
}

// Skips a group from its opening parenthesis; returns the index after it,
// or -1 when it does not close.
function skipGroup(source, i) {
  let depth = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '\\') {
      i += 2;
      continue;
    }
    if (c === '[') {
      i = skipClass(source, i);
      if (i < 0) return -1;
      continue;
    }
    if (c === '(') depth += 1;
    else if (c === ')' && --depth === 0) return i + 1;
    i += 1;
  }
  return -1;
}

const CLASS_ESCAPES = 'dDwWsS';

// The runs of plain text one match of `source` (one alternative, no
// top-level `|`) must contain, in order, or null when it cannot be read
// that way. A run knows whether the address starts right before it (it
// follows `^`) and ends right after it (`$` follows), unless `multiline`
// lets those anchors stand at a line break.
function literalRuns(source, multiline) {
  const runs = [];
  let run = '';
  let atStart = false;
  const end = (atEnd) => {
    if (run) runs.push({ text: run, atStart, atEnd });
    run = '';
    atStart = false;
  };
  let i = 0;
  // Whether the atom just read was one character of `run`.
  let lastWasChar = false;
  while (i < source.length) {
    const c = source[i];
    const quantifier = /^(?:[*+?]|\{(\d+)(?:,\d*)?\})\??/.exec(source.slice(i, i + 24));
    if (quantifier) {
      const atLeastOnce = c === '+' || (c === '{' && Number(quantifier[1]) > 0);
      // The character repeated is needed once (kept, but nothing can follow
      // it in the run) or not at all (dropped).
      if (lastWasChar && !atLeastOnce) run = run.slice(0, -1);
      end(false);
      lastWasChar = false;
      i += quantifier[0].length;
      continue;
    }
    lastWasChar = false;
    if (c === '|') return null;
    if (c === '(' || c === '[') {
      // A class that opens with `]` is read differently by RE2.
      if (c === '[' && /^\[\^?\]/.test(source.slice(i, i + 3))) return null;
      end(false);
      const next = c === '(' ? skipGroup(source, i) : skipClass(source, i);
      if (next < 0) return null;
      i = next;
      continue;
    }
    if (c === '\\') {
      const e = source[i + 1];
      if (e === undefined) return null;
      if (/[A-Za-z0-9]/.test(e)) {
        // A class or an assertion ends the run; any other letter or digit
        // escape (a character code, a back-reference) is not read.
        if (!CLASS_ESCAPES.includes(e) && e !== 'b' && e !== 'B') return null;
        end(false);
      } else if (e.charCodeAt(0) > 0x7f) {
        end(false);
      } else {
        run += e;
        lastWasChar = true;
      }
      i += 2;
      continue;
    }
    if (c === '^' || c === '$') {
      end(c === '$' && !multiline);
      atStart = c === '^' && !multiline;
    } else if (c === '.' || c.charCodeAt(0) > 0x7f) {
      end(false);
    } else {
      run += c;
      lastWasChar = true;
    }
    i += 1;
  }
  end(false);
  return runs;
}

function requiredPieces(source) {
  const runs = literalRuns(source, true);
  if (!runs) return null;
  // Every address tested starts with its scheme: a piece of it tells
  // nothing. The longest first: the likeliest to be missing.
  return runs.map((r) => r.text).filter((text) => {
    const lower = text.toLowerCase();
    return text.length >= 3 && !'https://'.includes(lower) && !'http://'.includes(lower);
  }).sort((x, y) => y.length - x.length).slice(0, 3);
}

// The index after a class that opens at `i` (a `]` closes it wherever it
// stands, as JavaScript reads it), or -1 when it does not close.
function skipClass(source, i) {
  for (i += 1; i < source.length; i++) {
    if (source[i] === '\\') i += 1;
    else if (source[i] === ']') return i + 1;
  }
  return -1;
}

// A wildcard rule's pattern as V8 runs it in linear time once it
// backtracks too much, or null when V8's linear engine cannot run it. That
// engine does not fold case: an ASCII letter becomes the class of both its
// cases (exactly what the `i` flag means for it); a letter the pattern
// holds in any other way leaves it to RE2.
function guardedV8(regex) {
  let source = regex.source;
  let flags = regex.flags;
  if (flags.includes('i')) {
    // Unicode case folding pairs some ASCII letters with others.
    if (/[uv]/.test(flags)) return null;
    let out = '';
    for (let i = 0; i < source.length; i++) {
      const c = source[i];
      if (c === '\\') {
        const e = source[i + 1];
        if (/[A-Za-z]/.test(e) && !CLASS_ESCAPES.includes(e) && e !== 'b' && e !== 'B') return null;
        out += c + e;
        i += 1;
      } else if (c === '[') {
        const next = skipClass(source, i);
        if (next < 0) return null;
        const body = source.slice(i, next);
        if (/[A-Za-z]/.test(body.replace(/\\[dDwWsS]/g, ''))) return null;
        out += body;
        i = next - 1;
      } else if (/[A-Za-z]/.test(c)) {
        out += `[${c.toLowerCase()}${c.toUpperCase()}]`;
      } else if (c.charCodeAt(0) > 0x7f) {
        return null;
      } else {
        out += c;
      }
    }
    source = out;
    flags = flags.replace('i', '');
  }
  try {
    RegExp(source, `${flags}l`);
    return new RegExp(source, flags);
  } catch {
    return null;
  }
}

// A rule's pattern in the shape of the RegExp the filtering library
// compiled (it only tests addresses against it).
class LinearPattern {
  constructor(re2, gate) {
    this.re2 = re2;
    this.gate = gate;
  }

  get source() {
    return this.re2.source;
  }

  get flags() {
    return this.re2.flags;
  }

  test(text) {
    if (typeof text !== 'string') return this.re2.test(text);
    const gate = this.gate;
    if (gate !== null && !gate.test(text)) return false;
    return this.re2.test(bytesOf(text));
  }

  exec(text) {
    return this.re2.exec(text);
  }

  toString() {
    return this.re2.toString();
  }
}

// A V8 pattern that matches wherever the longest piece of one of the
// alternatives is: only literal text, which it finds in time linear in the
// address. RE2 folds case as Unicode does, which pairs two characters
// outside ASCII with ASCII letters (the Kelvin sign, the long s): a letter
// here matches all of its forms.
const FOLDS = { k: 'kK\\u212a', s: 'sS\\u017f' };
function gateOf(needs, folded) {
  const literal = (piece) => [...piece].map((c) => {
    const lower = c.toLowerCase();
    if (folded && /[a-z]/.test(lower)) return `[${FOLDS[lower] || lower + lower.toUpperCase()}]`;
    return /[\w]/.test(c) ? c : `\\${c}`;
  }).join('');
  try {
    return new RegExp(needs.map((pieces) => literal(pieces[0])).join('|'));
  } catch {
    return null;
  }
}

// Stands in for a pattern RE2 cannot compile (a merged rule's, which the
// build could not check alone): it matches nothing, as a refused rule does.
const NEVER = new LinearPattern({ source: '(?!)', flags: '', test: () => false, exec: () => null, toString: () => '/(?!)/' }, null);

// The RE2 form of a RegExp, or null when RE2 cannot compile it.
function linearRegex(regex) {
  if (!RE2) return null;
  let re2;
  try {
    re2 = new RE2(regex);
  } catch {
    return null;
  }
  const folded = regex.flags.includes('i');
  const needs = requiredTexts(regex.source);
  return new LinearPattern(re2, needs && gateOf(needs, folded));
}

// True when a regular-expression rule can match no address: in each of
// its alternatives an end anchor is followed, at the same level, by
// something that takes a character. The filtering library reads a rule
// whose options hold a regular expression of their own (`header=…:/…/`)
// as one pattern running to that last slash, which ends up so; checked
// on every request it would cost without ever blocking.
function neverMatches(filter) {
  if (!filter.isFullRegex()) return false;
  const regex = filter.getRegex();
  if (regex.flags.includes('m')) return false;
  return topLevelAlternatives(regex.source).every(endsBeforeText);
}

// Whether an alternative has an end anchor followed, at its own level, by
// something that takes a character: it can match no address.
function endsBeforeText(alternative) {
  return atTopLevel(alternative, (i) => alternative[i] === '$' && takesCharacter(alternative, i + 1));
}

// Whether the atom at `i` takes a character: a literal, a class, a dot, or
// an escape that is no assertion.
function takesCharacter(source, i) {
  const c = source[i];
  if (c === undefined || '()|^$*+?{}'.includes(c)) return false;
  if (c === '\\') return source[i + 1] !== undefined && !'bB'.includes(source[i + 1]);
  return true;
}

// The linear form of a rule's pattern: V8's own for a wildcard rule when
// its linear engine can run it, else RE2's; null when neither can.
function linearPatternOf(filter, regex) {
  if (!filter.isFullRegex()) {
    guardV8();
    const own = guardedV8(regex);
    if (own) return own;
  }
  return linearRegex(regex);
}

// True when a rule's pattern cannot run in linear time here (a rule
// without a regular expression always can).
function refusedByLinearRegex(filter) {
  if (!filter.isFullRegex()) return false;
  const regex = filter.getRegex();
  if (regex instanceof LinearPattern) return regex === NEVER;
  return !linearRegex(regex);
}

// Makes the filtering library's network rules run their patterns in
// linear time. The library compiles a rule's pattern when it first needs
// it, through `getRegex()`; the linear form replaces it there, once per
// rule. Done once per process, before any rule set is used.
let installed = false;
function useLinearRegex(api) {
  if (installed) return;
  installed = true;
  guardV8();
  if (!RE2) reportFault('the RE2 binding could not be loaded; regular-expression rules are left out', loadError);
  const linear = new WeakSet([NEVER]);
  const proto = api.NetworkFilter.prototype;
  const compile = proto.getRegex;
  proto.getRegex = function getLinearRegex() {
    const current = this.regex;
    if (current instanceof LinearPattern || (current && linear.has(current))) return current;
    const native = compile.call(this);
    if (native instanceof LinearPattern || linear.has(native)) return native;
    let pattern = linearPatternOf(this, native);
    if (!pattern) {
      // Without RE2 a wildcard pattern V8's linear engine cannot run keeps
      // the library's own; a regular expression matches nothing.
      pattern = !RE2 && !this.isFullRegex() ? native : NEVER;
    }
    linear.add(pattern);
    this.regex = pattern;
    return pattern;
  };
}

module.exports = {
  linearRegex, useLinearRegex, refusedByLinearRegex, neverMatches, requiredWords,
};
