'use strict';
// The heartbeat watchdog in a real Node host: a host that stops calling touch ends with exit
// code 2000 (a POSIX parent sees 208) about 20 s after the start-up; one that keeps calling
// it lives on.
const test = require('node:test');
const assert = require('node:assert');
const { Account, startNotifier, runEngine } = require('./helpers');

let notifier;
test.before(async () => { notifier = await startNotifier(); });
test.after(() => notifier.server.close());

// Takes 43 s of real time: the watchdog looks at the heartbeat every 20 s, and the host that
// calls touch must outlive two of its looks (at 20 s and 40 s) to show that it is spared. The silent host's 60 s is only a
// bound: the watchdog ends it before.
test('watchdog ends a host that never calls touch, and spares one that does', async () => {
  const silent = runEngine(new Account(), notifier.port, 'await sleep(60000);', { touch: false, timeout: 90000 });
  const alive = runEngine(new Account(), notifier.port, 'await sleep(43000);', { timeout: 90000 });
  const [s, a] = await Promise.all([silent, alive]);
  assert.strictEqual(s.status, 208, s.stderr);
  assert.ok(s.ms >= 19000 && s.ms < 30000, `ended after ${s.ms} ms`);
  assert.match(s.stdout, /_internalBEAT HAS NOT BEEN UPDATED FOR A LONG TIME/);
  assert.strictEqual(a.status, 0, a.stderr);
});
