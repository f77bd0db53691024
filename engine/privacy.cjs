'use strict';
// The privacy options applied to requests the engine reads (plain HTTP and
// decrypted HTTPS): tracking parameters, Global Privacy Control, the
// referrer across sites, third-party cookies both ways, Chrome's
// X-Client-Data, the lifetime of first-party cookies, and safe search.
//
//   const ctx = requestContext(target, type, headers)   // party, sites
//   const out = privateRequest(ctx, rawHeaders, options)
//       -> { target (URL to fetch), rawHeaders, navigateTo (URL or null) }
//   privateResponse(ctx, rawHeaders, options, now) -> rawHeaders
// `options` is { stealth, trackingParameters, safeSearch } from the
// configuration (with trackingParameterSet, the same names as a set, when
// the caller keeps one). Headers are flat [name, value, ...] arrays as Node gives
// them in rawHeaders; their order and case are kept.

const A = require('@ghostery/adblocker');

// The registrable domain of a host ("www.news.example.co.uk" -> "example.co.uk").
// Asked for every request the engine reads, mostly for the same few hosts:
// remembered, up to a bound, instead of parsed again each time.
const SITES_KEPT = 2048;
const sites = new Map();
function siteOf(hostname) {
  if (!hostname) return '';
  let site = sites.get(hostname);
  if (site !== undefined) return site;
  try {
    const r = A.Request.fromRawDetails({ url: `https://${hostname}/` });
    site = r.domain || r.hostname || hostname;
  } catch {
    site = hostname;
  }
  if (sites.size >= SITES_KEPT) sites.clear();
  sites.set(hostname, site);
  return site;
}

function hostOf(text) {
  // Most requests carry no Referer: a failed parse (an exception) for each
  // of them was a measurable share of a request's time.
  if (!text) return '';
  try {
    return new URL(text).hostname;
  } catch {
    return '';
  }
}

function header(headers, name) {
  const v = headers[name];
  return Array.isArray(v) ? v[0] : v;
}

// Who asks for what. `headers` is Node's lower-cased header object.
function requestContext(target, type, headers) {
  const site = siteOf(target.hostname);
  const fetchSite = String(header(headers, 'sec-fetch-site') || '').toLowerCase();
  const referer = header(headers, 'referer');
  const origin = header(headers, 'origin');
  const sourceHost = hostOf(referer || '') || (origin && origin !== 'null' ? hostOf(origin) : '');
  let thirdParty;
  if (type === 'main_frame') thirdParty = false;
  else if (fetchSite === 'cross-site') thirdParty = true;
  else if (fetchSite === 'same-site' || fetchSite === 'same-origin') thirdParty = false;
  else if (sourceHost) thirdParty = siteOf(sourceHost) !== site;
  else thirdParty = false;
  return { target, type, site, thirdParty, refererHost: hostOf(referer || '') };
}

// Removes the named parameters from a query, keeping every other byte of it.
function stripParameters(search, names) {
  if (!search || search === '?' || !names.size) return null;
  const parts = search.slice(1).split('&');
  const kept = parts.filter((p) => {
    const raw = p.split('=')[0];
    let name = raw;
    try {
      name = decodeURIComponent(raw.replace(/\+/g, ' '));
    } catch {
      // Kept as written.
    }
    return !names.has(name);
  });
  if (kept.length === parts.length) return null;
  return kept.length ? `?${kept.join('&')}` : '';
}

// Sets one query parameter to a value, replacing what the query had for it.
function setParameter(target, name, value) {
  const parts = target.search ? target.search.slice(1).split('&').filter(Boolean) : [];
  const kept = parts.filter((p) => p.split('=')[0] !== name);
  if (kept.length === parts.length - 1 && parts.includes(`${name}=${value}`)) return false;
  kept.push(`${name}=${value}`);
  target.search = `?${kept.join('&')}`;
  return true;
}

// Safe search by host: a query parameter for the search engines, a header
// for the video site (the values each service documents for this).
const SAFE_SEARCH = [
  { host: /^(www\.)?google\.[a-z]{2,3}(\.[a-z]{2})?$/, path: /^\/(search|images|webhp)?$/, param: ['safe', 'active'] },
  { host: /^(www\.|cn\.)?bing\.com$/, path: /^\/(search|images\/search|videos\/search|news\/search)?$/, param: ['adlt', 'strict'] },
  { host: /^(html\.|lite\.)?duckduckgo\.com$/, path: /^\/(html|lite)?\/?$/, param: ['kp', '1'] },
  { host: /^([a-z]+\.)?search\.yahoo\.com$/, path: /^\/search/, param: ['vm', 'r'] },
  { host: /^(www\.)?yandex\.[a-z]{2,3}$/, path: /^\/(search|images\/search)/, param: ['family', 'yes'] },
  { host: /^(www\.|m\.|music\.)?youtube\.com$|^youtubei?\.googleapis\.com$|^www\.youtube-nocookie\.com$/, header: ['YouTube-Restrict', 'Strict'] },
];

