'use strict';
// Sync-folder ids are the low 32 bits of the number the script side passes.
const test = require('node:test');
const assert = require('node:assert');
const { Account, startNotifier, runEngine } = require('../controller/helpers');

test('removeASync(4294967297) stops sync folder 1; 4294967298 stops nothing', async () => {
  const account = new Account();
  account.addFolder(1, 'One', { 'a.txt': 'a' });
  const { server, port } = await startNotifier();
  try {
    // initialize returns with the engines of the stored folders registered: nothing to wait for.
    const r = await runEngine(account, port, `
      v.removeASync(4294967298);
      console.log('MARK-2');
      v.removeASync(4294967297);
      console.log('MARK-1');`);
    assert.strictEqual(r.status, 0, r.stderr);
    const [beforeTwo, afterTwo] = r.stdout.split('MARK-2');
    assert.ok(!beforeTwo.includes('------begin to delete StorageHandler'));
    const [betweenMarks] = afterTwo.split('MARK-1');
    assert.strictEqual(betweenMarks.split('------begin to delete StorageHandler').length - 1, 1);
    assert.ok(betweenMarks.includes('everything finalized...'));
  } finally {
    server.close();
  }
});
