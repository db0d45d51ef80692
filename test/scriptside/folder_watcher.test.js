'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { FolderWatcher, planBatch } = require('../../scriptside/folder_watcher');
const { sleep, until } = require('../helpers/wait');

// Stands in for the module: records the four item events.
function fakeModule() {
  const calls = [];
  const rec = (op) => (...args) => calls.push([op, ...args]);
  return {
    calls,
    createAnItem: rec('createAnItem'),
    removeAnItem: rec('removeAnItem'),
    renameAnItem: rec('renameAnItem'),
    newVersion: rec('newVersion'),
  };
}

// Waits until the watcher has reported all it gathered and has taken in no notification for
// quietMs: anything reported late would have come by then.
async function settled(w, quietMs) {
  let seen = -1;
  let quietSince = 0;
  await until(() => {
    const now = Date.now();
    if (w.busy || w.eventCount !== seen) {
      seen = w.eventCount;
      quietSince = now;
      return false;
    }
    return now - quietSince >= quietMs;
  }, { what: 'the watcher to settle' });
}

function makeTree(root, tree) {
  for (const [rel, content] of Object.entries(tree)) {
    const abs = path.join(root, rel);
    if (content === null) fs.mkdirSync(abs, { recursive: true });
    else {
      fs.mkdirSync(path.dirname(abs), { recursive: true });
      fs.writeFileSync(abs, content);
    }
  }
}

