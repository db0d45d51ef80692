'use strict';
// The table of whole synchronisations. Each scenario starts a world (host_world.js, its sync
// folder `w.sync`) with what both sides hold at first, lets it settle and checks that the three
// sides agree, then makes its changes (`act`), lets it settle again and checks the property
// once more (with the scenario's `same` options: what is expected on one side only, rows
// expected in another state) and its own expectation (`check`). `routes` names the server
// routes and endpoints the change goes through, for the runs with injected faults.
//
// Rights are given with grants for the account itself (a grant on an item applies to its
// subtree, also for the owner), as the owner of a shared folder would limit them.

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const { md5, contentsBelow } = require('./host_world');

const ACT = {
  VIEW: 0x1, CREATE_FOLDER: 0x4, DOWNLOAD: 0x20, DELETE: 0x100, RENAME: 0x200, UPLOAD: 0x400, NEW_VERSION: 0x800,
};
const ALL = 0xfff;
const R = {
  createDir: 'zodOzuzu.fileHandler.createDir',
  delete: 'zodOzuzu.fileHandler.deleteByIds',
  rename: 'zodOzuzu.fileHandler.rename',
  move: 'zodOzuzu.fileHandler.move',
  lock: 'zodOzuzu.fileHandler.lockFile',
  unlock: 'zodOzuzu.fileHandler.unLockFile',
  mtime: 'zodOzuzu.fileExHandler.getRedisFileModifyTime',
  fetch: 'zodOzuzu.fileHandler.getAllTouchedItemsByFolder',
  completed: 'zodOzuzu.fileHandler.sendUploadsCompletedMessage',
  originUrl: '/zodozuzu/getOriginFileUrl.do',
  preUpload: '/file/filePreUpload.do',
  secUpload: '/file/isFileCanSecUpload.do',
  blockUpload: '/file/preBlockUpload.do',
  batchCheck: '/file/batchUploadCheck.do',
  content: 'content',
  upload: 'upload',
};
// The request log names content posts by their path (the fault name is "upload").
const POSTED = '/file/upload.do';
// Every upload of a new file or a new version, whichever endpoints it takes.
const UPLOAD = [R.preUpload, R.secUpload, R.batchCheck, R.upload, R.completed];
const DOWNLOAD = [R.originUrl, R.content];
const POLL = [R.mtime, R.fetch];

// Names both sides use. A double quote cannot be in a name on the platform the names are shared
// with: the engine takes no such name from the server, so it goes up only.
const NAMES = ['with space.txt', 'quote\'s \'single\'.txt', '100% sure.txt', 'under_score_.txt', '中文 文件.txt', 'Ünïcödé ñ.txt'];
const LOCAL_NAMES = [...NAMES, 'say "hello".txt'];

const isReadOnly = (p) => (fs.statSync(p).mode & 0o222) === 0;

// The account database's row of the sync folder.
function folderRow(w) {
  const db = new Database(path.join(w.dataFolder, 'db.sqlite'), { readonly: true, timeout: 5000 });
  try {
    return db.prepare('select * from syncFolders where id = ?').get(w.sync.syncId);
  } finally {
    db.close();
  }
}

// Every content file in the engine's trash of this folder: MD5 -> relative path.
const trashContents = (w) => Object.fromEntries(contentsBelow(path.join(w.dataFolder, 'trash', String(w.sync.syncId))));

// Requests for `what` since the act began (the world's mark).
const sent = (w, what) => w.requests(what, w.mark);

// Waits until the double has answered a request for `what` since the act began, and then runs
// `then` (as the service itself would have changed meanwhile).
async function onRequest(w, what, then) {
  await w.until(`a request ${what}`, () => sent(w, what).length > 0);
  if (then) then();
}

// The file server content posts of the act that carried a file named `name`.
const posted = (w, name) => sent(w, POSTED).filter((e) => e.body && JSON.stringify(e.body).includes(name));

