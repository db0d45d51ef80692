'use strict';
// Changes made on the server (the service double, as another client would) reach the local
// side through the engine's rounds: new folders are created, a rename is carried out, a
// removed folder goes into the engine's trash with its content, a name that is no plain
// name is never used, and a restored folder comes back from the trash.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startDouble } = require('../../double');
const { until } = require('../helpers/wait');
const { Account, startNotifier, runEngine, quietLoopback } = require('./helpers');

let notifier;
test.before(async () => { notifier = await startNotifier(); });
test.after(() => notifier.server.close());

test('server-side folder changes reach the local folder and the trash', async (t) => {
  const address = quietLoopback();
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const user = d.accounts[0];
  const tree = d.tree;
  const top = tree.user(user.userId).rootId;
  const docs = tree.mkdir(top, 'Docs', user.userId);
  const x = tree.mkdir(docs.id, 'x', user.userId);
  tree.mkdir(x.id, 'inner', user.userId);
  tree.interval = 1;  // rounds a second apart

  const acc = new Account();
  acc.store.setUserId(user.userId);
  acc.store.setSetting('syncTimeInterval', '0');
  const local = path.join(acc.base, 'Docs');
  fs.mkdirSync(local);
  acc.store.addFolder({ id: 7, account: user.userId, enterpriseId: 0, fileId: String(docs.id),
    name: 'Docs', localPath: local, status: 0, createTime: 5,
    fileInfo: JSON.stringify(tree.serverForm(tree.get(docs.id), user.userId)) });
  const done = path.join(acc.base, 'done');
  const run = runEngine(acc, notifier.port, `
    while (!fs.existsSync(${JSON.stringify(done)})) await sleep(100);
  `, { accountId: user.userId, sessionId: user.sid, sessionHost: address, fileHost: address,
    env: { VOREL_CA_FILE: d.caFile }, timeout: 90000 });
  t.after(() => fs.writeFileSync(done, ''));
  const trash = path.join(acc.data, 'trash', '7');
  try {
    await until(() => fs.existsSync(path.join(local, 'x', 'inner')),
      { what: 'the server folders to exist locally' });
    assert.ok(fs.existsSync(path.join(local, 'x', 'folder.vsync')));

    tree.rename(x.id, 'y');
    tree.mkdir(docs.id, '..', user.userId, { anyName: true });
    tree.mkdir(docs.id, 'a\\b', user.userId, { anyName: true });
    await until(() => fs.existsSync(path.join(local, 'y', 'inner')), { what: 'the rename' });
    assert.ok(!fs.existsSync(path.join(local, 'x')));
    assert.deepStrictEqual(fs.readdirSync(acc.base).sort(), ['Docs', 'data'].sort());
    assert.ok(!fs.existsSync(path.join(local, 'a\\b')));

    fs.writeFileSync(path.join(local, 'y', 'inner', 'notes.txt'), 'never sent');
    tree.remove(x.id);
    await until(() => fs.existsSync(path.join(trash, String(x.id))) && !fs.existsSync(path.join(local, 'y')),
      { what: 'the removed folder to be in the trash' });
    assert.strictEqual(fs.readFileSync(path.join(trash, String(x.id), 'inner', 'notes.txt'), 'utf8'),
      'never sent');

    tree.restore(x.id);
    await until(() => fs.existsSync(path.join(local, 'y', 'inner', 'notes.txt')),
      { what: 'the restored folder to be back from the trash' });
    const rows = acc.rows(7);
    assert.strictEqual(rows['./Docs/y'].fileId, Number(x.id));
    assert.strictEqual(rows['./Docs/y'].l_status, 0);
    assert.ok(!rows['./Docs/..'] && !rows['./Docs/a\\b'], JSON.stringify(Object.keys(rows)));
  } finally {
    fs.writeFileSync(done, '');
    const r = await run;
    if (!r.noController) assert.strictEqual(r.status, 0, r.stderr + r.stdout.slice(-3000));
  }
});
