'use strict';
// The double's tree on disk: a snapshot and a journal of the changes after it. A tree read
// back from its data folder must equal the one in memory after every kind of change.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const C = require('../../double/codes');
const { Tree } = require('../../double/tree');

const accounts = [{ userId: '7001', name: 'me' }, { userId: '7002', name: 'alice' }];
const log = { record() {} };
const blob = (n) => ({ md5: String(n).padStart(32, '0'), size: 100 + n });

// Everything the tree keeps, in a form that compares.
function view(tree) {
  const items = [...tree.items.values()].map(({ children, ...rest }) => ({ ...rest, children: [...children].sort() }))
    .sort((a, b) => a.id.localeCompare(b.id));
  return {
    items, users: [...tree.users.values()], used: accounts.map((a) => tree.usedBytes(a.userId)), departures: tree.departures,
    counters: [tree.lastSeq, tree.floor, tree.nextId, tree.interval],
  };
}

function setUp(t) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-tree-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const open = () => new Tree({ dataDir, accounts, log });
  return { dataDir, open, tree: open() };
}

test('a tree read back from disk equals the tree in memory after every kind of change', (t) => {
  const { open, tree } = setUp(t);
  const me = accounts[0].userId;
  const home = tree.user(me).rootId;
  const aliceHome = tree.user(accounts[1].userId).rootId;
  const top = tree.mkdir(home, 'top', me);
  const inner = tree.mkdir(top.id, 'inner', me);
  const deep = tree.mkdir(inner.id, 'deep', me);
  tree.flush();
  let file;
  const steps = [
    ['a new file deep down (its folders take its sequence)', () => { file = tree.addFile(deep.id, 'a.bin', blob(1), me); }],
    ['a new version', () => tree.newVersion(file.id, blob(2), me)],
    ['a rename', () => tree.rename(file.id, 'b.bin')],
    ['a folder moved to the other owner (its files change owner)', () => tree.move(inner.id, aliceHome)],
    ['a move back (a departure from the other tree)', () => tree.move(inner.id, top.id)],
    ['a grant over a subtree', () => tree.setActions(inner.id, accounts[1].userId, C.ACT_VIEW)],
    ['a lock', () => tree.lock(file.id, me)],
    ['an unlock', () => tree.unlock(file.id)],
    ['a removal', () => tree.remove(inner.id)],
    ['a restore', () => tree.restore(inner.id)],
    ['a purge', () => tree.purge(deep.id)],
    ['a download counted', () => tree.countDownload(me, 555)],
    ['the poll interval and a sequence handed out', () => {
      tree.interval = 9;
      tree.issueSequence();
      tree.save();
    }],
  ];
  for (const [what, step] of steps) {
    step();
    tree.flush();
    assert.deepEqual(view(open()), view(tree), what);
  }
});

test('the journal gives way to a new snapshot once it outgrows the last one, and only its own lines are read', (t) => {
  const { dataDir, open, tree } = setUp(t);
  const me = accounts[0].userId;
  const folder = tree.mkdir(tree.user(me).rootId, 'many', me);
  tree.flush();
  const journal = path.join(dataDir, 'tree.journal');
  const snapshot = path.join(dataDir, 'tree.json');
  const generation = () => JSON.parse(fs.readFileSync(snapshot, 'utf8')).generation;
  const first = generation();
  // Files until a write starts a new snapshot; the journal before it is kept aside.
  let kept = null;
  for (let i = 0; generation() === first; i += 1) {
    assert.ok(i < 10000, 'a new snapshot came');
    if (fs.existsSync(journal)) kept = fs.readFileSync(journal);
    tree.addFile(folder.id, `f${i}.bin`, blob(i), me);
    tree.flush();
  }
  assert.ok(kept && kept.length > 0, 'the journal was written before the snapshot');
  assert.equal(fs.existsSync(journal), false, 'the new snapshot holds the journal\'s changes');
  assert.deepEqual(view(open()), view(tree));

  // The process ended between the new snapshot and the journal's removal: the old lines
  // would put older states over the snapshot's.
  fs.writeFileSync(journal, kept);
  assert.deepEqual(view(open()), view(tree), 'the previous generation\'s lines left out');

  // A write cut short at the end of the journal is left out; the complete lines before it count.
  fs.rmSync(journal);
  tree.addFile(folder.id, 'last.bin', blob(1), me);
  tree.flush();
  const whole = view(tree);
  fs.appendFileSync(journal, '{"generation":');
  assert.deepEqual(view(open()), whole, 'a cut line');
});
