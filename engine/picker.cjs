'use strict';
// The element picker's page side. While the application has armed it, every
// page the user opens gets a small script: the user points at an element,
// sees it outlined and clicks it, and a bar at the bottom of the page asks
// whether to hide it. That bar is a frame from an address no site has
// (`FRAME_HOST`), answered by the engine itself: the page's scripts cannot
// look into it, and the page's service worker does not control it. Only a
// click in that bar sends the rule, from the frame, to the engine, which turns
// it into a `host##selector` rule for the page that holds the frame, keeps it
// until the application takes it, and disarms.
//
// The secret that makes a post count lives only in the frame's document, is
// made anew for each frame and is bound to the host of the page that asked
// for the frame (its Referer, which the page cannot forge). Nothing the page
// can fetch or intercept (its own document, its requests) carries one. The
// page script and the bar talk over a channel the bar hands to the page
// script alone, so the page cannot change what the bar offers either.
//
// A post also needs the token of a page the engine put the picker into,
// for the same host. The page script holds it where page scripts cannot
// reach it and hands it to its own bar over that channel only; it is never
// in the page's document tree or in an address. So a bar a page loads of
// its own takes no pick (it never gets the token), even when the user
// clicks its "Hide".
//
// API
//   const picker = new Picker({ file, onChange, onSecret })
//       onSecret(secret, host, kind): a bar's secret (kind 'bar') or a
//       page's token (kind 'page') was handed out, for the page on `host`
//   picker.arm(), picker.cancel(), picker.take() -> [rules]
//   picker.armed, picker.pickedRules (rules waiting to be taken)
//   picker.provider()                 a PageInsert provider
//   picker.frame(referer) -> { status, headers, body }   the bar's document
//   picker.handle(host, body) -> { status, body }   for a POST to the bar's
//                                     host (any other host is refused)
//   PATH                              the reserved path on every site
//   FRAME_HOST                        the bar's host (an IPv4 address)
//   isFrameHost(host)                 whether `host`, in any spelling, is it

const crypto = require('node:crypto');
const fs = require('node:fs');
const { createParser } = require('css-selector-parser');

const PATH = '/.well-known/ovelix-element-picker';
// An address no site can have: the documentation range 192.0.2.0/24 is
// never routed on the Internet. It is an address, not a name, because the
// browser looks no address up for it: through the PAC its requests come to
// the engine as ever, and with transparent capture its connections are
// captured like any other (a name of our own would be looked up by the
// browser itself there, and fail). The PAC gives it no direct fallback.
const FRAME_HOST = '192.0.2.84';
const MAX_SECRETS = 32;
const MAX_PAGES = 64;
const MAX_SELECTOR = 1000;
const MAX_WAITING = 500;

