'use strict';
// Regular-expression rules run on RE2, whose matching time grows with the
// address and never with the pattern's nesting: no rule can stall the
// engine on one address, so none is refused for its shape. Only a pattern
// RE2 cannot compile (look-arounds, back-references) is left out.

const { reportFault } = require('./util.cjs');

// A binding that does not load (not built, or built for another Node.js)
// leaves the regular-expression rules out rather than the engine down; the
// other rules keep the library's own patterns, as a pattern of wildcards
// and separators was before RE2.
let RE2 = null;
let loadError = null;
try {
  RE2 = require('re2');
} catch (err) {
  loadError = err;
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

// A rule's pattern on RE2, in the shape of the RegExp the filtering library
// compiled (it only tests addresses against it).
class LinearPattern {
  constructor(re2) {
    this.re2 = re2;
  }

  get source() {
    return this.re2.source;
  }

  get flags() {
    return this.re2.flags;
  }

  test(text) {
    return this.re2.test(typeof text === 'string' ? bytesOf(text) : text);
  }

  exec(text) {
    return this.re2.exec(text);
  }

  toString() {
    return this.re2.toString();
  }
}

// Stands in for a pattern RE2 cannot compile (a merged rule's, which the
// build could not check alone): it matches nothing, as a refused rule does.
const NEVER = new LinearPattern({ source: '(?!)', flags: '', test: () => false, exec: () => null, toString: () => '/(?!)/' });

// The RE2 form of a RegExp, or null when RE2 cannot compile it.
function linearRegex(regex) {
  if (!RE2) return null;
  try {
    return new LinearPattern(new RE2(regex));
  } catch {
    return null;
  }
}

// True when a rule's regular expression cannot run on RE2 (a rule without
// one always can).
function refusedByLinearRegex(filter) {
  if (!filter.isFullRegex()) return false;
  const regex = filter.getRegex();
  if (regex instanceof LinearPattern) return regex === NEVER;
  return !linearRegex(regex);
}

// Makes the filtering library's network rules run their regular
// expressions on RE2. The library compiles a rule's pattern when it first
// needs it, through `getRegex()`; the RE2 form replaces it there, once per
// rule. Done once per process, before any rule set is used.
let installed = false;
function useLinearRegex(api) {
  if (installed) return;
  installed = true;
  if (!RE2) {
    reportFault('the RE2 binding could not be loaded; regular-expression rules are left out', loadError);
    return;
  }
  const proto = api.NetworkFilter.prototype;
  const compile = proto.getRegex;
  proto.getRegex = function getLinearRegex() {
    const current = this.regex;
    if (current instanceof LinearPattern) return current;
    const native = compile.call(this);
    if (native instanceof LinearPattern) return native;
    const linear = linearRegex(native) || NEVER;
    this.regex = linear;
    return linear;
  };
}

module.exports = { linearRegex, useLinearRegex, refusedByLinearRegex };
