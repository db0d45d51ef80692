'use strict';
// The round for real: the script side (module, watcher) on one sync folder against the service
// double. Local changes reach the server through the task execution (folder creation, uploads,
// renames, moves, deletions), server changes reach the folder (downloads, renames), and the
// rows end synchronised.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { World, md5 } = require('../sync/host_world');
const { until } = require('../helpers/wait');

const wait = (what, condition, timeout = 45000) => until(condition, { what, timeout, interval: 100 });

// The script side as a user runs it on one folder "Sync", with the double's own heartbeat.
async function start(t, local = {}) {
  const w = await World.create({ cli: true, heartbeatSec: 10 });
  t.after(() => w.close());
  const f = await w.addFolder('Sync', { local });
  await w.startHost();
  return { w, f };
}

// Every row synchronised (state 0), and one of the given path among them.
function settled(f, stored) {
  const rows = f.rows();
  const all = Object.values(rows);
  return all.length > 0 && all.every((r) => r.l_status === 0) && (stored === undefined || stored === null || rows[stored]);
}

test('local changes reach the server through the task execution', async (t) => {
  const { w, f } = await start(t, { 'before.txt': 'there before the start\n' });
  const failed = () => `${w.display}\n${w.log().slice(-4000)}`;
  try {
    await wait('the file of the first scan on the server', () => f.serverMd5('before.txt') === md5('there before the start\n'));

    // A new folder with a file in it: the folder is created first, the file's task takes the
    // folder's new id and uploads into it.
    fs.mkdirSync(f.abs('New Folder'));
    fs.writeFileSync(f.abs('New Folder/inside 1%_"q".txt'), 'inside\n');
    fs.writeFileSync(f.abs('dropped.txt'), 'dropped while running\n');
    await wait('the new folder and its file on the server', () => f.serverMd5('New Folder/inside 1%_"q".txt') === md5('inside\n')
      && f.serverMd5('dropped.txt') === md5('dropped while running\n'));
    assert.match(w.log(), /parentId has been changed, fix it/);
    const folderId = f.serverItem('New Folder').id;
    assert.strictEqual(f.serverItem('New Folder/inside 1%_"q".txt').parentId, folderId);
    await wait('the rows synchronised', () => settled(f, 'New Folder/inside 1%_"q".txt'));
    assert.strictEqual(f.rows()['New Folder'].fileId, Number(folderId));

    // A new version, a rename, a move and a deletion.
    const dropped = f.serverItem('dropped.txt');
    const before = f.serverItem('before.txt');
    fs.writeFileSync(f.abs('before.txt'), 'changed locally\n');
    fs.renameSync(f.abs('dropped.txt'), f.abs('renamed.txt'));
    await wait('the new version and the rename on the server', () => f.serverMd5('before.txt') === md5('changed locally\n')
      && f.serverItem('renamed.txt') && !f.serverItem('dropped.txt'));
    assert.strictEqual(f.serverItem('renamed.txt').id, dropped.id, 'a rename keeps the server item');
    assert.strictEqual(f.serverItem('before.txt').id, before.id, 'a new version keeps the server item');
    assert.strictEqual(f.serverItem('before.txt').currentVersion, 2);

    fs.renameSync(f.abs('renamed.txt'), f.abs('New Folder/renamed.txt'));
    await wait('the move on the server', () => f.serverItem('New Folder/renamed.txt') && !f.serverItem('renamed.txt'));
    assert.strictEqual(f.serverItem('New Folder/renamed.txt').id, dropped.id, 'a move keeps the server item');

    fs.rmSync(f.abs('New Folder'), { recursive: true });
    await wait('the deletion on the server', () => !f.serverItem('New Folder'));
    assert.strictEqual(w.tree.get(folderId).status, 1, 'a deletion removes into the server trash');
    await wait('the rows of the folder gone', () => !Object.keys(f.rows()).some((p) => p.startsWith('New Folder'))
      && settled(f));
    assert.strictEqual(f.serverItem('before.txt').currentVersion, 2, 'nothing was uploaded twice');
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await w.stopHost();
  assert.strictEqual(r.code, 0, failed());
});

// A save in two steps (the file emptied, then written), as a program that truncates and then
// writes does; on a loaded machine the engine may see, record and upload the empty file before
// the content is written. The content's save then falls into the second the row recorded for
// the empty file (set here, since it depends on timing): the whole-second time must not hide it.
test('a save in two steps within one second reaches the server whole', async (t) => {
  const { w, f } = await start(t, { 'doc.txt': 'the first content\n' });
  const failed = () => `${w.display}\n${w.log().slice(-4000)}`;
  const file = f.abs('doc.txt');
  try {
    await wait('the file on the server', () => f.serverMd5('doc.txt') === md5('the first content\n') && settled(f));
    fs.writeFileSync(file, '');
    await wait('the emptied file on the server', () => f.serverMd5('doc.txt') === md5('') && settled(f));
    const emptied = fs.statSync(file).mtimeMs;
    fs.writeFileSync(file, 'written after it was emptied\n');
    const inSecond = (Math.floor(emptied / 1000) * 1000 + 999) / 1000;
    fs.utimesSync(file, inSecond, inSecond);
    await wait('the content on the server', () => f.serverMd5('doc.txt') === md5('written after it was emptied\n'));
    assert.strictEqual(f.serverItem('doc.txt').currentVersion, 3);
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await w.stopHost();
  assert.strictEqual(r.code, 0, failed());
});

test('server changes reach the folder through the round', async (t) => {
  const { w, f } = await start(t);
  const failed = () => `${w.display}\n${w.log().slice(-4000)}`;
  try {
    const sub = w.tree.mkdir(f.serverId, 'Sub', w.user.userId);
    const a = w.serverFile(f.serverId, 'from server.txt', '来自服务器\n');
    w.serverFile(sub.id, 'deep.txt', 'deep\n');
    await wait('the server files in the folder', () => f.localMd5('from server.txt') === md5('来自服务器\n')
      && f.localMd5('Sub/deep.txt') === md5('deep\n'));

    w.tree.newVersion(a.id, w.tree.blobs.putBuffer(Buffer.from('version 2\n')), w.user.userId);
    w.tree.rename(sub.id, 'Renamed');
    await wait('the new version and the rename in the folder', () => f.localMd5('from server.txt') === md5('version 2\n')
      && f.localMd5('Renamed/deep.txt') === md5('deep\n') && !fs.existsSync(f.abs('Sub')));

    w.tree.remove(a.id);
    await wait('the removed file out of the folder', () => !fs.existsSync(f.abs('from server.txt')));
    await wait('the rows synchronised', () => settled(f, 'Renamed/deep.txt') && !f.rows()['from server.txt']);
    // Nothing went back up: the server holds the versions it made and nothing else.
    assert.strictEqual(w.tree.get(a.id).currentVersion, 2);
    assert.deepStrictEqual([...w.tree.get(f.serverId).children].map((id) => w.tree.get(id))
      .filter((c) => c.status === 0).map((c) => c.name), ['Renamed']);
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await w.stopHost();
  assert.strictEqual(r.code, 0, failed());
});

// The server's result codes that the task execution acts on besides 0, answered by the double
// once each: a refused folder creation is asked again by a later round, a rename answered 314
// and a move answered 335 count as done, a deletion answered 101 (gone already) drops the row.
// Each answer other than 0 holds the task thread for its whole wait, so the cases run one
// after the other on one host.
test('the result codes of the task execution through the server', async (t) => {
  const { w, f } = await start(t, { 'a.txt': 'a\n', 'm.txt': 'm\n', 'd.txt': 'd\n', 'Into/x.txt': 'x\n' });
  const failed = () => `${w.display}\n${w.log().slice(-4000)}`;
  const answered = (route, code) => w.double.log.entries.some((e) => e.what === route && e.fault === 'code'
    && e.result && e.result.resultCode === code);
  const requests = (route) => w.double.log.entries.filter((e) => e.what === route).length;
  try {
    await wait('the first synchronisation', () => f.serverItem('Into/x.txt') && f.serverItem('d.txt')
      && settled(f, 'Into/x.txt'));

    const creations = requests('zodOzuzu.fileHandler.createDir');
    w.double.faults.set('zodOzuzu.fileHandler.createDir', { code: 330, times: 1 });
    fs.mkdirSync(f.abs('Refused'));
    fs.writeFileSync(f.abs('Refused/in.txt'), 'in\n');
    await wait('the refused creation, then the folder made by a later round with its file',
      () => answered('zodOzuzu.fileHandler.createDir', 330) && f.serverMd5('Refused/in.txt') === md5('in\n'), 60000);
    assert.strictEqual(requests('zodOzuzu.fileHandler.createDir'), creations + 2);
    assert.strictEqual([...w.tree.get(f.serverId).children].filter((id) => w.tree.get(id).name === 'Refused').length, 1);

    const cases = [
      { route: 'zodOzuzu.fileHandler.rename', code: 314, change: () => fs.renameSync(f.abs('a.txt'), f.abs('b.txt')), stored: 'b.txt' },
      { route: 'zodOzuzu.fileHandler.move', code: 335, change: () => fs.renameSync(f.abs('m.txt'), f.abs('Into/m.txt')), stored: 'Into/m.txt' },
      { route: 'zodOzuzu.fileHandler.deleteByIds', code: 101, change: () => fs.rmSync(f.abs('d.txt')), stored: null },
    ];
    for (const c of cases) {
      const sent = requests(c.route);
      w.double.faults.set(c.route, { code: c.code, times: 1 });
      c.change();
      await wait(`${c.route} answered ${c.code}`, () => answered(c.route, c.code));
      await wait(`the row after ${c.code}`, () => settled(f, c.stored) && (c.stored || !f.rows()['d.txt']));
      assert.strictEqual(requests(c.route), sent + 1, `${c.route}: the answer ${c.code} ends the work, nothing is asked again`);
    }

    // A rename answered 101 (gone on the server) becomes a local removal; the file is still
    // there under its new name and goes up again as a new file.
    const old = f.serverItem('b.txt') || f.serverItem('a.txt');
    w.double.faults.set('zodOzuzu.fileHandler.rename', { code: 101, times: 1 });
    fs.renameSync(f.abs('b.txt'), f.abs('c.txt'));
    await wait('the file under its new name on the server as a new item', () => answered('zodOzuzu.fileHandler.rename', 101)
      && f.serverMd5('c.txt') === md5('a\n'), 60000);
    await wait('the rows after the new upload', () => settled(f, 'c.txt'));
    assert.notStrictEqual(f.serverItem('c.txt').id, old.id);
    assert.strictEqual(w.tree.get(old.id).status, 1, 'the item the server answered for is deleted');
    assert.strictEqual(f.localMd5('c.txt'), md5('a\n'));
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const r = await w.stopHost();
  assert.strictEqual(r.code, 0, failed());
});

// Ctrl-C while an upload hangs half-way (the server stopped reading): the script side and its
// engine end at once and cleanly, and the next start sends the file whole.
test('Ctrl-C in the middle of a transfer stops cleanly and the next start finishes it', async (t) => {
  const { w, f } = await start(t);
  const failed = () => `${w.display}\n${w.log().slice(-4000)}`;
  const content = Buffer.alloc(3 * 1024 * 1024, 'v');
  try {
    await wait('the first round', () => /已同步/.test(w.display));
    w.double.faults.set('upload', { stallAfterBytes: 64 * 1024 });
    fs.writeFileSync(f.abs('big.bin'), content);
    await wait('the content post under way', () => /POST \/file\/upload\.do/.test(w.log()) && /正在同步/.test(w.display));
  } catch (e) {
    e.message += `\n--- script side and engine ---\n${failed()}`;
    throw e;
  }
  const started = Date.now();
  const r = await w.stopHost();
  assert.deepStrictEqual(r, { code: 0, signal: null }, failed());
  assert.ok(Date.now() - started < 15000, `the stop took ${Date.now() - started} ms`);
  assert.strictEqual(f.serverItem('big.bin'), null, 'the hung upload made no file');

  w.double.faults.clear();
  await w.startHost();
  await wait('the file whole on the server after the restart', () => f.serverMd5('big.bin') === md5(content));
  await wait('the rows synchronised', () => settled(f, 'big.bin'));
  assert.strictEqual(f.serverItem('big.bin').currentVersion, 1);
  const r2 = await w.stopHost();
  assert.strictEqual(r2.code, 0, failed());
});
