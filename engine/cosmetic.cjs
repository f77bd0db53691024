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
        styles: found.styles ? [found.styles] : [],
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
      return { styles: found.styles ? [found.styles] : [] };
    },
  };
}

// Scriptlet rules can only run when the engine has the scriptlets' code.
function scriptletsAvailable(matcher) {
  return !!(matcher && matcher.resources && Array.isArray(matcher.resources.scriptlets) &&
    matcher.resources.scriptlets.length > 0);
}

module.exports = { elementHiding, scriptletsAvailable };