// Each case: a tree present before watching, what the user does, and the module calls that
// must come out (paths relative to the sync folder).
const cases = [
  { name: 'a new file', tree: {}, act: (p) => fs.writeFileSync(p('new.txt'), 'hello'),
    want: [['createAnItem', 'new.txt']] },
  { name: 'a new folder tree is one creation of its top folder', tree: {},
    act: (p) => { fs.mkdirSync(p('n/m'), { recursive: true }); fs.writeFileSync(p('n/m/q.txt'), '1'); fs.writeFileSync(p('n/r.txt'), '2'); },
    want: [['createAnItem', 'n']] },
  { name: 'a written file', tree: { 'f.txt': 'one' }, act: (p) => fs.appendFileSync(p('f.txt'), ' two'),
    want: [['newVersion', 'f.txt']] },
  { name: 'a renamed file', tree: { 'a.txt': 'x' }, act: (p) => fs.renameSync(p('a.txt'), p('b.txt')),
    want: [['renameAnItem', 'a.txt', 'b.txt']] },
  { name: 'a file moved into a subfolder', tree: { 'a.txt': 'x', 'sub': null },
    act: (p) => fs.renameSync(p('a.txt'), p('sub/a.txt')), want: [['renameAnItem', 'a.txt', 'sub/a.txt']] },
  { name: 'a renamed folder is one rename, its content moves with it',
    tree: { 'd/e/f.txt': 'x', 'd/g.txt': 'y' }, act: (p) => fs.renameSync(p('d'), p('D')),
    want: [['renameAnItem', 'd', 'D']] },
  { name: 'a folder renamed, then a file beside it moved into it', tree: { 'notes/k.txt': 'k', 'a.txt': 'x' },
    act: (p) => { fs.renameSync(p('notes'), p('文件')); fs.renameSync(p('a.txt'), p('文件/a.txt')); },
    want: [['renameAnItem', 'notes', '文件'], ['renameAnItem', 'a.txt', '文件/a.txt']] },
  // The file system gives the new file the number the removed one had.
  { name: 'a file removed and a new one written at once: a removal and a new item', tree: { 'old.bin': 'x', 'keep.txt': 'k' },
    act: (p) => { fs.rmSync(p('old.bin')); fs.writeFileSync(p('new.txt'), 'new'); },
    want: [['createAnItem', 'new.txt'], ['removeAnItem', 'old.bin']], unordered: true },
  { name: 'a new folder and a file moved into it: the move, then the folder', tree: { 'old/x.bin': 'x' },
    act: (p) => { fs.mkdirSync(p('new')); fs.renameSync(p('old/x.bin'), p('new/x.bin')); },
    want: [['renameAnItem', 'old/x.bin', 'new/x.bin'], ['createAnItem', 'new']] },
  // Its removal must wait with the moved file's addition, or the move comes as a rename onto
  // a known item after a removal of the target.
  { name: 'a file moved over a known one in another folder: the old name removed, a new version at the target',
    tree: { 'a/x.txt': 'one', 'b/x.txt': 'two' }, act: (p) => fs.renameSync(p('a/x.txt'), p('b/x.txt')),
    want: [['removeAnItem', 'a/x.txt'], ['newVersion', 'b/x.txt']] },
  { name: 'a removed file', tree: { 'f.txt': 'x', 'keep.txt': 'k' }, act: (p) => fs.rmSync(p('f.txt')),
    want: [['removeAnItem', 'f.txt']] },
  { name: 'a removed folder tree is one removal of its top folder',
    tree: { 'd/e/f.txt': 'x', 'd/g.txt': 'y' }, act: (p) => fs.rmSync(p('d'), { recursive: true }),
    want: [['removeAnItem', 'd']] },
  { name: 'a save through a temporary file renamed over the original', tree: { 'doc.txt': 'v1' },
    act: (p) => { fs.writeFileSync(p('doc.txt.tmp~'), 'version 2'); fs.renameSync(p('doc.txt.tmp~'), p('doc.txt')); },
    want: [['newVersion', 'doc.txt']] },
  { name: 'a save that renames the original to a backup, writes anew and drops the backup', tree: { 'doc.txt': 'v1' },
    act: (p) => { fs.renameSync(p('doc.txt'), p('doc.txt~')); fs.writeFileSync(p('doc.txt'), 'version 2'); fs.rmSync(p('doc.txt~')); },
    want: [['newVersion', 'doc.txt']] },
  // The plain file made last shows that the watcher has taken in what came before it.
  { name: 'hidden items, the marker file and download temporaries are not reported', tree: { 'd': null },
    act: (p) => { fs.writeFileSync(p('.hidden'), 'h'); fs.writeFileSync(p('d/.vorelmark'), '{}');
      fs.writeFileSync(p('d/MARK'), '{}'); fs.writeFileSync(p('x.bin.voreltemp'), 't');
      fs.mkdirSync(p('.cache/sub'), { recursive: true }); fs.writeFileSync(p('.cache/sub/z'), 'z');
      fs.writeFileSync(p('plain.txt'), 'p'); },
    want: [['createAnItem', 'plain.txt']] },
  { name: 'a file renamed, then written', tree: { 'a.txt': 'x' },
    act: (p) => { fs.renameSync(p('a.txt'), p('b.txt')); fs.appendFileSync(p('b.txt'), 'more'); },
    want: [['renameAnItem', 'a.txt', 'b.txt'], ['newVersion', 'b.txt']] },
  { name: 'a file renamed away and a new one made under the old name', tree: { 'a.txt': 'x' },
    act: (p) => { fs.renameSync(p('a.txt'), p('b.txt')); fs.writeFileSync(p('a.txt'), 'new'); },
    want: [['renameAnItem', 'a.txt', 'b.txt'], ['createAnItem', 'a.txt']] },
  // A folder's watch must cover what is made in it before the watch was there, however deep,
  // and follow a folder renamed or moved in: writes long after such a change are seen too.
  { name: 'a folder tree made at once, then a file written deep inside it', tree: {},
    act: async (p, reported) => { fs.mkdirSync(p('n/m/k'), { recursive: true }); await reported(1); fs.writeFileSync(p('n/m/k/q.txt'), 'q'); },
    want: [['createAnItem', 'n'], ['createAnItem', 'n/m/k/q.txt']] },
  { name: 'a folder renamed, then a file in its subfolder written', tree: { 'd/e/f.txt': 'x' },
    act: async (p, reported) => { fs.renameSync(p('d'), p('D')); await reported(1); fs.appendFileSync(p('D/e/f.txt'), 'y'); },
    want: [['renameAnItem', 'd', 'D'], ['newVersion', 'D/e/f.txt']] },
  { name: 'a folder tree moved in from outside, then a file in it written', tree: {},
    act: async (p, reported, outside) => {
      fs.mkdirSync(outside('t/u'), { recursive: true });
      fs.writeFileSync(outside('t/u/v.txt'), 'v');
      fs.renameSync(outside('t'), p('t'));
      await reported(1);
      fs.appendFileSync(p('t/u/v.txt'), 'w');
    },
    want: [['createAnItem', 't'], ['newVersion', 't/u/v.txt']] },
  // The plain file written last shows that the write outside would have been taken in by now.
  { name: 'a folder moved out, then written outside: only its removal', tree: { 'o/p/r.txt': 'r', 'keep.txt': 'k' },
    act: async (p, reported, outside) => {
      fs.renameSync(p('o'), outside('o'));
      await reported(1);
      fs.appendFileSync(outside('o/p/r.txt'), 'more');
      fs.writeFileSync(outside('o/p/s.txt'), 's');
      fs.writeFileSync(p('last.txt'), 'l');
    },
    want: [['removeAnItem', 'o'], ['createAnItem', 'last.txt']] },
  // Batches end every maxDelayMs while the writes go on, far more often than a pause between
  // two writes could reach settleMs on a loaded machine.
  { name: 'a file still being written is reported once, when the writes stop', tree: { 'old.bin': 'x' },
    options: { settleMs: 1500, maxDelayMs: 150 },
    act: async (p) => {
      for (let i = 0; i < 12; i++) {
        fs.appendFileSync(p('big.bin'), 'chunk');
        fs.appendFileSync(p('old.bin'), 'chunk');
        await sleep(60);
      }
    },
    want: [['createAnItem', 'big.bin'], ['newVersion', 'old.bin']] },
];

