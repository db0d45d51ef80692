'use strict';
// Items that are neither files nor folders must never hold up the host: the local events run
// on its script thread.
const test = require('node:test');
const assert = require('node:assert');
const { Account, startNotifier, runEngine } = require('./helpers');

test('newVersion of a file replaced by a FIFO returns at once', async () => {
  const account = new Account();
  const local = account.addFolder(1, 'One', { 'a.txt': 'a' });
  const { server, port } = await startNotifier();
  try {
    const r = await runEngine(account, port, `
      await sleep(1000);
      const f = path.join(${JSON.stringify(local)}, 'a.txt');
      fs.unlinkSync(f);
      require('child_process').execFileSync('mkfifo', [f]);
      v.newVersion(f);
      console.log('RETURNED');`, { timeout: 20000 });
    assert.strictEqual(r.signal, null, 'the host hung');
    assert.strictEqual(r.status, 0, r.stderr);
    assert.ok(r.stdout.includes('RETURNED'));
  } finally {
    server.close();
  }
});
