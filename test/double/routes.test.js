'use strict';
// The service's Pomelo routes, answered from the double's tree, through an independent client.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startDouble } = require('../../double');
const { TestPomeloClient } = require('./pomelo_client');
const { randomAddress, httpJson } = require('./helpers');

const R = {
  createDir: 'zodOzuzu.fileHandler.createDir',
  deleteByIds: 'zodOzuzu.fileHandler.deleteByIds',
  rename: 'zodOzuzu.fileHandler.rename',
  move: 'zodOzuzu.fileHandler.move',
  lock: 'zodOzuzu.fileHandler.lockFile',
  unlock: 'zodOzuzu.fileHandler.unLockFile',
  completed: 'zodOzuzu.fileHandler.sendUploadsCompletedMessage',
  mtime: 'zodOzuzu.fileExHandler.getRedisFileModifyTime',
  touched: 'zodOzuzu.fileHandler.getAllTouchedItemsByFolder',
};

// The JSON types the client reads. A member of another type ends the client's reading of a
// server form at that member, so a number where a string belongs loses everything after it.
const SERVER_FORM = [
  ['fileId', 'id'], ['ownerId', 'id'], ['creatorId', 'id'], ['fileName', 'string'], ['parentId', 'id'],
  ['path', 'string'], ['type', 'int'], ['currentVersion', 'int'], ['latestVer', 'int'], ['status', 'int'],
  ['actions', 'int'], ['fileSize', 'int'], ['currentVersionSize', 'int'], ['ctime', 'int'],
  ['lockedByUser', 'id'], ['lockedByUserName', 'string'],
];

function assertTypes(obj, table, what) {
  assert.ok(obj && typeof obj === 'object' && !Array.isArray(obj), `${what} is an object`);
  for (const [key, kind] of table) {
    const v = obj[key];
    const ok = {
      id: () => typeof v === 'string' && /^-?[0-9]+$/.test(v),
      string: () => typeof v === 'string',
      int: () => Number.isInteger(v),
      strings: () => Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'string'),
      array: () => Array.isArray(v),
      object: () => v !== null && typeof v === 'object',
    }[kind]();
    assert.ok(ok, `${what}: "${key}" should be ${kind}, is ${JSON.stringify(v)}`);
  }
}