test('the watcher reports what the user did to the module, with absolute paths', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-watch-'));
      const elsewhere = `${root}-outside`;
      try {
        makeTree(root, c.tree);
        fs.mkdirSync(elsewhere);
        const mod = fakeModule();
        // settleMs leaves room for the notifications of one step to come spread out.
        const w = new FolderWatcher(root, mod, { settleMs: 500, maxDelayMs: 2000, markerFileName: 'MARK', ...c.options });
        await w.start();
        try {
          const reported = (n) => until(() => mod.calls.length >= n, { what: `${n} calls` });
          await c.act((rel) => path.join(root, rel), reported, (rel) => path.join(elsewhere, rel));
          await until(() => mod.calls.length >= c.want.length, { what: `${c.want.length} calls` })
            .catch((e) => assert.fail(`${e.message}, got ${JSON.stringify(mod.calls)}`));
          await settled(w, 600);
          const want = c.want.map(([op, ...rels]) => [op, ...rels.map((r) => path.join(root, r))]);
          // Calls of unrelated items may come in either order.
          const order = (calls) => (c.unordered ? [...calls].sort() : calls);
          assert.deepEqual(order(mod.calls), order(want));
        } finally {
          await w.close();
        }
      } finally {
        fs.rmSync(root, { recursive: true, force: true });
        fs.rmSync(elsewhere, { recursive: true, force: true });
      }
    });
  }
});

