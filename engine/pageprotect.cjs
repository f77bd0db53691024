'use strict';
// Page protections: small scripts that switch off page APIs the user chose to
// refuse on every site. They run in the page's own world before its scripts,
// so the page sees the APIs as the browser would with the permission denied:
//   - WebRTC: no peer connection can be made, so no ICE candidate can reveal
//     the machine's addresses past the proxy;
//   - geolocation: every request fails with PERMISSION_DENIED;
//   - notifications and push: the permission reads "denied" and requests
//     resolve "denied".
//
// API
//   pageProtectionProvider(() => stealth) -> a PageInsert provider; `stealth`
//   is the configuration's stealth object (blockWebRTC, blockGeolocation,
//   blockNotifications).

// Each body runs inside one function with `w` = window; they must not throw
// where an API is missing (old browsers, workers, sandboxed frames).
const WEBRTC = `
  const refuse = function () {
    throw new DOMException('WebRTC is blocked on this computer', 'NotAllowedError');
  };
  for (const name of ['RTCPeerConnection', 'webkitRTCPeerConnection', 'mozRTCPeerConnection']) {
    if (name in w) {
      try {
        const original = w[name];
        refuse.prototype = original.prototype;
        Object.defineProperty(w, name, { value: refuse, writable: false, configurable: false });
      } catch (e) {}
    }
  }`;

const GEOLOCATION = `
  const g = w.navigator && w.navigator.geolocation;
  if (g) {
    const denied = { code: 1, message: 'User denied Geolocation', PERMISSION_DENIED: 1, POSITION_UNAVAILABLE: 2, TIMEOUT: 3 };
    const fail = function (success, error) {
      if (typeof error === 'function') setTimeout(function () { error(denied); }, 0);
    };
    try {
      Object.defineProperty(g, 'getCurrentPosition', { value: function (s, e) { fail(s, e); }, configurable: false });
      Object.defineProperty(g, 'watchPosition', { value: function (s, e) { fail(s, e); return 0; }, configurable: false });
    } catch (e) {}
    deny.add('geolocation');
  }`;

const NOTIFICATIONS = `
  const N = w.Notification;
  if (N) {
    try {
      Object.defineProperty(N, 'permission', { get: function () { return 'denied'; }, configurable: false });
      Object.defineProperty(N, 'requestPermission', {
        value: function (callback) {
          if (typeof callback === 'function') setTimeout(function () { callback('denied'); }, 0);
          return Promise.resolve('denied');
        },
        configurable: false,
      });
    } catch (e) {}
  }
  const P = w.PushManager && w.PushManager.prototype;
  if (P) {
    try {
      Object.defineProperty(P, 'subscribe', {
        value: function () { return Promise.reject(new DOMException('Push is blocked on this computer', 'NotAllowedError')); },
        configurable: false,
      });
      Object.defineProperty(P, 'permissionState', { value: function () { return Promise.resolve('denied'); }, configurable: false });
    } catch (e) {}
  }
  deny.add('notifications');
  deny.add('push');`;

// navigator.permissions.query answers "denied" for what was switched off, so
// a page that asks before it requests sees the same answer as when it requests.
const PERMISSIONS = `
  const perms = w.navigator && w.navigator.permissions;
  if (perms && deny.size) {
    const query = perms.query.bind(perms);
    try {
      Object.defineProperty(perms, 'query', {
        value: function (descriptor) {
          if (descriptor && deny.has(descriptor.name)) {
            return query(descriptor).then(function (status) {
              try { Object.defineProperty(status, 'state', { get: function () { return 'denied'; } }); } catch (e) {}
              return status;
            }, function () { return { name: descriptor.name, state: 'denied', onchange: null }; });
          }
          return query(descriptor);
        },
        configurable: false,
      });
    } catch (e) {}
  }`;

function protectionScript(stealth) {
  const parts = [];
  if (stealth.blockWebRTC) parts.push(WEBRTC);
  if (stealth.blockGeolocation) parts.push(GEOLOCATION);
  if (stealth.blockNotifications) parts.push(NOTIFICATIONS);
  if (!parts.length) return null;
  return `(function (w) {\n  'use strict';\n  const deny = new Set();\n${parts.join('\n')}\n${PERMISSIONS}\n})(window);\n`;
}

function pageProtectionProvider(getStealth) {
  // Scripts are rebuilt only when the switches change.
  let key = null;
  let script = null;
  return {
    name: 'protections',
    forPage() {
      const s = getStealth() || {};
      const k = `${!!s.blockWebRTC}${!!s.blockGeolocation}${!!s.blockNotifications}`;
      if (k !== key) {
        key = k;
        script = protectionScript(s);
      }
      return script ? { styles: [], scripts: [script] } : null;
    },
  };
}

module.exports = { pageProtectionProvider, protectionScript };
