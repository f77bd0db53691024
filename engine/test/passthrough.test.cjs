'use strict';
// The pass-through list on a virtual clock: per application, three silent
// closes in a row with no request between, a refusing alert at once, and
// entries that expire and survive a reload.
const test = require('node:test');
const assert = require('node:assert/strict');
const { PassthroughList, refusingAlert, PASSTHROUGH_MS } = require('../passthrough.cjs');

test('three silent closes in a row pass one application through; a request between starts the count again', () => {
  let now = 0;
  const changes = [];
  const list = new PassthroughList({ now: () => now, onChange: (e) => changes.push(e) });
  const steps = [
    // [event, app, host passed through for /usr/bin/a afterwards]
    ['silent', 'a', false],
    ['silent', 'a', false],
    ['asked', 'a', false],
    ['silent', 'a', false],
    ['silent', 'b', false],
    ['silent', 'a', false],
    ['asked', 'b', false],
    ['silent', 'a', true],
  ];
  for (const [i, [event, app, passed]] of steps.entries()) {
    now += 1000;
    if (event === 'silent') list.silentClose('site.test', `/usr/bin/${app}`);
    else list.asked('site.test', `/usr/bin/${app}`);
    assert.equal(list.applies('site.test', '/usr/bin/a'), passed, `step ${i}`);
  }
  assert.equal(list.applies('site.test', '/usr/bin/b'), false);
  assert.deepEqual(list.hosts(), ['site.test']);
  assert.deepEqual(changes.map((e) => [e.host, e.app, e.reason]), [['site.test', '/usr/bin/a', 'silent']]);

  // A refusing alert counts at once, for its own application only.
  list.refuse('site.test', '/usr/bin/c', 'unknown_ca');
  assert.equal(list.applies('site.test', '/usr/bin/c'), true);
  assert.equal(list.applies('other.test', '/usr/bin/c'), false);

  // Saved and read back (as across a restart), then gone after their time.
  const reloaded = new PassthroughList({ now: () => now });
  reloaded.load(JSON.parse(JSON.stringify(list.entries())));
  assert.equal(reloaded.applies('site.test', '/usr/bin/a'), true);
  assert.equal(reloaded.applies('site.test', '/usr/bin/c'), true);
  now += PASSTHROUGH_MS;
  assert.equal(reloaded.applies('site.test', '/usr/bin/c'), false);
  assert.deepEqual(reloaded.hosts(), []);
  assert.equal(reloaded.hasHost('site.test'), false);
});

test('only the alerts that reject a certificate are refusals', () => {
  const cases = [
    [42, 'bad_certificate'], [43, 'unsupported_certificate'], [46, 'certificate_unknown'],
    [48, 'unknown_ca'], [49, 'access_denied'], [40, null], [70, null], [80, null],
  ];
  for (const [n, name] of cases) {
    assert.equal(refusingAlert(new Error(`routines:ssl3_read_bytes:tlsv1 alert:whatever:SSL alert number ${n}`)), name, String(n));
  }
  assert.equal(refusingAlert(new Error('wrong version number')), null);
  assert.equal(refusingAlert(null), null);
});