test('batches that the notifications alone cannot tell apart', async (t) => {
  const f = (ino, extra = {}) => ({ dev: 1, ino, dir: false, mtimeMs: 10, size: 3, ...extra });
  const d = (ino) => ({ dev: 1, ino, dir: true, mtimeMs: 10, size: 0 });
  const table = [
    { name: 'a known temporary renamed over the original: old name removed, new content at the target',
      batch: { vanished: [['doc', f(1)], ['doc.tmp', f(2)]], appeared: [['doc', f(2)]] },
      want: [['removeAnItem', 'doc.tmp'], ['newVersion', 'doc']] },
    { name: 'a rename across folders that also changed the size',
      batch: { vanished: [['a/x', f(5)]], appeared: [['b/x', f(5, { size: 9 })]] },
      want: [['renameAnItem', 'a/x', 'b/x'], ['newVersion', 'b/x']] },
    { name: 'a folder moved and a new file made inside it',
      batch: { vanished: [['p', d(7)], ['p/k', f(8)]], appeared: [['q/p', d(7)], ['q/p/k', f(8)], ['q/p/new', f(9)]] },
      want: [['renameAnItem', 'p', 'q/p'], ['createAnItem', 'q/p/new']] },
    { name: 'a folder renamed and a file moved deeper inside it in one go',
      batch: { vanished: [['D', d(20)], ['D/f', f(21)], ['D/sub', d(22)]], appeared: [['E', d(20)], ['E/sub', d(22)], ['E/sub/f', f(21)]] },
      want: [['renameAnItem', 'D', 'E'], ['renameAnItem', 'E/f', 'E/sub/f']] },
    // A rename into a folder renamed in the same batch needs that folder's new name first.
    { name: 'a folder renamed and a file moved into it from beside it, the file\'s name first',
      batch: { vanished: [['notes', d(40)], ['a.txt', f(41)]], appeared: [['文件', d(40)], ['文件/a.txt', f(41)]] },
      want: [['renameAnItem', 'notes', '文件'], ['renameAnItem', 'a.txt', '文件/a.txt']] },
    { name: 'a subfolder moved out to a new name and its old folder moved into it',
      batch: { vanished: [['X', d(42)], ['X/Y', d(43)]], appeared: [['Z', d(43)], ['Z/X', d(42)]] },
      want: [['renameAnItem', 'X/Y', 'Z'], ['renameAnItem', 'X', 'Z/X']] },
    { name: 'a file moved out of a folder that moved deeper: named where it was before',
      batch: { vanished: [['P', d(44)], ['P/k', f(45)]], appeared: [['Q/P', d(44)], ['k', f(45)]] },
      want: [['renameAnItem', 'P/k', 'k'], ['renameAnItem', 'P', 'Q/P']] },
    { name: 'a new file with the inode number of a removed one, made after it: no rename',
      batch: { vanished: [['old.bin', f(48, { birth: 1000 })]], appeared: [['new.txt', f(48, { birth: 2000 })]] },
      want: [['removeAnItem', 'old.bin'], ['createAnItem', 'new.txt']] },
    { name: 'where the stats have no creation times, the inode number alone pairs',
      batch: { vanished: [['old.bin', f(49, { birth: 1000 })]], appeared: [['new.txt', f(49, { birth: 2000 })]] },
      options: { birth: false }, want: [['renameAnItem', 'old.bin', 'new.txt']] },
    { name: 'a new folder with a file moved into it: the move, then the folder and its other content one by one',
      batch: { vanished: [['old/x.bin', f(50)]], appeared: [['new', d(51)], ['new/x.bin', f(50)], ['new/a.txt', f(52)], ['new/sub', d(53)], ['new/sub/b.txt', f(54)]] },
      want: [['renameAnItem', 'old/x.bin', 'new/x.bin'], ['createAnItem', 'new'], ['createAnItem', 'new/a.txt'], ['createAnItem', 'new/sub']] },
    { name: 'a file removed inside a folder that was removed too',
      batch: { vanished: [['g', d(3)], ['g/h', { dir: false }]], appeared: [] },
      want: [['removeAnItem', 'g']] },
    { name: 'a write to a file inside a new folder is the folder creation only',
      batch: { vanished: [], appeared: [['n', d(4)], ['n/a', f(5)]], changed: ['n/a'] },
      want: [['createAnItem', 'n']] },
    // Items that appeared and went again before they were reported: a download of the
    // engine's own (the addition of its final name), then the user's rename of it.
    { name: 'an item that came and went turns up under another name: its rename',
      batch: { vanished: [], appeared: [['renamed.txt', f(30)]] }, passing: [['fetched.txt', f(30)]],
      want: [['renameAnItem', 'fetched.txt', 'renamed.txt']] },
    { name: 'an item that came and went and replaced a known file: that file\'s new version',
      batch: { vanished: [['doc', f(31)]], appeared: [['doc', f(32)]] }, passing: [['doc.tmp', f(32)]],
      want: [['newVersion', 'doc']] },
    // The engine renamed a known file for a server rename and the user renamed it again at
    // once: the engine holds the row under the middle name.
    { name: 'an item renamed twice, the middle name gone again: each step',
      batch: { vanished: [['a.txt', f(35)]], appeared: [['c.txt', f(35)]] }, passing: [['b.txt', f(35)]],
      want: [['renameAnItem', 'a.txt', 'b.txt'], ['renameAnItem', 'b.txt', 'c.txt']] },
    // A file made in a folder just before the folder moved (the user's, or the engine's for a
    // server move) was never reported: the folder's rename does not bring it.
    { name: 'an item that came and went inside a folder that moved: the move, then the item at its new place',
      batch: { vanished: [['F', d(36)], ['F/sub', d(37)], ['F/sub/k', f(38)]],
        appeared: [['G/F', d(36)], ['G/F/sub', d(37)], ['G/F/sub/k', f(38)], ['G/F/sub/new', f(39)]] },
      passing: [['F/sub/new', f(39)]],
      want: [['renameAnItem', 'F', 'G/F'], ['createAnItem', 'G/F/sub/new']] },
    { name: 'another identity than the one that came and went: a new item',
      batch: { vanished: [], appeared: [['new.txt', f(33)]] }, passing: [['fetched.txt', f(34)]],
      want: [['createAnItem', 'new.txt']] },
  ];
  for (const c of table) {
    await t.test(c.name, () => {
      const calls = planBatch({
        vanished: new Map(c.batch.vanished), appeared: new Map(c.batch.appeared), changed: new Set(c.batch.changed || []),
      }, new Map(c.passing || []), c.options);
      assert.deepEqual(calls.map(({ op, paths }) => [op, ...paths]), c.want);
    });
  }
});

