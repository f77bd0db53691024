'use strict';
// The element picker's page side. While the application has armed it, every
// page the user opens gets a small script: the user points at an element,
// sees it outlined, clicks it, and the script posts a selector for it to a
// reserved path on the page's own origin, which the engine answers itself
// (the request never reaches the site). The engine turns it into a
// `host##selector` rule, keeps it until the application takes it, and
// disarms. Escape in the page cancels.
//
// Each page gets a secret of its own, good only for that page's host and only
// until a rule is picked or the picker is cancelled or armed again, so no
// other page can add rules, and a page that learns its secret can at most
// hide its own elements.
//
// API
//   const picker = new Picker({ file, onChange })
//   picker.arm(), picker.cancel(), picker.take() -> [rules]
//   picker.armed, picker.pickedRules (rules waiting to be taken)
//   picker.provider()                 a PageInsert provider
//   Picker.PATH                       the reserved path
//   picker.handle(host, body) -> { status, body }   for a POST to PATH

const crypto = require('node:crypto');
const fs = require('node:fs');
const { createParser } = require('css-selector-parser');

const PATH = '/.well-known/ovelix-element-picker';
const MAX_SECRETS = 32;
const MAX_SELECTOR = 1000;
const MAX_WAITING = 500;

// Runs in the page, first of everything inserted and before the page's own
// scripts. `SECRET` and `PATH` are filled in per page. A page may replace
// any global or prototype method later, so what the picker uses is taken
// now and called through its own references (never looked up again), and
// only input the user made (`isTrusted`) drives it.
const SCRIPT = String.raw`(function (secret, path) {
  'use strict';
  var W = window, D = document;
  var O = Object, F = Function.prototype;
  var uncurry = F.bind.bind(F.call);
  var own = O.getOwnPropertyDescriptor;
  function method(proto, name) { return uncurry(proto[name]); }
  function getter(proto, name) { for (var p = proto; p; p = O.getPrototypeOf(p)) { var d = own(p, name); if (d && d.get) return uncurry(d.get); } return function () { return undefined; }; }
  var newObject = O.create.bind(O, null);
  var fetchNow = F.bind.call(W.fetch, W);
  var quote = JSON.stringify;
  var escapeIdent = W.CSS && W.CSS.escape ? W.CSS.escape.bind(W.CSS) : null;
  var listen = method(EventTarget.prototype, 'addEventListener');
  var unlisten = method(EventTarget.prototype, 'removeEventListener');
  var preventDefault = method(Event.prototype, 'preventDefault');
  var stopPropagation = method(Event.prototype, 'stopPropagation');
  var eventTarget = getter(Event.prototype, 'target');
  var keyOf = getter(KeyboardEvent.prototype, 'key');
  var createElement = method(Document.prototype, 'createElement');
  var queryAll = method(Document.prototype, 'querySelectorAll');
  var readyState = getter(Document.prototype, 'readyState');
  var rootOf = getter(Document.prototype, 'documentElement');
  var bodyOf = getter(Document.prototype, 'body');
  var appendChild = method(Node.prototype, 'appendChild');
  var removeChild = method(Node.prototype, 'removeChild');
  var parentNode = getter(Node.prototype, 'parentNode');
  var nodeType = getter(Node.prototype, 'nodeType');
  var setText = uncurry(own(Node.prototype, 'textContent').set);
  var setAttribute = method(Element.prototype, 'setAttribute');
  var rectOf = method(Element.prototype, 'getBoundingClientRect');
  var idOf = getter(Element.prototype, 'id');
  var classesOf = getter(Element.prototype, 'classList');
  var localName = getter(Element.prototype, 'localName');
  var parentElement = getter(Node.prototype, 'parentElement');
  var firstChild = getter(Element.prototype, 'firstElementChild');
  var nextSibling = getter(Element.prototype, 'nextElementSibling');
  var tokenAt = method(DOMTokenList.prototype, 'item');
  var tokenCount = getter(DOMTokenList.prototype, 'length');
  var listLength = getter(NodeList.prototype, 'length');
  var styleOf = getter(HTMLElement.prototype, 'style');
  var setProperty = method(CSSStyleDeclaration.prototype, 'setProperty');
  var rectLeft = getter(DOMRectReadOnly.prototype, 'left'), rectTop = getter(DOMRectReadOnly.prototype, 'top');
  var rectWidth = getter(DOMRectReadOnly.prototype, 'width'), rectHeight = getter(DOMRectReadOnly.prototype, 'height');
  var me = D.currentScript;
  if (me && parentNode(me)) removeChild(parentNode(me), me);
  // A plain identifier without a run of four digits (those are generated
  // anew per page). Read character by character: a regular expression would
  // look up the page's RegExp.prototype.exec.
  function stable(name) {
    if (typeof name !== 'string' || name.length < 1 || name.length > 64) return false;
    var digits = 0;
    for (var i = 0; i < name.length; i++) {
      var c = name[i];
      var letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c === '_';
      var digit = c >= '0' && c <= '9';
      if (!letter && !(i > 0 && (digit || c === '-'))) return false;
      digits = digit ? digits + 1 : 0;
      if (digits >= 4) return false;
    }
    return true;
  }
  function esc(s) { return escapeIdent ? escapeIdent(s) : s; }
  function unique(sel) { try { return listLength(queryAll(D, sel)) === 1; } catch (e) { return false; } }
  // Built as strings: the page's Array.prototype is never used.
  function selectorFor(el) {
    var id = idOf(el);
    if (id && stable(id) && unique('#' + esc(id))) return '#' + esc(id);
    var list = classesOf(el), classes = '', taken = 0;
    for (var i = 0; i < tokenCount(list) && taken < 3; i++) {
      var name = tokenAt(list, i);
      if (stable(name)) { classes += '.' + esc(name); taken++; }
    }
    if (taken) return localName(el) + classes;
    var out = '', parts = 0, root = rootOf(D), body = bodyOf(D);
    for (var e = el; e && nodeType(e) === 1 && e !== body && e !== root && parts < 4; e = parentElement(e)) {
      var eid = idOf(e), part, anchored = e !== el && eid && stable(eid);
      if (anchored) part = '#' + esc(eid);
      else {
        part = localName(e);
        var parent = parentElement(e), same = 0, index = 0;
        for (var s = parent ? firstChild(parent) : null; s; s = nextSibling(s)) {
          if (localName(s) === localName(e)) { same++; if (s === e) index = same; }
        }
        if (same > 1) part += ':nth-of-type(' + index + ')';
      }
      out = out ? part + ' > ' + out : part;
      parts++;
      if (anchored) break;
    }
    return out;
  }
  // The body is written out here and the request's options have no
  // prototype: nothing the page defined on Object.prototype is read.
  function post(fields) {
    var init = newObject();
    init.method = 'POST';
    init.body = '{"secret":' + quote(secret) + fields + '}';
    init.credentials = 'omit';
    init.keepalive = true;
    init.cache = 'no-store';
    try { fetchNow(path, init); } catch (e) { /* the page is going away */ }
  }
  var box = null, tip = null, current = null, done = false;
  function show() {
    if (box || done) return;
    var root = rootOf(D);
    if (!root) return;
    box = createElement(D, 'div');
    setAttribute(box, 'style', 'position:fixed;z-index:2147483647;pointer-events:none;box-sizing:border-box;border:2px solid #e5484d;background:rgba(229,72,77,0.15);display:none;');
    tip = createElement(D, 'div');
    setAttribute(tip, 'style', 'position:fixed;z-index:2147483647;pointer-events:none;left:8px;bottom:8px;padding:6px 10px;border-radius:6px;background:#1c1c1e;color:#fff;font:13px system-ui,sans-serif;');
    setText(tip, 'Click the element to hide. Esc cancels.');
    appendChild(root, box);
    appendChild(root, tip);
  }
  function over(ev) {
    if (ev.isTrusted !== true) return;
    show();
    var el = eventTarget(ev);
    if (!box || !el || nodeType(el) !== 1 || el === box || el === tip || el === rootOf(D) || el === bodyOf(D)) return;
    current = el;
    var r = rectOf(el), st = styleOf(box);
    setProperty(st, 'display', 'block');
    setProperty(st, 'left', rectLeft(r) + 'px'); setProperty(st, 'top', rectTop(r) + 'px');
    setProperty(st, 'width', rectWidth(r) + 'px'); setProperty(st, 'height', rectHeight(r) + 'px');
  }
  function finish() {
    done = true;
    unlisten(W, 'mouseover', over, true);
    unlisten(W, 'click', click, true);
    unlisten(W, 'keydown', key, true);
    unlisten(D, 'DOMContentLoaded', show, false);
    if (box && parentNode(box)) removeChild(parentNode(box), box);
    if (tip && parentNode(tip)) removeChild(parentNode(tip), tip);
  }
  function click(ev) {
    if (ev.isTrusted !== true) return;
    var el = current || eventTarget(ev);
    if (!el || nodeType(el) !== 1) return;
    preventDefault(ev); stopPropagation(ev);
    var selector = selectorFor(el);
    finish();
    if (!selector) return;
    // SVG and other elements keep their style elsewhere: hiding then waits for the rule.
    try { setProperty(styleOf(el), 'display', 'none', 'important'); } catch (e) { /* not an HTML element */ }
    post(',"selector":' + quote(selector));
  }
  function key(ev) {
    if (ev.isTrusted !== true || keyOf(ev) !== 'Escape') return;
    preventDefault(ev); finish(); post(',"cancel":true');
  }
  // On the window and first of all: the page's own listeners come after.
  listen(W, 'mouseover', over, true);
  listen(W, 'click', click, true);
  listen(W, 'keydown', key, true);
  if (readyState(D) === 'loading') listen(D, 'DOMContentLoaded', show, false);
  else show();
})`;