// Runs in the page, first of everything inserted and before the page's own
// scripts. `FRAME_HOST` and the page's token are filled in. A page may replace any global or
// prototype method later, so what the picker uses is taken now and called
// through its own references (never looked up again), and only input the
// user made (`isTrusted`) drives it. The script holds no bar's secret; its
// page token goes only to its own bar, over the bar's channel.
const SCRIPT = String.raw`(function (frameHost, pageToken) {
  'use strict';
  var W = window, D = document;
  var O = Object, F = Function.prototype;
  var uncurry = F.bind.bind(F.call);
  var own = O.getOwnPropertyDescriptor;
  function method(proto, name) { return uncurry(proto[name]); }
  function getter(proto, name) { for (var p = proto; p; p = O.getPrototypeOf(p)) { var d = own(p, name); if (d && d.get) return uncurry(d.get); } return function () { return undefined; }; }
  var escapeIdent = W.CSS && W.CSS.escape ? W.CSS.escape.bind(W.CSS) : null;
  var listen = method(EventTarget.prototype, 'addEventListener');
  var unlisten = method(EventTarget.prototype, 'removeEventListener');
  var preventDefault = method(Event.prototype, 'preventDefault');
  var stopPropagation = method(Event.prototype, 'stopPropagation');
  var eventTarget = getter(Event.prototype, 'target');
  var keyOf = getter(KeyboardEvent.prototype, 'key');
  var stopImmediatePropagation = method(Event.prototype, 'stopImmediatePropagation');
  var messageOrigin = getter(MessageEvent.prototype, 'origin');
  var messageSource = getter(MessageEvent.prototype, 'source');
  var messageData = getter(MessageEvent.prototype, 'data');
  var messagePorts = getter(MessageEvent.prototype, 'ports');
  var portPost = method(MessagePort.prototype, 'postMessage');
  var portStart = method(MessagePort.prototype, 'start');
  var portClose = method(MessagePort.prototype, 'close');
  var createElement = method(Document.prototype, 'createElement');
  var queryAll = method(Document.prototype, 'querySelectorAll');
  var readyState = getter(Document.prototype, 'readyState');
  var rootOf = getter(Document.prototype, 'documentElement');
  var bodyOf = getter(Document.prototype, 'body');
  var appendChild = method(Node.prototype, 'appendChild');
  var removeChild = method(Node.prototype, 'removeChild');
  var parentNode = getter(Node.prototype, 'parentNode');
  var nodeType = getter(Node.prototype, 'nodeType');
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
  var contentWindow = getter(HTMLIFrameElement.prototype, 'contentWindow');
  var setProperty = method(CSSStyleDeclaration.prototype, 'setProperty');
  var rectLeft = getter(DOMRectReadOnly.prototype, 'left'), rectTop = getter(DOMRectReadOnly.prototype, 'top');
  var rectWidth = getter(DOMRectReadOnly.prototype, 'width'), rectHeight = getter(DOMRectReadOnly.prototype, 'height');
  // The bar comes over the page's own scheme (an https page may not hold a
  // plain http frame).
  var frameOrigin = (W.location.protocol === 'http:' ? 'http://' : 'https://') + frameHost;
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
  var box = null, bar = null, barWindow = null, port = null, current = null, chosen = null, offered = null, done = false;
  function show() {
    if (box || done) return;
    var root = rootOf(D);
    if (!root) return;
    box = createElement(D, 'div');
    setAttribute(box, 'style', 'position:fixed;z-index:2147483647;pointer-events:none;box-sizing:border-box;border:2px solid #e5484d;background:rgba(229,72,77,0.15);display:none;');
    bar = createElement(D, 'iframe');
    setAttribute(bar, 'style', 'position:fixed;z-index:2147483647;left:8px;bottom:8px;width:min(560px,calc(100% - 16px));height:44px;border:0;border-radius:8px;box-shadow:0 2px 10px rgba(0,0,0,0.35);background:#1c1c1e;color-scheme:normal;');
    // The engine binds the bar to this page's host by its Referer.
    setAttribute(bar, 'referrerpolicy', 'origin');
    setAttribute(bar, 'src', frameOrigin + '/');
    appendChild(root, box);
    appendChild(root, bar);
    barWindow = contentWindow(bar);
  }
  function outline(el) {
    var r = rectOf(el), st = styleOf(box);
    setProperty(st, 'display', 'block');
    setProperty(st, 'left', rectLeft(r) + 'px'); setProperty(st, 'top', rectTop(r) + 'px');
    setProperty(st, 'width', rectWidth(r) + 'px'); setProperty(st, 'height', rectHeight(r) + 'px');
  }
  function pickable(el) {
    return box && el && nodeType(el) === 1 && el !== box && el !== bar && el !== rootOf(D) && el !== bodyOf(D);
  }
  function over(ev) {
    if (ev.isTrusted !== true) return;
    show();
    var el = eventTarget(ev);
    if (!pickable(el)) return;
    current = el;
    outline(el);
  }
  function finish() {
    done = true;
    unlisten(W, 'mouseover', over, true);
    unlisten(W, 'click', click, true);
    unlisten(W, 'keydown', key, true);
    unlisten(W, 'message', message, true);
    unlisten(D, 'DOMContentLoaded', show, false);
    if (port) portClose(port);
    if (box && parentNode(box)) removeChild(parentNode(box), box);
    if (bar && parentNode(bar)) removeChild(parentNode(bar), bar);
  }
  // A click chooses the element and tells the bar what it would hide; only
  // the bar's own button sends it.
  function click(ev) {
    if (ev.isTrusted !== true) return;
    var el = current || eventTarget(ev);
    if (!pickable(el)) return;
    preventDefault(ev); stopPropagation(ev);
    var selector = selectorFor(el);
    if (!selector || !barWindow) return;
    chosen = el;
    offered = selector;
    offer();
  }
  // Held until the bar is there; then sent on the bar's own channel.
  function offer() {
    if (offered !== null && port) portPost(port, offered);
  }
  // The bar, once loaded, hands over its end of a channel of its own. This
  // listener is the window's first, and no other sees that message: only
  // this script can offer the bar an element or hear from it.
  function message(ev) {
    if (ev.isTrusted !== true || messageSource(ev) !== barWindow || messageOrigin(ev) !== frameOrigin) return;
    stopImmediatePropagation(ev);
    var ports = messagePorts(ev);
    if (messageData(ev) !== 'ready' || !ports || ports.length !== 1) return;
    if (port) portClose(port);
    port = ports[0];
    listen(port, 'message', fromBar, false);
    portStart(port);
    portPost(port, { page: pageToken });
    offer();
  }
  function fromBar(ev) {
    var what = messageData(ev);
    if (what === 'picked' && chosen) {
      // SVG and other elements keep their style elsewhere: hiding then waits for the rule.
      try { setProperty(styleOf(chosen), 'display', 'none', 'important'); } catch (e) { /* not an HTML element */ }
    }
    if (what === 'picked' || what === 'cancelled') finish();
  }
  // Escape takes the picker off this page; the bar's Cancel stops it.
  function key(ev) {
    if (ev.isTrusted !== true || keyOf(ev) !== 'Escape') return;
    preventDefault(ev); finish();
  }
  // On the window and first of all: the page's own listeners come after.
  listen(W, 'mouseover', over, true);
  listen(W, 'click', click, true);
  listen(W, 'keydown', key, true);
  listen(W, 'message', message, true);
  if (readyState(D) === 'loading') listen(D, 'DOMContentLoaded', show, false);
  else show();
})`;