test('a download renamed or removed at once by the user is reported as that rename or removal', async () => {
  // Driven by hand: the engine's download appears as the addition of its final name, and the
  // user renames it before the watcher has reported anything; the engine knows the file.
  const mod = fakeModule();
  const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 300 });
  const st = (ino) => ({ dev: 1, ino, mtimeMs: 5, size: 3, isDirectory: () => false });
  w._ready = true;
  try {
    w._onEvent('add', '/sync/fetched.txt', st(40));
    w._onEvent('unlink', '/sync/fetched.txt', undefined);
    w._onEvent('add', '/sync/renamed.txt', st(40));
    // A file that appeared and went again, its identity not seen again: the engine may have
    // put it there (a download, a rename of its own), so it hears of the removal.
    w._onEvent('add', '/sync/scratch.txt', st(41));
    w._onEvent('unlink', '/sync/scratch.txt', undefined);
    await until(() => mod.calls.length >= 2, { what: 'the rename and the removal' });
    await settled(w, 400);
    assert.deepEqual(mod.calls, [['renameAnItem', '/sync/fetched.txt', '/sync/renamed.txt'], ['removeAnItem', '/sync/scratch.txt']]);

    // A known file that the engine renames (a server's rename) and the user removes at once:
    // both names are reported gone, and the engine removes the item it holds under the new one.
    mod.calls.length = 0;
    w._onEvent('add', '/sync/old.txt', st(42));
    await settled(w, 200);
    mod.calls.length = 0;
    w._onEvent('unlink', '/sync/old.txt', undefined);
    w._onEvent('add', '/sync/new.txt', st(42));
    w._onEvent('unlink', '/sync/new.txt', undefined);
    await until(() => mod.calls.length >= 2, { what: 'both removals' });
    await settled(w, 400);
    assert.deepEqual(mod.calls.sort(), [['removeAnItem', '/sync/new.txt'], ['removeAnItem', '/sync/old.txt']]);
  } finally {
    await w.close();
  }
});

