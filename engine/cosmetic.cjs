'use strict';
// Element hiding as a page-insertion provider: the lists' site-specific
// rules, their generic rules (those that fit what the page names: classes,
// ids, link addresses, plus the generic ones that fit any page), the user's
// rules and picked rules, which all live in the one lists engine. Where that
// engine holds scriptlet resources, the page's scriptlets come along.

// `current()` gives the lists engine in use (a @ghostery/adblocker
// FiltersEngine) and its module, or null while no lists are loaded.
function elementHiding(current) {
  return {
    name: 'elementHiding',
    forPage(page) {
      const now = current();
      if (!now || !now.matcher) return null;
      const { matcher, api } = now;
      const url = page.url.href;
      const { hostname, domain } = api.Request.fromRawDetails({ url });
      const withScriptlets = scriptletsAvailable(matcher);
      const dom = page.dom || { classes: [], ids: [], hrefs: [] };
      const found = matcher.getCosmeticsFilters({
        url,
        hostname,
        domain: domain || hostname,
        classes: dom.classes,
        ids: dom.ids,
        hrefs: dom.hrefs,
        getBaseRules: true,
        getRulesFromDOM: true,
        getRulesFromHostname: true,
        getInjectionRules: withScriptlets,
        getExtendedRules: false,
      });
      return {
        styles: found.styles ? [oneRulePerSelector(found.styles)] : [],
        scripts: withScriptlets ? found.scripts.filter((s) => typeof s === 'string') : [],
      };
    },
    // Generic rules for what only the later part of a long page names.
    forRest(page, dom) {
      const now = current();
      if (!now || !now.matcher) return null;
      const url = page.url.href;
      const { hostname, domain } = now.api.Request.fromRawDetails({ url });
      const found = now.matcher.getCosmeticsFilters({
        url,
        hostname,
        domain: domain || hostname,
        classes: dom.classes,
        ids: dom.ids,
        hrefs: dom.hrefs,
        getBaseRules: false,
        getRulesFromDOM: true,
        getRulesFromHostname: false,
        getInjectionRules: false,
        getExtendedRules: false,
      });
      return { styles: found.styles ? [oneRulePerSelector(found.styles)] : [] };
    },
  };
}

// The library writes the selectors that share a style as one rule
// ("a,\nb,\nc { style }"), and a browser drops a whole rule for one
// selector it cannot parse, so one rule per selector: a bad selector costs
// only itself. A selector is one list line's, so never holds a line break.
// One that would not end where it should (an open bracket or string, a
// brace, a comment) would swallow the rules after it: it is left out.
function oneRulePerSelector(css) {
  const rules = [];
  let selectors = [];
  for (const line of css.split('\n')) {
    if (!line.trim()) continue;
    if (line.endsWith(',')) {
      selectors.push(line.slice(0, -1));
      continue;
    }
    const split = declarationStart(line);
    if (split < 0) {
      selectors = [];
      continue;
    }
    selectors.push(line.slice(0, split).trimEnd());
    const declaration = line.slice(split);
    for (const selector of selectors) {
      if (selector && closesItself(selector)) rules.push(`${selector} ${declaration}`);
    }
    selectors = [];
  }
  return rules.join('\n');
}

// Where "{ style }" begins in a rule's last line: the first brace outside
// strings, brackets and parentheses, else the last " { " (its selector is
// then one that does not close itself); -1 when it has none.
function declarationStart(line) {
  const end = scanSelector(line);
  if (end >= 0 && line[end] === '{') return end;
  return line.lastIndexOf(' { ') >= 0 ? line.lastIndexOf(' { ') + 1 : -1;
}

function closesItself(selector) {
  return scanSelector(selector) === selector.length;
}

// Reads a selector as CSS does: escapes, strings, brackets and parentheses.
// Returns the index of a brace or semicolon outside them (where a rule's
// selector ends), the length when the text ends balanced, or -1 when it
// ends inside something open or holds a comment.
function scanSelector(text) {
  const open = [];
  let quote = null;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '\\') {
      i += 1;
      if (i >= text.length) return -1;
      continue;
    }
    if (quote) {
      if (ch === quote) quote = null;
      continue;
    }
    if (ch === '"' || ch === "'") quote = ch;
    else if (ch === '(' || ch === '[') open.push(ch === '(' ? ')' : ']');
    else if (ch === ')' || ch === ']') {
      if (open.pop() !== ch) return -1;
    } else if (ch === '/' && text[i + 1] === '*') return -1;
    else if (open.length === 0 && (ch === '{' || ch === '}' || ch === ';')) return i;
  }
  return quote || open.length ? -1 : text.length;
}

// Scriptlet rules can only run when the engine has the scriptlets' code.
function scriptletsAvailable(matcher) {
  return !!(matcher && matcher.resources && Array.isArray(matcher.resources.scriptlets) &&
    matcher.resources.scriptlets.length > 0);
}

module.exports = { elementHiding, scriptletsAvailable, oneRulePerSelector };