// Whether a host, as a request or tunnel names it (any spelling the
// address parser takes: 0xc0.0.2.84, 3221226068, a trailing dot), is the
// bar's.
function isFrameHost(host) {
  let h = String(host || '').trim();
  if (!h || h.includes('[') || h.includes(':')) return false;
  while (h.endsWith('.')) h = h.slice(0, -1);
  try {
    return new URL(`http://${h}/`).hostname === FRAME_HOST;
  } catch {
    return false;
  }
}

function pickerScript(pageToken) {
  return `${SCRIPT}(${JSON.stringify(FRAME_HOST)}, ${JSON.stringify(String(pageToken || ''))});`;
}

// The bar's document. Its script is ours alone (no page can run code in
// this origin), so it needs none of the page script's care; what it takes
// from the page is only a selector to offer, shown as text.
const FRAME_STYLE = 'html,body{margin:0;height:100%;overflow:hidden;background:#1c1c1e}' +
  'body{display:flex;align-items:center;gap:8px;padding:0 8px 0 12px;box-sizing:border-box;color:#fff;font:13px system-ui,sans-serif}' +
  '#text{flex:1;min-width:0;overflow:hidden;white-space:nowrap;text-overflow:ellipsis}' +
  'code{font:12px ui-monospace,monospace;color:#ffb3b5}' +
  'button{font:inherit;padding:4px 12px;border-radius:6px;border:0;background:#3a3a3c;color:#fff}' +
  '#hide{background:#e5484d}#hide[disabled]{opacity:0.4}';