test('a file saved through a temporary file between two renames keeps the item: each rename and a new version', async (t) => {
  // Driven by hand: the notifications as they come when the steps are apart in time (at once,
  // the file system reports only the first name gone and the last one there). The save gives
  // the file another identity; the rename after it must still pair with the first name, or
  // the engine hears of a removal (the server item goes, with any version another client made
  // of it) and a new file. Each step is reported, through the name held between them: the
  // engine may know the item under either name (the first step may be its own).
  const st = (ino, mtimeMs) => ({ dev: 1, ino, mtimeMs, size: 3, isDirectory: () => false });
  const cases = [
    { name: 'the save reported as a change',
      events: [['unlink', 'a.txt'], ['add', 'b.txt', st(50, 5)], ['change', 'b.txt', st(51, 9)],
        ['unlink', 'b.txt'], ['add', 'c.txt', st(51, 9)]] },
    { name: 'the save reported as a removal and an addition',
      events: [['unlink', 'a.txt'], ['add', 'b.txt', st(50, 5)], ['unlink', 'b.txt'], ['add', 'b.txt', st(51, 9)],
        ['unlink', 'b.txt'], ['add', 'c.txt', st(51, 9)]] },
    { name: 'the first rename reported before the save',
      events: [['unlink', 'a.txt'], ['add', 'b.txt', st(50, 5)], ['report'], ['change', 'b.txt', st(51, 9)],
        ['unlink', 'b.txt'], ['add', 'c.txt', st(51, 9)]] },
  ];
  const want = [['renameAnItem', 'a.txt', 'b.txt'], ['renameAnItem', 'b.txt', 'c.txt'], ['newVersion', 'c.txt']];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const mod = fakeModule();
      const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 300 });
      w._onEvent('add', '/sync/a.txt', st(50, 5));
      w._ready = true;
      try {
        for (const [kind, rel, stats] of c.events) {
          if (kind === 'report') {
            const before = mod.calls.length;
            await until(() => mod.calls.length > before, { what: 'the first rename' });
            await settled(w, 100);
          } else {
            w._onEvent(kind, `/sync/${rel}`, stats);
          }
        }
        await until(() => mod.calls.length >= want.length, { what: `${want.length} calls` })
          .catch((e) => assert.fail(`${e.message}, got ${JSON.stringify(mod.calls)}`));
        await settled(w, 400);
        assert.deepEqual(mod.calls, want.map(([op, ...rels]) => [op, ...rels.map((r) => `/sync/${r}`)]));
      } finally {
        await w.close();
      }
    });
  }
});

test('a folder moved into another that then moves on is renamed to its last place, however late the second move', async () => {
  // Driven by hand. The first move's removal is past the pairing window when the second move
  // comes, whose removal holds the additions back: reported alone, the first removal deleted
  // the folder, and its addition at the last place then found it nowhere.
  const st = (ino, dir) => ({ dev: 1, ino, mtimeMs: 5, size: dir ? 0 : 3, isDirectory: () => dir });
  const mod = fakeModule();
  const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 300 });
  const known = [['addDir', 'U', st(1, true)], ['addDir', 'U/A', st(2, true)], ['add', 'U/A/e.txt', st(3, false)],
    ['addDir', 'U/I', st(4, true)], ['addDir', 'C', st(5, true)]];
  for (const [kind, rel, stats] of known) w._onEvent(kind, `/sync/${rel}`, stats);
  w._ready = true;
  try {
    w._onEvent('unlinkDir', '/sync/U/A');
    w._onEvent('addDir', '/sync/U/I/A', st(2, true));
    w._onEvent('add', '/sync/U/I/A/e.txt', st(3, false));
    for (const rel of w._removedAt.keys()) w._removedAt.set(rel, Date.now() - 1000);
    w._onEvent('unlinkDir', '/sync/U/I');
    w._onEvent('addDir', '/sync/C/I', st(4, true));
    w._onEvent('addDir', '/sync/C/I/A', st(2, true));
    w._onEvent('add', '/sync/C/I/A/e.txt', st(3, false));
    const want = [['renameAnItem', 'U/I', 'C/I'], ['renameAnItem', 'U/A', 'U/I/A'], ['renameAnItem', 'U/I/A', 'C/I/A']];
    await until(() => mod.calls.length >= want.length, { what: `${want.length} calls` })
      .catch((e) => assert.fail(`${e.message}, got ${JSON.stringify(mod.calls)}`));
    await settled(w, 400);
    assert.deepEqual(mod.calls, want.map(([op, ...rels]) => [op, ...rels.map((r) => `/sync/${r}`)]));
  } finally {
    await w.close();
  }
});

