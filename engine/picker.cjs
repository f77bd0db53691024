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

const PATH = '/.well-known/ovelix-element-picker';
const MAX_SECRETS = 32;
const MAX_SELECTOR = 1000;
const MAX_WAITING = 500;

// Runs in the page. `SECRET` and `PATH` are filled in per page.
const SCRIPT = String.raw`(function (secret, path) {
  'use strict';
  var me = document.currentScript;
  if (me && me.parentNode) me.parentNode.removeChild(me);
  var ident = /^[A-Za-z_][A-Za-z0-9_-]{0,63}$/;
  function stable(name) { return ident.test(name) && !/\d{4,}/.test(name); }
  function esc(s) { return window.CSS && CSS.escape ? CSS.escape(s) : s; }
  function unique(sel) { try { return document.querySelectorAll(sel).length === 1; } catch (e) { return false; } }
  function selectorFor(el) {
    if (el.id && stable(el.id) && unique('#' + esc(el.id))) return '#' + esc(el.id);
    var classes = [];
    for (var i = 0; i < el.classList.length && classes.length < 3; i++) {
      if (stable(el.classList[i])) classes.push('.' + esc(el.classList[i]));
    }
    if (classes.length) return el.localName + classes.join('');
    var parts = [];
    for (var e = el; e && e.nodeType === 1 && e !== document.body && e !== document.documentElement && parts.length < 4; e = e.parentElement) {
      if (e !== el && e.id && stable(e.id)) { parts.unshift('#' + esc(e.id)); break; }
      var part = e.localName;
      var same = 0, index = 0;
      for (var s = e.parentElement ? e.parentElement.firstElementChild : null; s; s = s.nextElementSibling) {
        if (s.localName === e.localName) { same++; if (s === e) index = same; }
      }
      if (same > 1) part += ':nth-of-type(' + index + ')';
      parts.unshift(part);
    }
    return parts.join(' > ');
  }
  function post(message) {
    message.secret = secret;
    try {
      return fetch(path, { method: 'POST', body: JSON.stringify(message), credentials: 'omit', keepalive: true, cache: 'no-store' });
    } catch (e) { return null; }
  }
  function start() {
    var box = document.createElement('div');
    box.setAttribute('style', 'position:fixed;z-index:2147483647;pointer-events:none;box-sizing:border-box;border:2px solid #e5484d;background:rgba(229,72,77,0.15);display:none;');
    var tip = document.createElement('div');
    tip.setAttribute('style', 'position:fixed;z-index:2147483647;pointer-events:none;left:8px;bottom:8px;padding:6px 10px;border-radius:6px;background:#1c1c1e;color:#fff;font:13px system-ui,sans-serif;');
    tip.textContent = 'Click the element to hide. Esc cancels.';
    document.documentElement.appendChild(box);
    document.documentElement.appendChild(tip);
    var current = null;
    function over(ev) {
      var el = ev.target;
      if (!el || el.nodeType !== 1 || el === box || el === tip || el === document.documentElement || el === document.body) return;
      current = el;
      var r = el.getBoundingClientRect();
      box.style.display = 'block';
      box.style.left = r.left + 'px'; box.style.top = r.top + 'px';
      box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
    }
    function finish() {
      document.removeEventListener('mouseover', over, true);
      document.removeEventListener('click', click, true);
      document.removeEventListener('keydown', key, true);
      box.remove(); tip.remove();
    }
    function click(ev) {
      var el = current || ev.target;
      if (!el || el.nodeType !== 1) return;
      ev.preventDefault(); ev.stopPropagation();
      var selector = selectorFor(el);
      finish();
      if (!selector) return;
      el.style.setProperty('display', 'none', 'important');
      post({ selector: selector });
    }
    function key(ev) {
      if (ev.key === 'Escape') { ev.preventDefault(); finish(); post({ cancel: true }); }
    }
    document.addEventListener('mouseover', over, true);
    document.addEventListener('click', click, true);
    document.addEventListener('keydown', key, true);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})`;

function pickerScript(secret) {
  return `${SCRIPT}(${JSON.stringify(secret)}, ${JSON.stringify(PATH)});`;
}

// A selector the page may hand us becomes part of a rule line and of a style
// sheet: one line, no braces (nothing can escape the rule), and none of the
// forms that would run code or change what a rule is.
function acceptableSelector(selector) {
  if (typeof selector !== 'string') return false;
  const s = selector.trim();
  if (!s || s.length > MAX_SELECTOR) return false;
  if (/[\u0000-\u001f\u007f{}]/.test(s)) return false;
  if (/^(\+js\(|\^|script:)/.test(s) || /#[@?$%]?#/.test(s)) return false;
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