const FRAME_SCRIPT = String.raw`(function (secret, pageOrigin) {
  'use strict';
  var text = document.getElementById('text');
  var hide = document.getElementById('hide');
  var cancel = document.getElementById('cancel');
  var selector = null, page = null, busy = false, settled = false, offers = 0;
  // "Hide" takes a click only on a bar the user can see (where the browser
  // can tell), and not at once after the element changed: a page cannot
  // slip it under a click meant for something else.
  var SETTLE_MS = 500;
  var visible = !(window.IntersectionObserverEntry && 'isVisible' in IntersectionObserverEntry.prototype);
  function refresh() { hide.disabled = busy || page === null || selector === null || !settled || !visible; }
  if (!visible) {
    new IntersectionObserver(function (entries) { visible = entries[entries.length - 1].isVisible; refresh(); },
      { trackVisibility: true, delay: 100 }).observe(document.documentElement);
  }
  function say(parts) {
    text.textContent = '';
    for (var i = 0; i < parts.length; i++) text.append(parts[i]);
  }
  // The page script's end of this channel is the only way in.
  var channel = new MessageChannel();
  var port = channel.port1;
  port.onmessage = function (ev) {
    // First the page's token (the engine takes no pick without it), then
    // the elements to offer.
    if (page === null && ev.data && typeof ev.data.page === 'string') { page = ev.data.page; refresh(); return; }
    if (busy || typeof ev.data !== 'string') return;
    selector = ev.data;
    var code = document.createElement('code');
    code.textContent = selector;
    say(['Hide ', code, '?']);
    settled = false;
    refresh();
    var offer = ++offers;
    setTimeout(function () { if (offer === offers) { settled = true; refresh(); } }, SETTLE_MS);
  };
  function send(fields, then) {
    busy = true;
    refresh();
    fields.secret = secret;
    fields.page = page;
    fetch('/', { method: 'POST', body: JSON.stringify(fields), cache: 'no-store', credentials: 'omit' }).then(function (r) {
      if (!r.ok) throw new Error('refused');
      port.postMessage(then);
    }).catch(function () {
      say(['Ovelix could not take this element.']);
    });
  }
  hide.addEventListener('click', function (ev) {
    if (ev.isTrusted !== true || hide.disabled) return;
    send({ selector: selector }, 'picked');
  });
  function stop() { if (!busy) send({ cancel: true }, 'cancelled'); }
  cancel.addEventListener('click', function (ev) { if (ev.isTrusted === true) stop(); });
  window.addEventListener('keydown', function (ev) { if (ev.isTrusted === true && ev.key === 'Escape') stop(); });
  window.parent.postMessage('ready', pageOrigin, [channel.port2]);
})`;

// Script text inside <script>: JSON with every "<" escaped cannot end it.
function scriptValue(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c');
}

function frameDocument(secret, pageOrigin) {
  return '<!doctype html><html><head><meta charset="utf-8"><title>Ovelix Halvon</title>' +
    `<style>${FRAME_STYLE}</style></head><body>` +
    '<span id="text">Click the element to hide.</span>' +
    '<button id="hide" type="button" disabled>Hide</button><button id="cancel" type="button">Cancel</button>' +
    `<script>${FRAME_SCRIPT}(${scriptValue(secret)}, ${scriptValue(pageOrigin)});</script></body></html>`;
}

const FRAME_HEADERS = {
  'content-type': 'text/html; charset=utf-8',
  'cache-control': 'no-store',
  // Its own script and style only, fetches only to itself.
  'content-security-policy': "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'",
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  // Readable by no other origin, even as an opaque response.
  'cross-origin-resource-policy': 'same-origin',
};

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

// The host `given` was handed out for in `table`, or null; every entry is
// compared, in constant time.
function ownerOf(table, given) {
  let owner = null;
  if (typeof given !== 'string') return owner;
  for (const [secret, host] of table) {
    if (sameSecret(secret, given)) owner = host;
  }
  return owner;
}