test('an item of a moved folder that does not turn up at the new place is reported once its window ran out', async (t) => {
  // Driven by hand. The folder's rename comes first; an item inside it that was removed
  // (before the move or after it) is never named at the new place, and without its removal
  // its row stayed synchronised with no file. One that turns up elsewhere went there from the
  // folder's new place.
  const st = (ino, dir) => ({ dev: 1, ino, mtimeMs: 5, size: dir ? 0 : 3, isDirectory: () => dir });
  const cases = [
    { name: 'removed before the move',
      events: [['unlink', 'd/h.txt'], ['unlinkDir', 'd'], ['addDir', 'D', st(30, true)], ['add', 'D/g.txt', st(31, false)]],
      want: [['renameAnItem', 'd', 'D'], ['removeAnItem', 'D/h.txt']] },
    { name: 'its addition at the new place comes late: nothing more',
      events: [['unlinkDir', 'd'], ['addDir', 'D', st(30, true)], ['report'], ['add', 'D/g.txt', st(31, false)],
        ['add', 'D/h.txt', st(32, false)]],
      want: [['renameAnItem', 'd', 'D']] },
    { name: 'it turns up elsewhere after the rename was reported',
      events: [['unlinkDir', 'd'], ['addDir', 'D', st(30, true)], ['add', 'D/g.txt', st(31, false)], ['report'],
        ['add', 'h.txt', st(32, false)]],
      want: [['renameAnItem', 'd', 'D'], ['renameAnItem', 'D/h.txt', 'h.txt']] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const mod = fakeModule();
      const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 100, movedWindowMs: 400 });
      w._onEvent('addDir', '/sync/d', st(30, true));
      w._onEvent('add', '/sync/d/g.txt', st(31, false));
      w._onEvent('add', '/sync/d/h.txt', st(32, false));
      w._ready = true;
      try {
        for (const [kind, rel, stats] of c.events) {
          if (kind === 'report') await until(() => mod.calls.length > 0, { what: 'the folder\'s rename' });
          else w._onEvent(kind, `/sync/${rel}`, stats);
        }
        await until(() => mod.calls.length >= c.want.length, { what: `${c.want.length} calls` })
          .catch((e) => assert.fail(`${e.message}, got ${JSON.stringify(mod.calls)}`));
        // Past the window: anything still to come from it has come.
        const windowEnds = Date.now() + 500;
        await until(() => Date.now() > windowEnds && w._movedTimer === null, { what: 'the window to run out' });
        await settled(w, 100);
        assert.deepEqual(mod.calls, c.want.map(([op, ...rels]) => [op, ...rels.map((r) => `/sync/${r}`)]));
      } finally {
        await w.close();
      }
    });
  }
});

