'use strict';
// addASync for a local folder that the server does not have yet: the folder is created on the
// server (the service double), its engine starts and the script side gets the "syncUpReady"
// alert; without the creation right the error name goes out instead; without a session the
// host ends with exit code 8 once the creation fails.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startDouble } = require('../../double');
const { Account, startNotifier, runEngine, quietLoopback, folderInfo } = require('./helpers');
const { until } = require('../helpers/wait');

let notifier;
test.before(async () => { notifier = await startNotifier(); });
test.after(() => notifier.server.close());

test('a local folder is created on the server, started and announced', async (t) => {
  const address = quietLoopback();
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const user = d.accounts[0];
  const rootId = d.tree.user(user.userId).rootId;
  const info = JSON.stringify(d.tree.serverForm(d.tree.get(rootId), user.userId));
  const acc = new Account();
  acc.store.setUserId(user.userId);
  acc.store.addFolder({ id: 7, account: user.userId, enterpriseId: 0, fileId: '0', name: 'Docs',
    localPath: '', fileInfo: '', status: 0, createTime: 5 });
  const local = path.join(acc.base, 'Docs');
  fs.mkdirSync(local);
  fs.writeFileSync(path.join(local, 'a.txt'), 'a');
  const syncUpReady = () => notifier.seen.alert.find((a) => a.action === 'syncUpReady');
  const r = await runEngine(acc, notifier.port, `
    await step('authenticated');
    v.addASync(7, true, ${JSON.stringify(info)}, ${JSON.stringify(local)}, '', 5);
    await step('announced');
  `, { accountId: user.userId, sessionId: user.sid, sessionHost: address, fileHost: address,
    env: { VOREL_CA_FILE: d.caFile },
    steps: {
      authenticated: () => until(() => d.pomelo.list().some((c) => String(c.userId) === String(user.userId)),
        { what: 'the session to be authenticated' }),
      announced: () => until(() => syncUpReady() && acc.store.getFolder(7).fileId !== '0'
        && fs.existsSync(path.join(local, 'folder.vsync')), { what: 'the alert, the folder row and the marker' }),
    } });
  assert.strictEqual(r.status, 0, r.stderr);
  const alert = syncUpReady();
  assert.ok(alert, JSON.stringify(notifier.seen.alert));
  const [newId, name] = alert.text.split('--');
  assert.strictEqual(name, 'Docs');
  assert.strictEqual(alert.taskId, -1);
  const created = d.tree.get(newId);
  assert.ok(created, `the double has no item ${newId}`);
  assert.strictEqual(created.name, 'Docs');
  assert.strictEqual(String(created.parentId), String(rootId));
  const row = acc.store.getFolder(7);
  assert.strictEqual(row.fileId, String(newId));
  assert.strictEqual(row.name, 'Docs');
  assert.ok(fs.existsSync(path.join(local, 'folder.vsync')), 'the first synchronisation marks the root');
});

test('without the folder-creation right the script side gets CANT_CREATE_FOLDER', async () => {
  const acc = new Account();
  const local = path.join(acc.base, 'Docs');
  fs.mkdirSync(local);
  const before = notifier.seen.errorReport.length;
  const r = await runEngine(acc, notifier.port, `
    v.addASync(8, true, ${JSON.stringify(folderInfo(300, 'Remote', 0x3))}, ${JSON.stringify(local)}, '', 5);
    await step('refused');
  `, { steps: { refused: () => until(() => notifier.seen.errorReport.length > before, { what: 'the error report' }) } });
  assert.strictEqual(r.status, 0, r.stderr);
  const names = notifier.seen.errorReport.slice(before).map((e) => e.err);
  assert.deepStrictEqual(names, ['CANT_CREATE_FOLDER']);
  assert.ok(!fs.existsSync(path.join(acc.data, 'data8.sqlite')), 'no engine');
});

// Takes 30 s: the creation request waits that long for a connection before it fails.
test('when the session never gets online the folder creation fails after 30 s and the host ends with 8', async () => {
  const acc = new Account();
  const local = path.join(acc.base, 'Docs');
  fs.mkdirSync(local);
  const r = await runEngine(acc, notifier.port, `
    v.addASync(9, true, ${JSON.stringify(folderInfo(300, 'Remote', 0x4))}, ${JSON.stringify(local)}, '', 5);
    await sleep(45000);  // only a bound: the host ends itself before
  `);
  assert.strictEqual(r.status, 8, r.stdout.slice(-2000));
  // The request waits for the connection up to its 30 s time-out, then fails.
  assert.ok(r.ms < 40000, `ended after ${r.ms} ms`);
});