class Picker {
  constructor({ file, onChange = () => {}, onSecret = () => {} } = {}) {
    this.file = file;
    this.onChange = onChange;
    // Told of every secret handed to a page (another process may receive
    // that page's post).
    this.onSecret = onSecret;
    this.armed = false;
    this.secrets = new Map(); // a bar's secret -> host
    this.pages = new Map(); // a page's token -> host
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
    this.pages.clear();
  }

  cancel() {
    this.armed = false;
    this.secrets.clear();
    this.pages.clear();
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
        const token = crypto.randomBytes(24).toString('base64url');
        this.admit(token, page.hostname, 'page');
        this.onSecret(token, page.hostname, 'page');
        // The bar comes over the page's own scheme; the page's policy
        // must let that frame in.
        const bar = `${page.url && page.url.protocol === 'http:' ? 'http:' : 'https:'}//${FRAME_HOST}`;
        return { styles: [], scripts: [pickerScript(token)], frames: [bar] };
      },
    };
  }

  // The bar's document, asked for by a page whose Referer is `referer`
  // (that page's origin: the bar asks for no more). Its secret is good for
  // that page's host until the picker is used, cancelled or armed again.
  frame(referer) {
    if (!this.armed) return { status: 403, headers: FRAME_HEADERS, body: '' };
    let page = null;
    try {
      page = new URL(String(referer || ''));
    } catch {
      // No page to bind the bar to.
    }
    if (!page || (page.protocol !== 'https:' && page.protocol !== 'http:') || !page.hostname ||
        isFrameHost(page.hostname)) {
      return { status: 403, headers: FRAME_HEADERS, body: '' };
    }
    const host = page.hostname.toLowerCase();
    const secret = crypto.randomBytes(24).toString('base64url');
    this.admit(secret, host, 'bar');
    this.onSecret(secret, host, 'bar');
    return { status: 200, headers: FRAME_HEADERS, body: frameDocument(secret, page.origin) };
  }

  // A secret handed to a bar (`kind` 'bar') or a token put into a page
  // ('page') for the page on `host`, good until the picker is used,
  // cancelled or armed again; the oldest go first.
  admit(secret, host, kind = 'bar') {
    if (typeof secret !== 'string' || typeof host !== 'string') return;
    const table = kind === 'page' ? this.pages : this.secrets;
    if (table.size >= (kind === 'page' ? MAX_PAGES : MAX_SECRETS)) table.delete(table.keys().next().value);
    table.set(secret, host.toLowerCase());
  }

  // A POST to `host` (the request's own host, not the poster's word): only
  // the bar's host takes one, and only with a secret of a bar; the rule is
  // for the page the bar was made for.
  handle(host, body) {
    if (!isFrameHost(host)) return { status: 403, body: { error: 'refused' } };
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      return { status: 400, body: { error: 'not a picker message' } };
    }
    if (!message || typeof message !== 'object') return { status: 400, body: { error: 'not a picker message' } };
    // The bar's secret names the page's host; the page's token must be one
    // the engine put into a page of that host.
    const owner = ownerOf(this.secrets, message.secret);
    if (!this.armed || owner === null || ownerOf(this.pages, message.page) !== owner) {
      return { status: 403, body: { error: 'refused' } };
    }
    if (message.cancel === true) {
      this.cancel();
      this.onChange();
      return { status: 200, body: { ok: true } };
    }
    if (!acceptableSelector(message.selector)) return { status: 400, body: { error: 'not a usable selector' } };
    if (this.rules.length >= MAX_WAITING) this.rules.shift();
    this.rules.push(`${owner}##${message.selector.trim()}`);
    this.cancel();
    this.save();
    this.onChange();
    return { status: 200, body: { ok: true } };
  }
}

Picker.PATH = PATH;

module.exports = { Picker, PATH, FRAME_HOST, isFrameHost, pickerScript, acceptableSelector };