test('a rename whose addition comes late is still one rename', async () => {
  // Driven by hand: the notifications of a large moved tree arrive spread out in time.
  const mod = fakeModule();
  // The removals wait for their pair far longer than the steps below take, even on a loaded
  // machine; the flushes every settleMs go by meanwhile.
  const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 3000 });
  const st = (ino, dir) => ({ dev: 1, ino, mtimeMs: 5, size: dir ? 0 : 3, isDirectory: () => dir });
  const flushes = () => new Promise((resolve) => {
    let n = 0;
    const count = () => {
      n += 1;
      if (n < 3) return;
      w.off('flushed', count);
      resolve();
    };
    w.on('flushed', count);
  });
  w._onEvent('addDir', '/sync/top', st(10, true));
  w._onEvent('add', '/sync/top/a', st(11, false));
  w._onEvent('add', '/sync/gone.txt', st(12, false));
  w._ready = true;
  try {
    const started = Date.now();
    let going = flushes();
    w._onEvent('unlinkDir', '/sync/top', undefined);
    w._onEvent('unlink', '/sync/gone.txt', undefined);
    await going; // several flushes go by
    assert.deepEqual(mod.calls, []);
    going = flushes();
    w._onEvent('addDir', '/sync/TOP', st(10, true));
    await going;
    w._onEvent('add', '/sync/TOP/a', st(11, false)); // a straggler of the same move
    assert.ok(Date.now() - started < 3000, 'the steps took longer than the pairing window');
    await until(() => mod.calls.length >= 2, { what: 'the rename and the removal' });
    await settled(w, 300);
    assert.deepEqual(mod.calls, [['renameAnItem', '/sync/top', '/sync/TOP'], ['removeAnItem', '/sync/gone.txt']]);
  } finally {
    await w.close();
  }
});

test('late notifications for the content of a renamed folder add nothing to its rename', async (t) => {
  const st = (ino, dir) => ({ dev: 1, ino, mtimeMs: 5, size: dir ? 0 : 3, isDirectory: () => dir });
  // The content's own removal and addition come after the folder's: at once, before the batch
  // is planned and the folder's rename reported, or after it has been reported.
  const cases = [
    { name: 'before the rename is reported', waitForRename: false },
    { name: 'after the rename is reported', waitForRename: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const mod = fakeModule();
      const w = new FolderWatcher('/sync', mod, { settleMs: 50, maxDelayMs: 100, pairWindowMs: 300 });
      w._onEvent('addDir', '/sync/d', st(30, true));
      w._onEvent('add', '/sync/d/g.txt', st(31, false));
      w._ready = true;
      try {
        w._onEvent('unlinkDir', '/sync/d', undefined);
        w._onEvent('addDir', '/sync/D', st(30, true));
        if (c.waitForRename) await until(() => mod.calls.length > 0, { what: 'the rename' });
        w._onEvent('unlink', '/sync/d/g.txt', undefined);
        w._onEvent('add', '/sync/D/g.txt', st(31, false));
        await until(() => mod.calls.length > 0, { what: 'the rename' });
        await settled(w, 500);
        assert.deepEqual(mod.calls, [['renameAnItem', '/sync/d', '/sync/D']]);
      } finally {
        await w.close();
      }
    });
  }
});

test('a folder the system refuses to watch for its limit of watches is said once, clearly', async () => {
  // The system's refusal as inotify gives it when fs.inotify.max_user_watches is reached: for
  // every folder below the sync folder here.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-watch-'));
  try {
    makeTree(root, { 'a/x.txt': 'x', 'b/c/y.txt': 'y' });
    const watch = (abs, ...rest) => {
      if (abs !== root) throw Object.assign(new Error(`ENOSPC: System limit for number of file watchers reached, watch '${abs}'`), { code: 'ENOSPC' });
      return fs.watch(abs, ...rest);
    };
    const mod = fakeModule();
    const w = new FolderWatcher(root, mod, { settleMs: 100, watch });
    const errors = [];
    w.on('watchError', (e) => errors.push(e));
    await w.start();
    try {
      fs.writeFileSync(path.join(root, 'new.txt'), 'n');
      await until(() => mod.calls.length >= 1, { what: 'the new file' });
      assert.deepEqual(mod.calls, [['createAnItem', path.join(root, 'new.txt')]]);
      assert.equal(errors.length, 1);
      assert.match(errors[0].message, /limit of watched folders.*fs\.inotify\.max_user_watches/);
    } finally {
      await w.close();
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
