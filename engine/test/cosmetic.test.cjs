'use strict';
// The element-hiding provider over a lists engine built from rule text.
const test = require('node:test');
const assert = require('node:assert/strict');
const A = require('@ghostery/adblocker');
const { elementHiding, scriptletsAvailable } = require('../cosmetic.cjs');

function listsEngine(text) {
  const config = new A.Config({ debug: true, loadCosmeticFilters: true });
  const parsed = A.parseFilters(text, config);
  return new A.FiltersEngine({ networkFilters: parsed.networkFilters, cosmeticFilters: parsed.cosmeticFilters, config });
}

test('element hiding gives site rules, generic rules the page can use, and honours exceptions', () => {
  const matcher = listsEngine([
    'example.com##.site-ad', '##.generic-ad', '###top-ad', '##.never-on-page',
    'shop.example.org#@#.generic-ad', '@@||quiet.example^$elemhide', '@@||plain.example^$generichide',
    'plain.example##.only-here',
  ].join('\n'));
  const provider = elementHiding(() => ({ matcher, api: A }));
  const dom = { classes: ['generic-ad', 'x'], ids: ['top-ad'], hrefs: [] };
  const css = (host) => {
    const got = provider.forPage({ url: new URL(`https://${host}/a`), hostname: host, type: 'main_frame', dom });
    return got.styles.join('\n');
  };
  const cases = [
    ['www.example.com', ['.site-ad', '.generic-ad', '#top-ad'], ['.never-on-page']],
    ['shop.example.org', ['#top-ad'], ['.generic-ad', '.site-ad']],
    ['quiet.example', [], ['.generic-ad', '#top-ad']],
    ['plain.example', ['.only-here'], ['.generic-ad', '#top-ad']],
  ];
  for (const [host, present, absent] of cases) {
    const text = css(host);
    for (const s of present) assert.ok(text.includes(s), `${host} lacks ${s}: ${text}`);
    for (const s of absent) assert.ok(!text.includes(s), `${host} has ${s}: ${text}`);
  }
  // The later part of a page: generic rules only, for what it names.
  const later = (host, classes) => (provider.forRest({ url: new URL(`https://${host}/`) }, { classes, ids: [], hrefs: [] }).styles.join('\n'));
  assert.match(later('www.example.com', ['generic-ad', 'site-ad']), /^\.generic-ad \{/);
  assert.equal(later('quiet.example', ['generic-ad']), '');
  assert.equal(later('shop.example.org', ['generic-ad']), '');
  // Without scriptlet resources no scriptlet runs, and the state says so.
  assert.equal(scriptletsAvailable(matcher), false);
  assert.equal(elementHiding(() => null).forPage({ url: new URL('https://a.example/') }), null);
});
