'use strict';
// Changes made on the server (the service double, as another client would) reach the local
// side through the engine's rounds: new folders are created, a rename is carried out, a
// removed folder goes into the engine's trash with its content, a name that is no plain
// name is never used, and a restored folder comes back from the trash, while local work in a
// removed folder stays and goes up again; a file made on both sides becomes one item, a lock
// makes it read-only and the unlock writable, and a removed file with a local change keeps
// the change, which goes up again as a new file.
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

// The present item of the server's folder parent under name.
const serverChild = (tree, parent, name) => parent && tree.childNamed(parent, name);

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

    tree.remove(x.id);
    await until(
      () => fs.existsSync(path.join(trash, String(x.id))) && !fs.existsSync(path.join(local, 'y')),
      { what: 'the removed folder in the trash' });
    assert.ok(fs.statSync(path.join(trash, String(x.id), 'inner')).isDirectory());

    tree.restore(x.id);
    await until(() => fs.existsSync(path.join(local, 'y', 'inner', 'folder.vsync')),
      { what: 'the restored folder back from the trash' });
    const rows = acc.rows(7);
    assert.strictEqual(rows['./Docs/y'].fileId, Number(x.id));
    assert.strictEqual(rows['./Docs/y'].l_status, 0);
    assert.ok(!rows['./Docs/..'] && !rows['./Docs/a\\b'], JSON.stringify(Object.keys(rows)));

    // A file made here and not sent yet (no watcher reports it: nothing sends it before the
    // removal comes) stays with the folders that lead to it; they go up again as new folders,
    // and the file is recorded as new in them, to go up too (this harness serves no uploads).
    fs.writeFileSync(path.join(local, 'y', 'inner', 'notes.txt'), 'never sent');
    const row = (p) => (acc.rows(7) || {})[p];
    tree.remove(x.id);
    await until(() => {
      const y = serverChild(tree, tree.get(docs.id), 'y');
      return y && y.id !== x.id && serverChild(tree, y, 'inner');
    }, { what: 'the folders up again as new folders' });
    await until(() => row('./Docs/y/inner/notes.txt'), { what: 'the file recorded as new' });
    assert.strictEqual(row('./Docs/y/inner/notes.txt').fileId, -1);
    assert.strictEqual(row('./Docs/y/inner/notes.txt').l_status, 3);
    assert.strictEqual(fs.readFileSync(path.join(local, 'y', 'inner', 'notes.txt'), 'utf8'),
      'never sent');
  } finally {
    await e.stop();
  }
});

test('a file made on both sides becomes one item, follows its lock and keeps a change the server removal would take',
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

      // A change not sent yet (no watcher reports it: nothing sends it before the removal
      // comes) stays, recorded as a new file to go up again: the server's item is gone.
      fs.writeFileSync(fox, 'local fox, changed here');
      fs.utimesSync(fox, new Date(), new Date(Date.now() + 5000));  // another time than its row's
      tree.remove(file.id);
      await until(() => row() && String(row().fileId) !== String(file.id),
        { what: 'the removal applied' });
      assert.strictEqual(fs.readFileSync(fox, 'utf8'), 'local fox, changed here');
      assert.ok(!fs.existsSync(path.join(trash, String(file.id))));
      assert.strictEqual(row().fileId, -1);
      assert.strictEqual(row().l_status, 3);
    } finally {
      await e.stop();
    }
  });