const scenarios = [
  // ---- local changes ----
  {
    name: 'a new local file is uploaded',
    routes: [...UPLOAD],
    act: (w) => w.sync.write('new.txt', 'a new file\n'),
    check: (w) => assert.strictEqual(w.sync.serverMd5('new.txt'), md5('a new file\n')),
  },
  {
    name: 'a new local folder with files: the folder is created first, its files go into it',
    routes: [R.createDir, ...UPLOAD],
    act: (w) => {
      fs.mkdirSync(w.sync.abs('New Folder/inner'), { recursive: true });
      w.sync.write('New Folder/one.txt', 'one\n');
      w.sync.write('New Folder/inner/two.txt', 'two\n');
      // Three uploads or more of one new subtree go up as a batch under one token.
      w.sync.write('New Folder/inner/three.txt', 'three\n');
    },
    check: (w, { fault }) => {
      // Without a fault the files' tasks are queued before the folder has its server id.
      if (!fault) assert.match(w.log(), /parentId has been changed, fix it/);
      const f = w.sync.serverItem('New Folder');
      assert.strictEqual(w.sync.serverItem('New Folder/one.txt').parentId, f.id);
      assert.strictEqual(w.sync.serverItem('New Folder/inner/two.txt').parentId, w.sync.serverItem('New Folder/inner').id);
      assert.strictEqual(sent(w, R.createDir).filter((e) => e.result && e.result.resultCode === 0).length, 2,
        'each folder is created once');
    },
  },
  {
    name: 'a local change of a file goes up as a new version of the same item',
    local: { 'doc.txt': 'version 1\n' },
    routes: [...UPLOAD],
    act: (w) => w.sync.write('doc.txt', 'version 2, longer\n'),
    check: (w) => {
      const it = w.sync.serverItem('doc.txt');
      assert.strictEqual(it.currentVersion, 2);
      assert.strictEqual(w.sync.serverMd5('doc.txt'), md5('version 2, longer\n'));
    },
  },
  {
    name: 'a local rename of a file and of a folder keeps the server items',
    local: { 'old.txt': 'old\n', 'Folder/in.txt': 'in\n' },
    routes: [R.rename],
    act: (w) => {
      w.before = { file: w.sync.serverItem('old.txt').id, folder: w.sync.serverItem('Folder').id };
      fs.renameSync(w.sync.abs('old.txt'), w.sync.abs('new name.txt'));
      fs.renameSync(w.sync.abs('Folder'), w.sync.abs('Renamed Folder'));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('new name.txt').id, w.before.file);
      assert.strictEqual(w.sync.serverItem('Renamed Folder').id, w.before.folder);
      assert.strictEqual(w.sync.serverItem('Renamed Folder/in.txt').currentVersion, 1, 'nothing uploaded again');
    },
  },
  {
    name: 'a local move of a file and of a folder keeps the server items',
    local: { 'a.txt': 'a\n', 'Dest/keep.txt': 'k\n', 'Sub/s.txt': 's\n' },
    routes: [R.move],
    act: (w) => {
      w.before = { file: w.sync.serverItem('a.txt').id, folder: w.sync.serverItem('Sub').id };
      fs.renameSync(w.sync.abs('a.txt'), w.sync.abs('Dest/a.txt'));
      fs.renameSync(w.sync.abs('Sub'), w.sync.abs('Dest/Sub'));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('Dest/a.txt').id, w.before.file);
      assert.strictEqual(w.sync.serverItem('Dest/Sub').id, w.before.folder);
    },
  },
  {
    // The moved file's server item is not kept yet: its move goes out before the new folder is
    // on the server, is answered 101 and becomes a removal and a new upload (test/README.md).
    name: 'a file moved into a new local folder and the folder\'s other new content all go up',
    local: { 'a.txt': 'a\n' },
    routes: [R.createDir, R.move, ...UPLOAD],
    act: (w) => {
      fs.mkdirSync(w.sync.abs('New/Deeper'), { recursive: true });
      fs.writeFileSync(w.sync.abs('New/b.txt'), 'b\n');
      fs.writeFileSync(w.sync.abs('New/Deeper/c.txt'), 'c\n');
      fs.renameSync(w.sync.abs('a.txt'), w.sync.abs('New/a.txt'));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverMd5('New/a.txt'), md5('a\n'));
      assert.strictEqual(w.sync.serverMd5('New/b.txt'), md5('b\n'));
      assert.strictEqual(w.sync.serverMd5('New/Deeper/c.txt'), md5('c\n'));
      assert.strictEqual(w.sync.serverItem('a.txt'), null);
    },
  },
  {
    name: 'a local deletion of a file and of a folder removes them on the server',
    local: { 'gone.txt': 'g\n', 'Gone/x.txt': 'x\n', 'stays.txt': 's\n' },
    routes: [R.delete],
    act: (w) => {
      w.before = { file: w.sync.serverItem('gone.txt').id, folder: w.sync.serverItem('Gone').id };
      fs.rmSync(w.sync.abs('gone.txt'));
      fs.rmSync(w.sync.abs('Gone'), { recursive: true });
    },
    check: (w) => {
      assert.strictEqual(w.tree.get(w.before.file).status, 1, 'removed into the server trash');
      assert.strictEqual(w.tree.get(w.before.folder).status, 1);
      assert.ok(w.sync.serverItem('stays.txt'));
    },
  },
  // ---- server changes ----
  {
    name: 'new server files and folders are brought down',
    routes: [...POLL, ...DOWNLOAD],
    act: (w) => {
      const sub = w.tree.mkdir(w.sync.serverId, 'Server Folder', w.other.userId);
      w.serverFile(sub.id, 'deep.txt', 'deep\n', w.other.userId);
      w.serverFile(w.sync.serverId, 'top.txt', '来自服务器\n', w.other.userId);
      w.tree.mkdir(sub.id, 'empty', w.other.userId);
    },
    check: (w) => assert.strictEqual(w.sync.localMd5('Server Folder/deep.txt'), md5('deep\n')),
  },
  {
    name: 'a new server version replaces the local content',
    server: (tree, id, me) => ({ f: tree.addFile(id, 'doc.txt', tree.blobs.putBuffer(Buffer.from('v1\n')), me) }),
    routes: [...POLL, ...DOWNLOAD],
    act: (w) => w.serverWrite(w.made.f.id, 'v2 from the server\n', w.other.userId),
    check: (w) => assert.strictEqual(w.sync.localMd5('doc.txt'), md5('v2 from the server\n')),
  },
  {
    name: 'a server rename and move are carried out locally without a transfer',
    server: (tree, id, me) => {
      const a = tree.mkdir(id, 'A', me);
      const b = tree.mkdir(id, 'B', me);
      const f = tree.addFile(a.id, 'f.txt', tree.blobs.putBuffer(Buffer.from('f\n')), me);
      const g = tree.addFile(id, 'g.txt', tree.blobs.putBuffer(Buffer.from('g\n')), me);
      return { a, b, f, g };
    },
    routes: [...POLL],
    act: (w) => {
      w.tree.rename(w.made.g.id, 'g renamed.txt');
      w.tree.move(w.made.f.id, w.made.b.id);
      w.tree.rename(w.made.a.id, 'A2');
      w.tree.move(w.made.b.id, w.made.a.id);
    },
    check: (w) => {
      assert.strictEqual(w.sync.localMd5('A2/B/f.txt'), md5('f\n'));
      assert.strictEqual(sent(w, R.content).length, 0, 'nothing downloaded again');
      assert.strictEqual(sent(w, POSTED).length, 0, 'nothing went back up');
    },
  },
  {
    name: 'a server removal goes into the trash, its restore comes back',
    server: (tree, id, me) => {
      const d = tree.mkdir(id, 'Removed', me);
      tree.addFile(d.id, 'r.txt', tree.blobs.putBuffer(Buffer.from('r\n')), me);
      return { d, f: tree.addFile(id, 'file.txt', tree.blobs.putBuffer(Buffer.from('file\n')), me) };
    },
    routes: [...POLL],
    act: async (w) => {
      w.tree.remove(w.made.d.id);
      w.tree.remove(w.made.f.id);
      await w.settle(w.sync, { what: 'the removal to arrive' });
      w.sync.assertSame();
      const trash = trashContents(w);
      assert.ok(trash[md5('r\n')] && trash[md5('file\n')], `the trash holds the removed content: ${JSON.stringify(trash)}`);
      w.tree.restore(w.made.d.id);
    },
    check: (w) => {
      assert.strictEqual(w.sync.localMd5('Removed/r.txt'), md5('r\n'));
      assert.strictEqual(w.sync.localMd5('file.txt'), null);
    },
  },
  {
    name: 'the same file changed on both sides keeps both edits',
    conflict: true,
    local: { 'both.txt': 'base\n' },
    routes: [...POLL, ...DOWNLOAD, ...UPLOAD],
    act: async (w) => {
      w.before = w.sync.serverItem('both.txt').id;
      // Stop the client, change both sides, start it again: neither change is sent before the
      // other arrives.
      await w.stopHost();
      w.sync.write('both.txt', 'local edit\n');
      w.serverWrite(w.before, 'server edit\n', w.other.userId);
      await w.startHost();
    },
    check: (w) => {
      const contents = Object.values(w.sync.serverTree());
      assert.ok(contents.includes(md5('local edit\n')), 'the local edit is on the server');
      assert.ok(contents.includes(md5('server edit\n')), 'the server edit is kept');
      assert.strictEqual(Object.keys(w.sync.localTree()).length, 2, JSON.stringify(w.sync.localTree()));
    },
  },
  // A new server version that waits for its download while the file is moved or renamed here
  // (the download is refused until the local change has gone up): the move went up and the
  // row was then called synchronised, so the version never came down and the folder never
  // settled.
  {
    name: 'a server\'s new version of a file moved here before it came down arrives at the new place',
    local: { 'doc.txt': 'v1\n', 'Dest/keep.txt': 'k\n' },
    routes: [],
    act: async (w) => {
      w.before = w.sync.serverItem('doc.txt').id;
      w.double.faults.set(R.originUrl, { status: 503 });
      w.serverWrite(w.before, 'v2 from the server\n', w.other.userId);
      await onRequest(w, R.originUrl);
      fs.renameSync(w.sync.abs('doc.txt'), w.sync.abs('Dest/doc.txt'));
      await onRequest(w, R.move, () => w.double.faults.clear(R.originUrl));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('Dest/doc.txt').id, w.before);
      assert.strictEqual(w.sync.localMd5('Dest/doc.txt'), md5('v2 from the server\n'));
      assert.ok(!fs.existsSync(w.sync.abs('doc.txt')));
    },
  },
  {
    name: 'a server\'s new version of a file renamed and edited here before it came down keeps both',
    conflict: true,
    local: { 'doc.txt': 'v1\n' },
    routes: [],
    act: async (w) => {
      w.before = w.sync.serverItem('doc.txt').id;
      w.double.faults.set(R.originUrl, { status: 503 });
      w.serverWrite(w.before, 'v2 from the server\n', w.other.userId);
      await onRequest(w, R.originUrl);
      fs.renameSync(w.sync.abs('doc.txt'), w.sync.abs('renamed.txt'));
      w.sync.write('renamed.txt', 'edited here after the rename\n');
      await onRequest(w, R.rename, () => w.double.faults.clear(R.originUrl));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('renamed.txt').id, w.before);
      assert.strictEqual(w.sync.localMd5('renamed.txt'), md5('v2 from the server\n'));
      const local = Object.values(w.sync.localTree());
      assert.ok(local.includes(md5('edited here after the rename\n')), 'the local edit is kept');
      assert.ok(Object.values(w.sync.serverTree()).includes(md5('edited here after the rename\n')),
        'the local edit is on the server');
    },
  },
  // ---- rights ----
  {
    name: 'a file without the download right stays on the server only',
    server: (tree, id, me) => {
      const f = tree.addFile(id, 'secret.txt', tree.blobs.putBuffer(Buffer.from('secret\n')), me);
      tree.setActions(f.id, me, ALL & ~ACT.DOWNLOAD);
      return { f };
    },
    act: (w) => w.sync.write('ok.txt', 'ok\n'),
    initial: { except: { 'secret.txt': true }, states: { 'secret.txt': 10 } },
    same: { except: { 'secret.txt': true }, states: { 'secret.txt': 10 } },
    routes: [...UPLOAD],
    check: (w) => assert.strictEqual(sent(w, R.originUrl).length, 0),
  },
  {
    name: 'a folder without the view right is not created, a lost view right removes it',
    server: (tree, id, me) => {
      const hidden = tree.mkdir(id, 'Hidden', me);
      tree.addFile(hidden.id, 'h.txt', tree.blobs.putBuffer(Buffer.from('h\n')), me);
      tree.setActions(hidden.id, me, ALL & ~ACT.VIEW);
      const shown = tree.mkdir(id, 'Shown', me);
      tree.addFile(shown.id, 's.txt', tree.blobs.putBuffer(Buffer.from('s\n')), me);
      return { hidden, shown };
    },
    initial: { except: { Hidden: true } },
    routes: [...POLL],
    act: async (w) => {
      assert.ok(!fs.existsSync(w.sync.abs('Hidden')));
      w.tree.setActions(w.made.shown.id, w.user.userId, ALL & ~ACT.VIEW);
    },
    same: { except: { Hidden: true, Shown: true }, states: { Shown: 10, 'Shown/s.txt': 10 } },
    check: (w) => {
      assert.ok(!fs.existsSync(w.sync.abs('Shown')), 'the folder the view right went from is removed');
      assert.ok(w.sync.serverItem('Shown/s.txt'), 'and stays on the server');
    },
  },
  {
    name: 'the sync folder\'s rights revoked: the folder is given up, nothing is removed',
    local: { 'mine.txt': 'mine\n' },
    routes: [],
    act: (w) => w.tree.setActions(w.sync.serverId, w.user.userId, 0),
    same: null,
    // The row is marked before the alert's line comes through the script side's output.
    settled: (w) => w.until('the folder marked removed on the server and the alert shown',
      () => folderRow(w).status === 2 && /其权限已被拥有者收回/.test(w.display)),
    check: (w) => {
      assert.strictEqual(w.sync.localMd5('mine.txt'), md5('mine\n'));
      assert.strictEqual(w.tree.get(w.sync.serverItem('mine.txt').id).status, 0);
      assert.match(w.display, /其权限已被拥有者收回/);
    },
  },
  {
    name: 'the sync folder removed on the server: the folder is given up, the local files stay',
    local: { 'mine.txt': 'mine\n' },
    routes: [],
    act: (w) => w.tree.remove(w.sync.serverId),
    same: null,
    settled: (w) => w.until('the folder marked removed on the server and the alert shown',
      () => folderRow(w).status === 2 && /已经在远程被删除/.test(w.display)),
    check: (w) => {
      assert.strictEqual(w.sync.localMd5('mine.txt'), md5('mine\n'));
      assert.match(w.display, /已经在远程被删除/);
    },
  },
  // ---- locks ----
  {
    name: 'a file locked on the server is read-only locally until it is unlocked',
    server: (tree, id, me) => ({ f: tree.addFile(id, 'locked.txt', tree.blobs.putBuffer(Buffer.from('l\n')), me) }),
    routes: [...POLL],
    act: async (w) => {
      w.tree.lock(w.made.f.id, w.other.userId);
      await w.until('the file to become read-only', () => isReadOnly(w.sync.abs('locked.txt')));
      w.tree.unlock(w.made.f.id);
    },
    check: (w) => assert.ok(!isReadOnly(w.sync.abs('locked.txt')), 'writable again once unlocked'),
  },
  {
    name: 'a file open locally is locked on the server, uploaded once closed, then unlocked',
    local: { 'open.txt': 'before\n' },
    routes: [R.lock, R.unlock, ...UPLOAD],
    act: async (w) => {
      const fd = fs.openSync(w.sync.abs('open.txt'), 'r+');
      try {
        fs.ftruncateSync(fd, 0);
        fs.writeSync(fd, 'written while open\n', 0);
        const id = w.sync.serverItem('open.txt').id;
        await w.until('the server lock', () => w.tree.get(id).lock && w.tree.get(id).lock.userId === w.user.userId);
        assert.strictEqual(w.sync.serverMd5('open.txt'), md5('before\n'), 'no upload while the file is open');
      } finally {
        fs.closeSync(fd);
      }
    },
    check: (w) => {
      const it = w.sync.serverItem('open.txt');
      assert.strictEqual(w.sync.serverMd5('open.txt'), md5('written while open\n'));
      assert.strictEqual(it.lock, null, 'unlocked after the upload');
    },
  },
  // ---- excluded items, sizes, contents, names ----
  {
    name: 'excluded server items are never brought down, the rest is',
    server: (tree, id, me) => {
      const ex = tree.mkdir(id, 'Excluded', me);
      tree.addFile(ex.id, 'x.txt', tree.blobs.putBuffer(Buffer.from('x\n')), me);
      return { ex };
    },
    excludeIds: (made) => [made.ex.id],
    initial: { except: { Excluded: true } },
    same: { except: { Excluded: true } },
    routes: [...POLL, ...DOWNLOAD],
    act: (w) => {
      w.serverFile(w.made.ex.id, 'later.txt', 'later\n', w.other.userId);
      w.serverFile(w.sync.serverId, 'included.txt', 'inc\n', w.other.userId);
    },
    check: (w) => {
      assert.ok(!fs.existsSync(w.sync.abs('Excluded')));
      assert.strictEqual(w.sync.localMd5('included.txt'), md5('inc\n'));
    },
  },
  {
    name: '2,500 server items come down through pages of the listing',
    heavy: true,
    routes: [...POLL],
    act: (w) => {
      for (let f = 0; f < 25; f++) {
        const dir = w.tree.mkdir(w.sync.serverId, `dir ${String(f).padStart(2, '0')}`, w.other.userId);
        for (let i = 0; i < 99; i++) w.serverFile(dir.id, `f${i}.txt`, `${f}/${i}\n`, w.other.userId);
      }
    },
    timeout: 240000,
    check: (w) => {
      assert.strictEqual(Object.keys(w.sync.localTree()).length, 2500);
      assert.ok(sent(w, R.fetch).some((e) => e.body && e.body.lastPath && e.body.lastPath !== '/0/'), 'a second page was asked for');
    },
  },
  {
    name: 'a 40 MiB file goes up in blocks',
    heavy: true,
    routes: [R.blockUpload, R.upload],
    act: (w) => {
      const big = Buffer.alloc(40 * 1024 * 1024);
      for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE(i, i);
      w.bigMd5 = md5(big);
      w.sync.write('big.bin', big);
    },
    timeout: 180000,
    check: (w) => {
      assert.strictEqual(w.sync.serverMd5('big.bin'), w.bigMd5);
      assert.ok(sent(w, R.blockUpload).length >= 1, 'the block upload was used');
      assert.ok(sent(w, POSTED).length >= 3, `three blocks or more: ${sent(w, POSTED).length}`);
    },
  },
  {
    name: 'a file whose content the server holds goes up without its content',
    server: (tree, id, me) => ({ f: tree.addFile(id, 'original.bin', tree.blobs.putBuffer(Buffer.alloc(200000, 7)), me) }),
    routes: [R.secUpload, R.preUpload, R.completed],
    // The service answers a held content only to a batch upload, which three uploads or more
    // of one folder make.
    act: (w) => {
      for (const n of [1, 2, 3]) w.sync.write(`duplicate ${n}.bin`, Buffer.alloc(200000, 7));
    },
    check: (w) => {
      for (const n of [1, 2, 3]) {
        assert.strictEqual(w.sync.serverMd5(`duplicate ${n}.bin`), md5(Buffer.alloc(200000, 7)));
        assert.deepStrictEqual(posted(w, `duplicate ${n}.bin`).filter((e) => e.body.file && e.body.file.bytes > 0), [],
          'no content was posted');
      }
      assert.ok(sent(w, R.secUpload).length >= 3, 'asked whether the content is held');
    },
  },
  {
    name: 'names with spaces, quotes, "%", "_" and non-ASCII characters, both ways',
    routes: [R.createDir, ...UPLOAD, ...DOWNLOAD],
    act: (w) => {
      fs.mkdirSync(w.sync.abs('Ordner mit Ümlaut 50%'));
      for (const n of LOCAL_NAMES) w.sync.write(`Ordner mit Ümlaut 50%/${n}`, `local ${n}\n`);
      const dir = w.tree.mkdir(w.sync.serverId, '服务器 \'dir\' _%', w.other.userId);
      for (const n of NAMES) w.serverFile(dir.id, n, `server ${n}\n`, w.other.userId);
    },
    check: (w) => {
      for (const n of LOCAL_NAMES) assert.strictEqual(w.sync.serverMd5(`Ordner mit Ümlaut 50%/${n}`), md5(`local ${n}\n`), n);
      for (const n of NAMES) assert.strictEqual(w.sync.localMd5(`服务器 'dir' _%/${n}`), md5(`server ${n}\n`), n);
    },
  },
  // ---- result codes of the service ----
  {
    name: 'a rename answered 314 (the server has the name already) ends synchronised',
    local: { 'r.txt': 'r\n' },
    routes: [],
    act: async (w) => {
      const id = w.sync.serverItem('r.txt').id;
      w.double.faults.set(R.rename, { code: 314, times: 1 });
      fs.renameSync(w.sync.abs('r.txt'), w.sync.abs('r2.txt'));
      await onRequest(w, R.rename, () => w.tree.rename(id, 'r2.txt'));
    },
    check: (w) => assert.strictEqual(sent(w, R.rename).length, 1, 'no second rename'),
  },
  {
    name: 'a move answered 335 (the item is there already) ends synchronised',
    local: { 'm.txt': 'm\n', 'To/keep.txt': 'k\n' },
    routes: [],
    act: async (w) => {
      const id = w.sync.serverItem('m.txt').id;
      const to = w.sync.serverItem('To').id;
      w.double.faults.set(R.move, { code: 335, times: 1 });
      fs.renameSync(w.sync.abs('m.txt'), w.sync.abs('To/m.txt'));
      await onRequest(w, R.move, () => w.tree.move(id, to));
    },
    check: (w) => assert.strictEqual(sent(w, R.move).length, 1, 'no second move'),
  },
  {
    name: 'a deletion answered 101 (gone on the server already) ends synchronised',
    local: { 'd.txt': 'd\n' },
    routes: [],
    act: async (w) => {
      const id = w.sync.serverItem('d.txt').id;
      w.double.faults.set(R.delete, { code: 101, times: 1 });
      fs.rmSync(w.sync.abs('d.txt'));
      await onRequest(w, R.delete, () => w.tree.remove(id));
    },
    check: (w) => assert.strictEqual(sent(w, R.delete).length, 1, 'no second deletion'),
  },
  {
    name: 'a rename answered 101 (the item went on the server) loses no content',
    local: { 'x.txt': 'precious\n' },
    routes: [],
    act: async (w) => {
      const id = w.sync.serverItem('x.txt').id;
      w.double.faults.set(R.rename, { code: 101, times: 1 });
      fs.renameSync(w.sync.abs('x.txt'), w.sync.abs('y.txt'));
      await onRequest(w, R.rename, () => w.tree.remove(id));
    },
    check: (w) => {
      const where = w.sync.localMd5('y.txt') === md5('precious\n') || trashContents(w)[md5('precious\n')];
      assert.ok(where, 'the content is in the folder or in the engine\'s trash');
    },
  },
  {
    name: 'a refused folder creation is tried again at a later round',
    routes: [],
    timeout: 90000,
    act: async (w) => {
      w.double.faults.set(R.createDir, { code: 12, times: 1 });
      fs.mkdirSync(w.sync.abs('Refused once'));
      w.sync.write('Refused once/f.txt', 'f\n');
    },
    check: (w) => {
      const answers = sent(w, R.createDir);
      assert.strictEqual(answers.length, 2, 'refused, then created');
      assert.strictEqual(w.sync.serverItem('Refused once/f.txt').currentVersion, 1);
    },
  },
];

module.exports = { scenarios, R, ACT, ALL, UPLOAD, DOWNLOAD, POLL, trashContents, folderRow };
