'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startEngine, request, TOKEN } = require('./support.cjs');
const { checkState, checkLog, checkRules, checkReport } = require('./shapes.cjs');

const ENDPOINTS = [
  ['GET', '/state'], ['PUT', '/config'], ['POST', '/update'], ['POST', '/stats/reset'],
  ['POST', '/picker/arm'], ['POST', '/picker/cancel'], ['POST', '/picker/take'],
  ['GET', '/log?after=0'], ['POST', '/log/clear'], ['GET', '/apps/history?days=7'],
];

test('requests without the right token are refused with 401 on every endpoint', async (t) => {
  const engine = await startEngine(t);
  const wrong = [{}, { 'x-ovelix-token': '' }, { 'x-ovelix-token': TOKEN.slice(1) },
    { 'x-ovelix-token': TOKEN.toLowerCase() }, { 'x-ovelix-token': TOKEN + 'X' }];
  for (const [method, path] of ENDPOINTS) {
    for (const headers of wrong) {
      const r = await request(engine.controlPort, method, path, method === 'PUT' ? '{"enabled":false}' : undefined, headers);
      assert.equal(r.status, 401, `${method} ${path} with ${JSON.stringify(headers)}`);
    }
  }
  // Nothing that was refused took effect.
  const state = await engine.json('GET', '/state');
  assert.equal(state.pickerArmed, false);
});

test('every endpoint answers 200 with the document the application decodes', async (t) => {
  const engine = await startEngine(t);
  const config = {
    enabled: true, httpsFiltering: false, httpsExclusions: ['bank.example'], lists: [],
    userRules: '||ads.example^', allowlist: [], stealth: { stripTrackingParameters: true },
    trackingParameters: ['utm_source'], autoUpdateHours: 24, blockUndecrypted: true, excludedApps: [],
    userscripts: [{ id: 'u1', url: 'https://127.0.0.1:1/u1.user.js', enabled: true }], safeSearch: false,
    futureMember: { kept: true },
  };
  // The application sends the document without a content type.
  const put = await engine.request('PUT', '/config', JSON.stringify(config));
  assert.equal(put.status, 200, put.body);
  assert.match(put.headers['content-type'], /^application\/json/);
  checkState(JSON.parse(put.body));

  for (const [method, path] of ENDPOINTS) {
    if (method === 'PUT') continue;
    const r = await engine.request(method, path);
    assert.equal(r.status, 200, `${method} ${path}: ${r.body}`);
    const doc = JSON.parse(r.body);
    if (path === '/picker/take') checkRules(doc);
    else if (path.startsWith('/log?')) checkLog(doc);
    else if (path.startsWith('/apps/history')) {
      checkReport(doc);
      assert.equal(doc.days.length, 7);
    } else checkState(doc);
  }
  // A userscript is reported once its download has ended (here: refused).
  const state = await engine.settled((s) => 'u1' in s.userscripts);
  assert.equal(state.pacUrl, `http://127.0.0.1:${engine.proxyPort}/proxy.pac`);
  assert.equal(state.ca.commonName, 'Ovelix Personal CA');
  assert.ok(state.filters.networkFilters >= 1, 'user rules are loaded');
  assert.deepEqual(Object.keys(state.userscripts), ['u1']);
  assert.match(state.userscripts.u1.error, /^the download failed/);
});

test('picker arm and cancel are reflected in the state; take empties the picked rules', async (t) => {
  const engine = await startEngine(t);
  assert.equal((await engine.json('POST', '/picker/arm')).pickerArmed, true);
  assert.equal((await engine.json('GET', '/state')).pickerArmed, true);
  assert.equal((await engine.json('POST', '/picker/cancel')).pickerArmed, false);
  assert.deepEqual(await engine.json('POST', '/picker/take'), { rules: [] });
});

test('a bad configuration is refused with a reason and changes nothing', async (t) => {
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, userRules: '||kept.example^', lists: [] });
  const cases = [
    ['not json', /not valid JSON/],
    ['[1,2]', /JSON object/],
    ['{"enabled":"yes"}', /"enabled"/],
    ['{"lists":[{"id":1,"url":"x"}]}', /"lists"/],
    ['{"autoUpdateHours":1.5}', /"autoUpdateHours"/],
    ['{"allowlist":["a",2]}', /"allowlist"/],
    ['{"stealth":{"hideReferrer":"false"}}', /"stealth.hideReferrer"/],
    ['{"stealth":{"firstPartyCookieMinutes":-5}}', /"stealth.firstPartyCookieMinutes"/],
  ];
  for (const [body, reason] of cases) {
    const r = await engine.request('PUT', '/config', body);
    assert.equal(r.status, 400, body);
    assert.match(JSON.parse(r.body).error, reason);
  }
  const state = await engine.settled();
  assert.equal(state.filters.networkFilters, 1);
});

test('unknown paths and wrong methods are answered without a state document', async (t) => {
  const engine = await startEngine(t);
  assert.equal((await engine.request('GET', '/nothing')).status, 404);
  assert.equal((await engine.request('GET', '/update')).status, 405);
  assert.equal((await engine.request('GET', '/log?after=abc')).status, 400);
});
