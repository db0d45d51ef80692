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

// A save in two steps (the file emptied, then written), as a program that truncates and then
// writes does; on a loaded machine the engine may see, record and upload the empty file before
// the content is written. The content's save then falls into the second the row recorded for
// the empty file (set here, since it depends on timing): the whole-second time must not hide it.
test('a save in two steps within one second reaches the server whole', async (t) => {
  const h = await startSyncHost({ localFiles: { 'doc.txt': 'the first content\n' } });
  t.after(() => h.close());
  const failed = () => `${h.display}\n${h.log().slice(-4000)}`;
  const file = path.join(h.local, 'doc.txt');
  try {
    await wait('the file on the server', () => h.serverMd5('doc.txt') === md5('the first content\n') && settled(h));
    fs.writeFileSync(file, '');
    await wait('the emptied file on the server', () => h.serverMd5('doc.txt') === md5('') && settled(h));
    const emptied = fs.statSync(file).mtimeMs;
    fs.writeFileSync(file, 'written after it was emptied\n');
    const inSecond = (Math.floor(emptied / 1000) * 1000 + 999) / 1000;
    fs.utimesSync(file, inSecond, inSecond);
    await wait('the content on the server', () => h.serverMd5('doc.txt') === md5('written after it was emptied\n'));
    assert.strictEqual(h.serverChild('doc.txt').currentVersion, 3);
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

// The server's result codes that the task execution acts on besides 0, answered by the double
// once each: a refused folder creation is asked again by a later round, a rename answered 314
// and a move answered 335 count as done, a deletion answered 101 (gone already) drops the row.
// Each answer other than 0 holds the task thread for its whole wait, so the cases run one
// after the other on one host.
test('the result codes of the task execution through the server', async (t) => {
  const h = await startSyncHost({ localFiles: { 'a.txt': 'a\n', 'm.txt': 'm\n', 'd.txt': 'd\n', 'Into/x.txt': 'x\n' } });
  t.after(() => h.close());
  const failed = () => `${h.display}\n${h.log().slice(-4000)}`;
  const answered = (route, code) => h.d.log.entries.some((e) => e.what === route && e.fault === 'code'
    && e.result && e.result.resultCode === code);
  const requests = (route) => h.d.log.entries.filter((e) => e.what === route).length;
  try {
    await wait('the first synchronisation', () => h.serverChild('Into/x.txt') && h.serverChild('d.txt')
      && settled(h, './Sync/Into/x.txt'));

    const creations = requests('zodOzuzu.fileHandler.createDir');
    h.d.faults.set('zodOzuzu.fileHandler.createDir', { code: 330, times: 1 });
    fs.mkdirSync(path.join(h.local, 'Refused'));
    fs.writeFileSync(path.join(h.local, 'Refused', 'in.txt'), 'in\n');
    await wait('the refused creation, then the folder made by a later round with its file',
      () => answered('zodOzuzu.fileHandler.createDir', 330) && h.serverMd5('Refused/in.txt') === md5('in\n'), 60000);
    assert.strictEqual(requests('zodOzuzu.fileHandler.createDir'), creations + 2);
    assert.strictEqual([...h.tree.get(h.folderId).children].filter((id) => h.tree.get(id).name === 'Refused').length, 1);

    const cases = [
      { route: 'zodOzuzu.fileHandler.rename', code: 314, change: () => fs.renameSync(path.join(h.local, 'a.txt'), path.join(h.local, 'b.txt')), stored: './Sync/b.txt' },
      { route: 'zodOzuzu.fileHandler.move', code: 335, change: () => fs.renameSync(path.join(h.local, 'm.txt'), path.join(h.local, 'Into', 'm.txt')), stored: './Sync/Into/m.txt' },
      { route: 'zodOzuzu.fileHandler.deleteByIds', code: 101, change: () => fs.rmSync(path.join(h.local, 'd.txt')), stored: null },
    ];
    for (const c of cases) {
      const sent = requests(c.route);
      h.d.faults.set(c.route, { code: c.code, times: 1 });
      c.change();
      await wait(`${c.route} answered ${c.code}`, () => answered(c.route, c.code));
      await wait(`the row after ${c.code}`, () => settled(h, c.stored) && (c.stored || !rows(h)['./Sync/d.txt']));
      assert.strictEqual(requests(c.route), sent + 1, `${c.route}: the answer ${c.code} ends the work, nothing is asked again`);
    }

    // A rename answered 101 (gone on the server) becomes a local removal; the file is still
    // there under its new name and goes up again as a new file.
    const old = h.serverChild('b.txt') || h.serverChild('a.txt');
    h.d.faults.set('zodOzuzu.fileHandler.rename', { code: 101, times: 1 });
    fs.renameSync(path.join(h.local, 'b.txt'), path.join(h.local, 'c.txt'));
    await wait('the file under its new name on the server as a new item', () => answered('zodOzuzu.fileHandler.rename', 101)
      && h.serverMd5('c.txt') === md5('a\n'), 60000);
    await wait('the rows after the new upload', () => settled(h, './Sync/c.txt'));
    assert.notStrictEqual(h.serverChild('c.txt').id, old.id);
    assert.strictEqual(h.tree.get(old.id).status, 1, 'the item the server answered for is deleted');
    assert.strictEqual(h.localMd5('c.txt'), md5('a\n'));
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await h.stop();
  assert.strictEqual(r.code, 0, failed());
});

// Ctrl-C while an upload hangs half-way (the server stopped reading): the script side and its
// engine end at once and cleanly, and the next start sends the file whole.
test('Ctrl-C in the middle of a transfer stops cleanly and the next start finishes it', async (t) => {
  const h = await startSyncHost();
  t.after(() => h.close());
  const failed = () => `${h.display}\n${h.log().slice(-4000)}`;
  const content = Buffer.alloc(3 * 1024 * 1024, 'v');
  try {
    await wait('the first round', () => /已同步/.test(h.display));
    h.d.faults.set('upload', { stallAfterBytes: 64 * 1024 });
    fs.writeFileSync(path.join(h.local, 'big.bin'), content);
    await wait('the content post under way', () => /POST \/file\/upload\.do/.test(h.log()) && /正在同步/.test(h.display));
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const started = Date.now();
  const r = await h.stop();
  assert.deepStrictEqual(r, { code: 0, signal: null }, failed());
  assert.ok(Date.now() - started < 15000, `the stop took ${Date.now() - started} ms`);
  assert.strictEqual(h.serverChild('big.bin'), null, 'the hung upload made no file');

  h.d.faults.clear();
  h.start();
  await wait('the file whole on the server after the restart', () => h.serverMd5('big.bin') === md5(content));
  await wait('the rows synchronised', () => settled(h, './Sync/big.bin'));
  assert.strictEqual(h.serverChild('big.bin').currentVersion, 1);
  const r2 = await h.stop();
  assert.strictEqual(r2.code, 0, failed());
});
