'use strict';
// The round for real: the script side (module, watcher) on one sync folder against the service
// double. Local changes reach the server through the task execution (folder creation, uploads,
// renames, moves, deletions), server changes reach the folder (downloads, renames), and the
// rows end synchronised.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const { startSyncHost, md5 } = require('../helpers/sync_host');
const { until } = require('../helpers/wait');

const wait = (what, condition, timeout = 45000) => until(condition, { what, timeout, interval: 100 });

function rows(h) {
  const file = path.join(h.data, 'data1.sqlite');
  if (!fs.existsSync(file)) return {};
  const db = new Database(file, { readonly: true, timeout: 5000 });
  try {
    const out = {};
    for (const r of db.prepare('select * from vorel_files').all()) out[r.path] = r;
    return out;
  } finally {
    db.close();
  }
}

// Every row synchronised (state 0), and one of the given stored path among them.
function settled(h, stored) {
  const all = Object.values(rows(h));
  return all.length > 0 && all.every((r) => r.l_status === 0) && (!stored || rows(h)[stored]);
}

test('local changes reach the server through the task execution', async (t) => {
  const h = await startSyncHost({ localFiles: { 'before.txt': 'there before the start\n' } });
  t.after(() => h.close());
  const failed = () => `${h.display}\n${h.log().slice(-4000)}`;
  try {
    await wait('the file of the first scan on the server', () => h.serverMd5('before.txt') === md5('there before the start\n'));

    // A new folder with a file in it: the folder is created first, the file's task takes the
    // folder's new id and uploads into it.
    fs.mkdirSync(path.join(h.local, 'New Folder'));
    fs.writeFileSync(path.join(h.local, 'New Folder', 'inside 1%_"q".txt'), 'inside\n');
    fs.writeFileSync(path.join(h.local, 'dropped.txt'), 'dropped while running\n');
    await wait('the new folder and its file on the server', () => h.serverMd5('New Folder/inside 1%_"q".txt') === md5('inside\n')
      && h.serverMd5('dropped.txt') === md5('dropped while running\n'));
    assert.match(h.log(), /parentId has been changed, fix it/);
    const folderId = h.serverChild('New Folder').id;
    assert.strictEqual(h.serverChild('New Folder/inside 1%_"q".txt').parentId, folderId);
    await wait('the rows synchronised', () => settled(h, './Sync/New Folder/inside 1%_"q".txt'));
    assert.strictEqual(rows(h)['./Sync/New Folder'].fileId, Number(folderId));

    // A new version, a rename, a move and a deletion.
    const dropped = h.serverChild('dropped.txt');
    const before = h.serverChild('before.txt');
    fs.writeFileSync(path.join(h.local, 'before.txt'), 'changed locally\n');
    fs.renameSync(path.join(h.local, 'dropped.txt'), path.join(h.local, 'renamed.txt'));
    await wait('the new version and the rename on the server', () => h.serverMd5('before.txt') === md5('changed locally\n')
      && h.serverChild('renamed.txt') && !h.serverChild('dropped.txt'));
    assert.strictEqual(h.serverChild('renamed.txt').id, dropped.id, 'a rename keeps the server item');
    assert.strictEqual(h.serverChild('before.txt').id, before.id, 'a new version keeps the server item');
    assert.strictEqual(h.serverChild('before.txt').currentVersion, 2);

    fs.renameSync(path.join(h.local, 'renamed.txt'), path.join(h.local, 'New Folder', 'renamed.txt'));
    await wait('the move on the server', () => h.serverChild('New Folder/renamed.txt') && !h.serverChild('renamed.txt'));
    assert.strictEqual(h.serverChild('New Folder/renamed.txt').id, dropped.id, 'a move keeps the server item');

    fs.rmSync(path.join(h.local, 'New Folder'), { recursive: true });
    await wait('the deletion on the server', () => !h.serverChild('New Folder'));
    assert.strictEqual(h.tree.get(folderId).status, 1, 'a deletion removes into the server trash');
    await wait('the rows of the folder gone', () => !Object.keys(rows(h)).some((p) => p.startsWith('./Sync/New Folder'))
      && settled(h));
    assert.strictEqual(h.serverChild('before.txt').currentVersion, 2, 'nothing was uploaded twice');
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await h.stop();
  assert.strictEqual(r.code, 0, failed());
});

test('server changes reach the folder through the round', async (t) => {
  const h = await startSyncHost();
  t.after(() => h.close());
  const failed = () => `${h.display}\n${h.log().slice(-4000)}`;
  try {
    const sub = h.tree.mkdir(h.folderId, 'Sub', h.user.userId);
    const a = h.serverFile(h.folderId, 'from server.txt', '来自服务器\n');
    h.serverFile(sub.id, 'deep.txt', 'deep\n');
    await wait('the server files in the folder', () => h.localMd5('from server.txt') === md5('来自服务器\n')
      && h.localMd5('Sub/deep.txt') === md5('deep\n'));

    h.tree.newVersion(a.id, h.tree.blobs.putBuffer(Buffer.from('version 2\n')), h.user.userId);
    h.tree.rename(sub.id, 'Renamed');
    await wait('the new version and the rename in the folder', () => h.localMd5('from server.txt') === md5('version 2\n')
      && h.localMd5('Renamed/deep.txt') === md5('deep\n') && !fs.existsSync(path.join(h.local, 'Sub')));

    h.tree.remove(a.id);
    await wait('the removed file out of the folder', () => !fs.existsSync(path.join(h.local, 'from server.txt')));
    await wait('the rows synchronised', () => settled(h, './Sync/Renamed/deep.txt') && !rows(h)['./Sync/from server.txt']);
    // Nothing went back up: the server holds the versions it made and nothing else.
    assert.strictEqual(h.tree.get(a.id).currentVersion, 2);
    assert.deepStrictEqual([...h.tree.get(h.folderId).children].map((id) => h.tree.get(id))
      .filter((c) => c.status === 0).map((c) => c.name), ['Renamed']);
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await h.stop();
  assert.strictEqual(r.code, 0, failed());
});