function withoutHeaders(raw, names) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) {
    if (!names.has(String(raw[i]).toLowerCase())) out.push(raw[i], raw[i + 1]);
  }
  return out;
}

function privateRequest(ctx, rawHeaders, options) {
  const stealth = options.stealth || {};
  let target = ctx.target;
  let headers = rawHeaders;
  let navigateTo = null;
  const drop = new Set();
  const add = [];

  if (stealth.stripTrackingParameters && Array.isArray(options.trackingParameters)) {
    const stripped = stripParameters(target.search, options.trackingParameterSet || new Set(options.trackingParameters));
    if (stripped !== null) {
      target = new URL(target.href);
      target.search = stripped;
      // A page load is sent to the clean address, so the address bar (and
      // any link copied from it) no longer carries the identifiers.
      if (ctx.type === 'main_frame') navigateTo = target;
    }
  }
  if (stealth.sendGlobalPrivacyControl) {
    drop.add('sec-gpc').add('dnt');
    add.push('Sec-GPC', '1', 'DNT', '1');
  }
  if (stealth.hideReferrer && ctx.refererHost && siteOf(ctx.refererHost) !== ctx.site) drop.add('referer');
  if (stealth.blockThirdPartyCookies && ctx.thirdParty) drop.add('cookie');
  if (stealth.removeClientData) drop.add('x-client-data');
  if (options.safeSearch) {
    const host = target.hostname.toLowerCase();
    for (const rule of SAFE_SEARCH) {
      if (!rule.host.test(host)) continue;
      if (rule.header) {
        drop.add(rule.header[0].toLowerCase());
        add.push(...rule.header);
      } else if (rule.path.test(target.pathname)) {
        const next = new URL(target.href);
        if (setParameter(next, ...rule.param)) target = next;
      }
      break;
    }
  }
  if (drop.size) headers = withoutHeaders(headers, drop);
  if (add.length) headers = [...headers, ...add];
  return { target, rawHeaders: headers, navigateTo };
}

// Caps a Set-Cookie line's lifetime to `maxSeconds`; session cookies and
// deletions are left alone.
function capCookie(line, maxSeconds, now) {
  const parts = String(line).split(';');
  let maxAge = null;
  let expires = null;
  for (const p of parts.slice(1)) {
    const eq = p.indexOf('=');
    const name = (eq < 0 ? p : p.slice(0, eq)).trim().toLowerCase();
    const value = eq < 0 ? '' : p.slice(eq + 1).trim();
    if (name === 'max-age' && /^-?\d+$/.test(value)) maxAge = Number(value);
    if (name === 'expires') expires = Date.parse(value);
  }
  let lifetime;
  if (maxAge !== null) lifetime = maxAge;
  else if (expires !== null && !Number.isNaN(expires)) lifetime = (expires - now) / 1000;
  else return line;
  if (lifetime <= 0 || lifetime <= maxSeconds) return line;
  const kept = parts.filter((p, i) => {
    if (i === 0) return true;
    const name = p.split('=')[0].trim().toLowerCase();
    return name !== 'max-age' && name !== 'expires';
  });
  return `${kept.join(';')}; Max-Age=${maxSeconds}`;
}

function privateResponse(ctx, rawHeaders, options, now = Date.now()) {
  const stealth = options.stealth || {};
  const minutes = Number.isSafeInteger(stealth.firstPartyCookieMinutes) ? stealth.firstPartyCookieMinutes : 0;
  const dropCookies = stealth.blockThirdPartyCookies && ctx.thirdParty;
  const cap = !ctx.thirdParty && minutes > 0;
  if (!dropCookies && !cap) return rawHeaders;
  const out = [];
  for (let i = 0; i < rawHeaders.length; i += 2) {
    if (String(rawHeaders[i]).toLowerCase() !== 'set-cookie') {
      out.push(rawHeaders[i], rawHeaders[i + 1]);
    } else if (!dropCookies) {
      out.push(rawHeaders[i], capCookie(rawHeaders[i + 1], minutes * 60, now));
    }
  }
  return out;
}

module.exports = { requestContext, privateRequest, privateResponse, stripParameters, capCookie, siteOf, SAFE_SEARCH };