function pickerScript(secret) {
  return `${SCRIPT}(${JSON.stringify(secret)}, ${JSON.stringify(PATH)});`;
}

// A selector the page may hand us becomes part of a rule line and of a style
// sheet: one line that parses as a plain CSS selector list (so nothing can
// escape the rule or make it another kind of rule), with no "<" (nothing
// that could end the style element it goes into).
const parseSelector = createParser({ syntax: { baseSyntax: 'latest', namespace: false } });

function acceptableSelector(selector) {
  if (typeof selector !== 'string') return false;
  const s = selector.trim();
  if (!s || s.length > MAX_SELECTOR) return false;
  if (/[\u0000-\u001f\u007f{}<]/.test(s)) return false;
  if (/^(\+js\(|\^|script:)/.test(s) || /#[@?$%]?#/.test(s)) return false;
  try {
    parseSelector(s);
  } catch {
    return false;
  }
  return true;
}

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

class Picker {
  constructor({ file, onChange = () => {}, onSecret = () => {} } = {}) {
    this.file = file;
    this.onChange = onChange;
    // Told of every secret handed to a page (another process may receive
    // that page's post).
    this.onSecret = onSecret;
    this.armed = false;
    this.secrets = new Map(); // secret -> host
    this.rules = this.load();
  }

  get pickedRules() {
    return this.rules.length;
  }

  load() {
    if (!this.file) return [];
    try {
      const doc = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      return Array.isArray(doc.rules) ? doc.rules.filter((r) => typeof r === 'string').slice(0, MAX_WAITING) : [];
    } catch {
      return [];
    }
  }

  save() {
    if (!this.file) return;
    try {
      const tmp = `${this.file}.tmp-${process.pid}`;
      fs.writeFileSync(tmp, JSON.stringify({ rules: this.rules }), { mode: 0o600 });
      fs.renameSync(tmp, this.file);
    } catch {
      // Kept in memory; the application takes them at its next poll.
    }
  }

  arm() {
    this.armed = true;
    this.secrets.clear();
  }

  cancel() {
    this.armed = false;
    this.secrets.clear();
  }

  take() {
    const rules = this.rules;
    this.rules = [];
    if (rules.length) this.save();
    return rules;
  }

  provider() {
    return {
      name: 'picker',
      forPage: (page) => {
        if (!this.armed || page.type !== 'main_frame' || !page.hostname) return null;
        const secret = crypto.randomBytes(24).toString('base64url');
        this.admit(secret, page.hostname);
        this.onSecret(secret, page.hostname.toLowerCase());
        return { styles: [], scripts: [pickerScript(secret)] };
      },
    };
  }

  // A secret handed to a page for `host`, good until the picker is used,
  // cancelled or armed again.
  admit(secret, host) {
    if (typeof secret !== 'string' || typeof host !== 'string') return;
    if (this.secrets.size >= MAX_SECRETS) this.secrets.delete(this.secrets.keys().next().value);
    this.secrets.set(secret, host.toLowerCase());
  }

  // A POST to PATH on `host` (the request's own host, not the page's word).
  handle(host, body) {
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      return { status: 400, body: { error: 'not a picker message' } };
    }
    if (!message || typeof message !== 'object') return { status: 400, body: { error: 'not a picker message' } };
    const hostname = String(host || '').toLowerCase();
    let owner = null;
    for (const [secret, secretHost] of this.secrets) {
      if (sameSecret(secret, message.secret)) owner = secretHost;
    }
    if (!this.armed || owner === null || owner !== hostname) return { status: 403, body: { error: 'refused' } };
    if (message.cancel === true) {
      this.cancel();
      this.onChange();
      return { status: 200, body: { ok: true } };
    }
    if (!acceptableSelector(message.selector)) return { status: 400, body: { error: 'not a usable selector' } };
    if (this.rules.length >= MAX_WAITING) this.rules.shift();
    this.rules.push(`${hostname}##${message.selector.trim()}`);
    this.cancel();
    this.save();
    this.onChange();
    return { status: 200, body: { ok: true } };
  }
}

Picker.PATH = PATH;

module.exports = { Picker, PATH, pickerScript, acceptableSelector };
