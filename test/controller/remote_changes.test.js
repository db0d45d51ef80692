'use strict';
// Changes made on the server (the service double, as another client would) reach the local
// side through the engine's rounds: new folders are created, a rename is carried out, a
// removed folder goes into the engine's trash with its content, a name that is no plain
// name is never used, and a restored folder comes back from the trash; a file made on both
// sides becomes one item, a lock makes it read-only and the unlock writable, and a removed
// file with a local change goes into the trash with it.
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

// One sync folder "Docs" on the double, served to an engine in a child process until the
// returned stop() is called. made(tree, docs, user) adds what the server holds before the
// start, prepare(local) what the local folder holds.
async function engineOnDouble(t, made, prepare = () => {}) {
  const address = quietLoopback();
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const user = d.accounts[0];
  const tree = d.tree;
  const top = tree.user(user.userId).rootId;
  const docs = tree.mkdir(top, 'Docs', user.userId);
  const madeOnServer = made(tree, docs, user);
  tree.interval = 1;  // rounds a second apart

  const acc = new Account();
  acc.store.setUserId(user.userId);
  acc.store.setSetting('syncTimeInterval', '0');
  const local = path.join(acc.base, 'Docs');
  fs.mkdirSync(local);
  prepare(local);
  acc.store.addFolder({ id: 7, account: user.userId, enterpriseId: 0, fileId: String(docs.id),
    name: 'Docs', localPath: local, status: 0, createTime: 5,
    fileInfo: JSON.stringify(tree.serverForm(tree.get(docs.id), user.userId)) });
  const done = path.join(acc.base, 'done');
  const run = runEngine(acc, notifier.port, `
    while (!fs.existsSync(${JSON.stringify(done)})) await sleep(100);
  `, { accountId: user.userId, sessionId: user.sid, sessionHost: address, fileHost: address,
    env: { VOREL_CA_FILE: d.caFile }, timeout: 90000 });
  t.after(() => fs.writeFileSync(done, ''));
  const stop = async () => {
    fs.writeFileSync(done, '');
    const r = await run;
    if (!r.noController) assert.strictEqual(r.status, 0, r.stderr + r.stdout.slice(-3000));
  };
  return { tree, user, docs, acc, local, trash: path.join(acc.data, 'trash', '7'), made: madeOnServer,
    stop };
}

test('server-side folder changes reach the local folder and the trash', async (t) => {
  const e = await engineOnDouble(t, (tree, docs, user) => {
    const x = tree.mkdir(docs.id, 'x', user.userId);
    tree.mkdir(x.id, 'inner', user.userId);
    return { x };
  });
  const { tree, user, docs, acc, local, trash } = e;
  const { x } = e.made;
  try {
    await until(() => fs.existsSync(path.join(local, 'x', 'inner')),
      { what: 'the server folders locally' });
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
    await until(
      () => fs.existsSync(path.join(trash, String(x.id))) && !fs.existsSync(path.join(local, 'y')),
      { what: 'the removed folder in the trash' });
    assert.strictEqual(fs.readFileSync(path.join(trash, String(x.id), 'inner', 'notes.txt'), 'utf8'),
      'never sent');

    tree.restore(x.id);
    await until(() => fs.existsSync(path.join(local, 'y', 'inner', 'notes.txt')),
      { what: 'the restored folder back from the trash' });
    const rows = acc.rows(7);
    assert.strictEqual(rows['./Docs/y'].fileId, Number(x.id));
    assert.strictEqual(rows['./Docs/y'].l_status, 0);
    assert.ok(!rows['./Docs/..'] && !rows['./Docs/a\\b'], JSON.stringify(Object.keys(rows)));
  } finally {
    await e.stop();
  }
});

test('a file made on both sides becomes one item, follows its lock and goes into the trash',
  async (t) => {
    const e = await engineOnDouble(t, (tree, docs, user) => ({
      file: tree.addFile(docs.id, 'fox.txt', tree.blobs.putBuffer(Buffer.from('server fox')),
        user.userId),
    }), (local) => fs.writeFileSync(path.join(local, 'fox.txt'), 'local fox'));
    const { tree, acc, local, trash } = e;
    const { file } = e.made;
    const fox = path.join(local, 'fox.txt');
    const writable = () => (fs.statSync(fox).mode & 0o200) !== 0;
    const row = () => (acc.rows(7) || {})['./Docs/fox.txt'];
    try {
      await until(() => row() && String(row().fileId) === String(file.id),
        { what: 'the local row taking the server id' });
      assert.strictEqual(row().l_status, 0);
      assert.strictEqual(fs.readFileSync(fox, 'utf8'), 'local fox');
      assert.ok(writable());

      tree.lock(file.id, e.user.userId);  // by the user, which makes it read-only here too
      await until(() => !writable(), { what: 'the locked file read-only' });
      assert.strictEqual(String(row().lockUser), String(e.user.userId));
      tree.unlock(file.id);
      await until(() => writable(), { what: 'the unlocked file writable' });

      fs.writeFileSync(fox, 'local fox, changed here');
      tree.remove(file.id);
      await until(() => fs.existsSync(path.join(trash, String(file.id))) && !fs.existsSync(fox),
        { what: 'the removed file in the trash' });
      assert.strictEqual(fs.readFileSync(path.join(trash, String(file.id)), 'utf8'),
        'local fox, changed here');
      assert.strictEqual(row(), undefined);
    } finally {
      await e.stop();
    }
  });
