'use strict';
// Items that are neither files nor folders must never hold up the host: the local events run
// on its script thread.
const test = require('node:test');
const assert = require('node:assert');
const { Account, startNotifier, runEngine, scanEnded } = require('./helpers');
const { until } = require('../helpers/wait');

test('newVersion of a file replaced by a FIFO returns at once', async () => {
  const account = new Account();
  const local = account.addFolder(1, 'One', { 'a.txt': 'a' });
  const notifier = await startNotifier();
  const { server, port } = notifier;
  try {
    const r = await runEngine(account, port, `
      await step('scanned');
      const f = path.join(${JSON.stringify(local)}, 'a.txt');
      fs.unlinkSync(f);
      require('child_process').execFileSync('mkfifo', [f]);
      v.newVersion(f);
      console.log('RETURNED');`, {
      timeout: 20000,
      steps: { scanned: () => until(() => scanEnded(notifier, 1), { what: 'the start-up scan' }) },
    });
    assert.strictEqual(r.signal, null, 'the host hung');
    assert.strictEqual(r.status, 0, r.stderr);
    assert.ok(r.stdout.includes('RETURNED'));
  } finally {
    server.close();
  }
});