test('service routes', async (t) => {
  const address = randomAddress();
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const { tree } = d;
  const [me, alice] = d.accounts;
  const clients = [];
  t.after(() => clients.forEach((c) => c.close()));
  const login = async (account) => {
    const c = new TestPomeloClient({ host: address, caFile: d.caFile });
    clients.push(c);
    await c.connect();
    const r = await c.request('sconnector.entryHandler.connect', { sid: `${account.sid}-${Math.floor(Date.now() / 1000)}`, userId: account.userId, version: 14, hostname: address });
    assert.equal(r.resultCode, 0);
    return c;
  };
  const c = await login(me);
  const ca = await login(alice);
  const home = tree.user(me.userId).rootId;
  const file = (parentId, name, text = name, who = me.userId) => tree.addFile(parentId, name, tree.blobs.putBuffer(Buffer.from(text)), who);
  const touched = (client, body) => client.request(R.touched, { sequence: '0', exIds: [], lastPath: '/0/', ...body });

  await t.test('createDir answers the new folder in the server form', async () => {
    const docs = tree.mkdir(home, 'Docs', me.userId);
    const r = await c.request(R.createDir, { dirName: 'x', destDir: docs.id, dontNotify: true });
    assert.equal(r.resultCode, 0);
    assert.match(r.did, /^[0-9]+$/);
    const info = r.fileInfo;
    assert.equal(info.fileId, r.did);
    assert.equal(info.fileName, 'x');
    assert.equal(info.parentId, docs.id);
    assert.equal(info.path, `${r.did}/${docs.id}/${home}`);
    assert.equal(info.type, 2);
    assert.equal(info.status, 0);
    assert.equal(info.ownerId, me.userId);
    assert.equal(typeof info.ctime, 'number');
    assert.ok(info.ctime < 1e11, 'ctime in seconds');
    assert.equal(info.actions & 0xf25, 0xf25);
    assert.equal(tree.get(r.did).name, 'x');
  });

  await t.test('answers carry the members the client reads, with its JSON types', async () => {
    const root = tree.mkdir(home, 'types', me.userId);
    const sub = tree.mkdir(root.id, 'sub', me.userId);
    const locked = file(sub.id, 'locked.txt');
    tree.lock(locked.id, alice.userId);
    const gone = file(root.id, 'gone.txt');
    const elsewhere = tree.mkdir(home, 'types-elsewhere', me.userId);
    const leaving = file(sub.id, 'leaving.txt');
    await httpJson('POST', `${d.controlUrl}/control/interval`, { seconds: 30 });
    try {
      const made = await c.request(R.createDir, { dirName: 'made', destDir: root.id, dontNotify: true });
      assertTypes(made, [['resultCode', 'int'], ['did', 'id'], ['fileInfo', 'object']], 'createDir');
      assertTypes(made.fileInfo, SERVER_FORM, 'createDir fileInfo');
      assertTypes(d.clientConfig(me.userId).rootInfo, SERVER_FORM, 'the top folder handed to the script side');

      const base = await touched(c, { folderId: root.id });
      const listing = [['resultCode', 'int'], ['sequence', 'id'], ['rootActions', 'int'], ['interval', 'int'], ['fileArr', 'array']];
      assertTypes(base, listing, 'touched items');
      const names = base.fileArr.map((x) => x.fileName).sort();
      assert.deepEqual(names, ['gone.txt', 'leaving.txt', 'locked.txt', 'made', 'sub']);
      for (const x of base.fileArr) assertTypes(x, SERVER_FORM, `touched item ${x.fileName}`);
      assert.equal(base.fileArr.find((x) => x.fileId === locked.id).lockedByUser, alice.userId);

      // Removed, and moved out of the folder: reported with status 1 in the same form.
      tree.remove(gone.id);
      tree.move(leaving.id, elsewhere.id);
      const m = await c.request(R.mtime, { fileIds: [root.id] });
      assertTypes(m, [['resultCode', 'int'], ['sequence', 'id'], ['mtimes', 'strings']], 'modification time');
      const since = await touched(c, { folderId: root.id, sequence: base.sequence });
      assertTypes(since, listing, 'touched items since');
      assert.deepEqual(since.fileArr.map((x) => [x.fileName, x.status]).sort(), [['gone.txt', 1], ['leaving.txt', 1]]);
      for (const x of since.fileArr) assertTypes(x, SERVER_FORM, `touched item ${x.fileName}`);

      const poll = await touched(c, { folderId: sub.id, sequence: '-1' });
      assertTypes(poll, listing, 'folder poll');
      for (const x of poll.fileArr) assertTypes(x, SERVER_FORM, `polled item ${x.fileName}`);
      for (const [route, body] of [[R.lock, { fileId: locked.id }], [R.rename, { fid: sub.id, newName: 'sub2' }]]) {
        assertTypes(await c.request(route, body), [['resultCode', 'int']], route);
      }
    } finally {
      await httpJson('POST', `${d.controlUrl}/control/interval`, { seconds: null });
    }
  });

  await t.test('result codes come from the tree: permissions, state, locks', async () => {
    const top = tree.mkdir(home, 'codes', me.userId);
    const a = file(top.id, 'a.txt');
    const b = file(top.id, 'b.txt');
    const sub = tree.mkdir(top.id, 'sub', me.userId);
    const ro = tree.mkdir(top.id, 'readonly', me.userId);
    const roFile = file(ro.id, 'r.txt');
    tree.setActions(ro.id, me.userId, 0x1 | 0x20);
    const lockedByAlice = file(top.id, 'locked.txt');
    tree.lock(lockedByAlice.id, alice.userId);
    const gone = file(top.id, 'gone.txt');
    tree.remove(gone.id);
    const aliceOwn = tree.mkdir(tree.user(alice.userId).rootId, 'private', alice.userId);

    const cases = [
      [R.createDir, { dirName: 'sub', destDir: top.id, dontNotify: true }, 330, 'folder name taken'],
      [R.createDir, { dirName: 'n', destDir: ro.id, dontNotify: true }, 12, 'no create right'],
      [R.createDir, { dirName: 'n', destDir: '999999999', dontNotify: true }, 101, 'no parent'],
      [R.createDir, { dirName: 'a/b', destDir: top.id, dontNotify: true }, 1, 'bad name'],
      [R.createDir, { dirName: 'n', destDir: aliceOwn.id, dontNotify: true }, 101, "another user's folder"],
      [R.rename, { fid: a.id, newName: 'a.txt' }, 314, 'same name'],
      [R.rename, { fid: a.id, newName: 'b.txt' }, 330, 'name taken'],
      [R.rename, { fid: roFile.id, newName: 'x.txt' }, 12, 'no rename right'],
      [R.rename, { fid: lockedByAlice.id, newName: 'x.txt' }, 330, 'locked by another user'],
      [R.rename, { fid: gone.id, newName: 'x.txt' }, 101, 'removed'],
      [R.rename, { fid: 'abc', newName: 'x.txt' }, 1, 'id not decimal'],
      [R.move, { fid: a.id, destDirId: top.id }, 335, 'same place'],
      [R.move, { fid: top.id, destDirId: sub.id }, 330, 'into its own subtree'],
      [R.move, { fid: a.id, destDirId: ro.id }, 12, 'no upload right in the target'],
      [R.move, { fid: lockedByAlice.id, destDirId: sub.id }, 330, 'locked'],
      [R.move, { fid: a.id, destDirId: gone.id }, 101, 'target is removed'],
      [R.deleteByIds, { fidArr: [roFile.id] }, 12, 'no delete right'],
      [R.deleteByIds, { fidArr: [lockedByAlice.id] }, 330, 'locked'],
      [R.deleteByIds, { fidArr: [gone.id] }, 101, 'already removed'],
      [R.deleteByIds, { fidArr: 'x' }, 1, 'not an array'],
      [R.lock, { fileId: lockedByAlice.id }, 330, 'locked by another user'],
      [R.lock, { fileId: roFile.id }, 12, 'no right to change'],
      [R.lock, { fileId: sub.id }, 1, 'a folder'],
      [R.unlock, { fileId: lockedByAlice.id }, 330, 'held by another user'],
    ];
    for (const [route, body, code, why] of cases) {
      assert.equal((await c.request(route, body)).resultCode, code, `${route} ${why}`);
    }
    // Nothing changed by the refusals.
    assert.deepEqual([a.name, a.parentId, top.parentId, roFile.status, lockedByAlice.lock.userId], ['a.txt', top.id, home, 0, alice.userId]);

    const ok = [
      [R.rename, { fid: a.id, newName: 'a2.txt' }],
      [R.move, { fid: b.id, destDirId: sub.id }],
      [R.lock, { fileId: a.id }],
      [R.lock, { fileId: a.id }],
      [R.unlock, { fileId: a.id }],
      [R.deleteByIds, { fidArr: [a.id] }],
      [R.completed, { fileIds: [b.id] }],
    ];
    for (const [route, body] of ok) assert.equal((await c.request(route, body)).resultCode, 0, route);
    assert.deepEqual([a.name, a.status, a.lock, b.parentId], ['a2.txt', 1, null, sub.id]);
  });

  await t.test('modification time in seconds is past the sequence exactly when something changed', async () => {
    const root = tree.mkdir(home, 'mtime', me.userId);
    const first = await touched(c, { folderId: root.id });
    const seq = Number(first.sequence);
    let m = await c.request(R.mtime, { fileIds: [root.id] });
    assert.equal(m.resultCode, 0);
    assert.equal(typeof m.mtimes[0], 'string');
    assert.ok(Number(m.mtimes[0]) * 1000 <= seq, 'no change: not past the sequence');
    file(root.id, 'new.txt');
    m = await c.request(R.mtime, { fileIds: [root.id] });
    assert.ok(Number(m.mtimes[0]) * 1000 > seq, 'a change: past the sequence');
    const next = await touched(c, { folderId: root.id, sequence: first.sequence });
    assert.deepEqual(next.fileArr.map((x) => x.fileName), ['new.txt']);
    assert.ok(Number(next.sequence) > seq);
  });

  await t.test('paging: 2,500 items come as 1000, 1000, 500 with the sequence of the last page', async () => {
    const root = tree.mkdir(home, 'many', me.userId);
    for (let i = 0; i < 50; i++) {
      const f = tree.mkdir(root.id, `f${i}`, me.userId);
      for (let j = 0; j < 49; j++) tree.mkdir(f.id, `g${j}`, me.userId);
    }
    tree.setActions(root.id, alice.userId, 0xfff);
    const sizes = [];
    const seen = new Set();
    let lastPath = '/0/';
    let last;
    let late = null;
    for (;;) {
      last = await touched(c, { folderId: root.id, lastPath });
      assert.equal(last.resultCode, 0);
      sizes.push(last.fileArr.length);
      for (const x of last.fileArr) {
        assert.ok(!seen.has(x.fileId), 'no item twice');
        // Parents come before their children.
        if (x.parentId !== root.id) assert.ok(seen.has(x.parentId), 'parent first');
        seen.add(x.fileId);
      }
      if (last.fileArr.length < 1000) break;
      lastPath = last.fileArr[999].path;
      // Someone else adds a folder while the pages are fetched, before the place the pages
      // have reached: no page lists it.
      if (!late) late = (await ca.request(R.createDir, { dirName: 'late', destDir: root.id, dontNotify: true })).did;
    }
    assert.deepEqual(sizes, [1000, 1000, 500]);
    assert.ok(!seen.has(late));
    // The last page's sequence is from before that change, so the next fetch has it, and only it.
    const again = await touched(c, { folderId: root.id, sequence: last.sequence });
    assert.deepEqual(again.fileArr.map((x) => x.fileId), [late]);
    const after = await touched(c, { folderId: root.id, sequence: again.sequence });
    assert.deepEqual(after.fileArr, []);
  });

  await t.test('paging: an item moved away or removed after the first page is not listed by a later one, and the pages stay full', async () => {
    const root = tree.mkdir(home, 'shifting', me.userId);
    const away = tree.mkdir(home, 'away', me.userId);
    for (let i = 0; i < 2500; i++) tree.mkdir(root.id, `d${i}`, me.userId);
    const kinds = [['sequence -1', '-1'], ['sequence 0', '0']];
    for (const [what, sequence] of kinds) {
      const first = await touched(c, { folderId: root.id, sequence });
      assert.equal(first.fileArr.length, 1000, what);
      // Two items the later pages would list.
      const ids = [...root.children].filter((id) => tree.get(id).status === 0).sort((a, b) => a.length - b.length || (a < b ? -1 : 1));
      const moved = ids[1500];
      const removed = ids[2200];
      tree.move(moved, away.id);
      tree.remove(removed);
      const seen = first.fileArr.map((x) => x.fileId);
      let last = first;
      while (last.fileArr.length === 1000) {
        last = await touched(c, { folderId: root.id, sequence, lastPath: last.fileArr[999].path });
        for (const x of last.fileArr) {
          assert.ok(x.path.split('/').includes(root.id), `${what}: ${x.fileId} listed below the folder`);
          seen.push(x.fileId);
        }
      }
      assert.equal(last.sequence, first.sequence, what);
      assert.ok(!seen.includes(moved), `${what}: the moved item`);
      assert.equal(seen.includes(removed), sequence !== '-1', `${what}: the removed item only where removals are listed`);
      assert.equal(new Set(seen).size, ids.length - (sequence === '-1' ? 2 : 1), `${what}: every other item once`);
      // The next fetch reports both as gone from the folder.
      const next = await touched(c, { folderId: root.id, sequence: last.sequence });
      assert.deepEqual(next.fileArr.map((x) => [x.fileId, x.status]).sort(), [[moved, 1], [removed, 1]].sort(), what);
      tree.move(moved, root.id);
      tree.restore(removed);
    }
  });

  await t.test('paging: exactly 1000 items come as 1000 and an empty page', async () => {
    const root = tree.mkdir(home, 'thousand', me.userId);
    for (let i = 0; i < 1000; i++) tree.mkdir(root.id, `d${i}`, me.userId);
    const p1 = await touched(c, { folderId: root.id });
    assert.equal(p1.fileArr.length, 1000);
    const p2 = await touched(c, { folderId: root.id, lastPath: p1.fileArr[999].path });
    assert.equal(p2.resultCode, 0);
    assert.deepEqual(p2.fileArr, []);
    assert.equal(p2.sequence, p1.sequence);
  });

  await t.test('touched items: removals, purges, moves in, exclusions, single folder, other users', async () => {
    const root = tree.mkdir(home, 'sync', me.userId);
    const keep = tree.mkdir(root.id, 'keep', me.userId);
    const ex = tree.mkdir(root.id, 'excluded', me.userId);
    file(ex.id, 'hidden.txt');
    const rm = file(keep.id, 'rm.txt');
    const pg = file(keep.id, 'purge.txt');
    const outside = tree.mkdir(home, 'outside', me.userId);
    const old = file(outside.id, 'old.txt');
    const base = await touched(c, { folderId: root.id, exIds: [ex.id] });
    assert.ok(base.fileArr.every((x) => x.fileId !== ex.id && x.parentId !== ex.id), 'excluded with its subtree');
    assert.equal(base.fileArr.find((x) => x.fileId === rm.id).path, `${rm.id}/${keep.id}/${root.id}/${home}`);

    // Changes by someone else: alice works in the folder shared with her.
    tree.setActions(root.id, alice.userId, 0xfff);
    const r1 = await touched(ca, { folderId: root.id, sequence: '0' });
    assert.ok(r1.fileArr.some((x) => x.fileId === keep.id && x.actions === 0xfff));
    assert.equal((await ca.request(R.rename, { fid: rm.id, newName: 'renamed.txt' })).resultCode, 0);
    tree.purge(pg.id);
    tree.move(outside.id, keep.id);
    const since = await touched(c, { folderId: root.id, sequence: base.sequence, exIds: [ex.id] });
    const byId = Object.fromEntries(since.fileArr.map((x) => [x.fileId, x]));
    assert.equal(byId[rm.id].fileName, 'renamed.txt');
    assert.equal(byId[pg.id].status, 2);
    assert.equal(byId[outside.id].path, `${outside.id}/${keep.id}/${root.id}/${home}`);
    assert.ok(byId[outside.id].ctime * 1000 < Number(base.sequence), 'a folder older than the sequence');
    assert.equal(byId[old.id], undefined, 'its content comes with a folder poll');
    const poll = await touched(c, { folderId: outside.id, sequence: '-1' });
    assert.deepEqual(poll.fileArr.map((x) => x.fileId), [old.id]);

    await c.request(R.deleteByIds, { fidArr: [keep.id] });
    const after = await touched(c, { folderId: root.id, sequence: since.sequence, exIds: [ex.id] });
    assert.deepEqual(after.fileArr.map((x) => [x.fileId, x.status]), [[keep.id, 1]]);
    tree.restore(keep.id);
    const back = await touched(c, { folderId: root.id, sequence: after.sequence, exIds: [ex.id] });
    assert.ok(back.fileArr.some((x) => x.fileId === keep.id && x.status === 0));
    assert.ok(back.fileArr.some((x) => x.fileId === rm.id && x.status === 0), 'restored with its content');
  });

  await t.test('an item moved into a folder that is removed before the next fetch is listed as removed there', async () => {
    const root = tree.mkdir(home, 'into-removed', me.userId);
    const doomed = tree.mkdir(root.id, 'doomed', me.userId);
    const inside = file(doomed.id, 'was-inside.txt');
    const mover = file(root.id, 'mover.txt');
    const base = await touched(c, { folderId: root.id });
    tree.move(mover.id, doomed.id);
    tree.remove(doomed.id);
    const r = await touched(c, { folderId: root.id, sequence: base.sequence });
    // What was in the folder before goes with the folder's own removal.
    assert.deepEqual(r.fileArr.map((x) => [x.fileId, x.status, x.path]).sort(), [
      [doomed.id, 1, `${doomed.id}/${root.id}/${home}`],
      [mover.id, 1, `${mover.id}/${doomed.id}/${root.id}/${home}`],
    ].sort());
    assert.equal(r.fileArr.findIndex((x) => x.fileId === inside.id), -1);
    // Once reported, not again.
    const again = await touched(c, { folderId: root.id, sequence: r.sequence });
    assert.deepEqual(again.fileArr, []);
  });

  await t.test('an item moved out of the sync folder is reported there as removed, at its old place', async () => {
    const root = tree.mkdir(home, 'leaving', me.userId);
    const sub = tree.mkdir(root.id, 'sub', me.userId);
    const f = file(sub.id, 'f.txt');
    const elsewhere = tree.mkdir(home, 'elsewhere', me.userId);
    const base = await touched(c, { folderId: root.id });
    const m0 = Number((await c.request(R.mtime, { fileIds: [root.id] })).mtimes[0]);
    assert.equal((await c.request(R.move, { fid: f.id, destDirId: elsewhere.id })).resultCode, 0);
    const m1 = Number((await c.request(R.mtime, { fileIds: [root.id] })).mtimes[0]);
    assert.ok(m1 * 1000 > Number(base.sequence) && m1 >= m0);
    const r = await touched(c, { folderId: root.id, sequence: base.sequence });
    assert.deepEqual(r.fileArr.map((x) => [x.fileId, x.status, x.path, x.parentId]), [[f.id, 1, `${f.id}/${sub.id}/${root.id}/${home}`, sub.id]]);
    // Moved within the folder it is an ordinary move; moved back in, present again.
    tree.move(f.id, root.id);
    const back = await touched(c, { folderId: root.id, sequence: r.sequence });
    assert.deepEqual(back.fileArr.map((x) => [x.fileId, x.status, x.parentId]), [[f.id, 0, root.id]]);
  });

  await t.test('sync folder refusals and rootActions, interval', async () => {
    const root = tree.mkdir(home, 'shared-out', me.userId);
    tree.setActions(root.id, alice.userId, 0x1 | 0x20);
    let r = await touched(ca, { folderId: root.id });
    assert.equal(r.resultCode, 0);
    assert.equal(r.rootActions, 0x21);
    assert.equal(r.interval, undefined);
    await httpJson('POST', `${d.controlUrl}/control/interval`, { seconds: 7 });
    tree.setActions(root.id, alice.userId, 0);
    r = await touched(ca, { folderId: root.id });
    assert.equal(r.resultCode, 12);
    assert.equal(r.interval, 7);
    await httpJson('POST', `${d.controlUrl}/control/interval`, { seconds: null });
    tree.remove(root.id);
    assert.equal((await touched(c, { folderId: root.id })).resultCode, 404);
    assert.equal((await touched(c, { folderId: root.id, sequence: '-1' })).resultCode, 101);
    assert.equal((await touched(c, { folderId: root.id, lastPath: 'x/y' })).resultCode, 1);
    assert.equal((await touched(c, { folderId: root.id, sequence: 5 })).resultCode, 1);
  });

  await t.test('control interface changes the tree as another user', async () => {
    const root = tree.mkdir(home, 'ctl', me.userId);
    tree.setActions(root.id, alice.userId, 0xfff);
    const post = async (op, body) => {
      const r = await httpJson('POST', `${d.controlUrl}/control/tree/${op}`, body);
      assert.equal(r.json.ok, true, `${op}: ${r.text}`);
      return r.json;
    };
    const f = (await post('file', { parentId: root.id, name: 'n.txt', content: 'hello' })).item;
    assert.equal(f.creatorId, alice.userId);
    assert.equal(f.versions[0].md5, '5d41402abc4b2a76b9719d911017c592');
    await post('write', { id: f.id, content: 'hello again' });
    await post('lock', { id: f.id });
    const seen = await touched(c, { folderId: root.id });
    const x = seen.fileArr.find((y) => y.fileId === f.id);
    assert.deepEqual([x.currentVersion, x.latestVer, x.fileSize, x.lockedByUser, x.lockedByUserName], [2, 2, 11, alice.userId, alice.name]);
    const bad = await httpJson('POST', `${d.controlUrl}/control/tree/rename`, { id: f.id, name: '' });
    assert.equal(bad.status, 400);
    const state = await httpJson('GET', `${d.controlUrl}/control/tree?id=${root.id}`);
    assert.equal(state.json.tree.children[0].name, 'n.txt');
  });

  await t.test('the tree survives a restart of the double', async () => {
    const d2dir = d.dataDir;
    tree.flush();
    const { Tree } = require('../../double/tree');
    const again = new Tree({ dataDir: d2dir, accounts: d.accounts, log: d.log });
    assert.equal(again.items.size, tree.items.size);
    assert.equal(again.lastSeq, tree.lastSeq);
  });
});
