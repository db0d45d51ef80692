'use strict';
// The controller and the local half of the engine through the module: start-up with the
// stored folders, the full scan, local events, and the unmounted-root rule.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Account, startNotifier, runEngine, scanEnded } = require('./helpers');
const { until } = require('../helpers/wait');

const LOCAL_NEW = 3;
const LOCAL_MODIFIED = 8;
const LOCAL_DELETED = 4;
const LOCAL_RENAMED = 5;

let notifier;
test.before(async () => { notifier = await startNotifier(); });
test.after(() => notifier.server.close());

// Runs the engine until the start-up scan of folder syncId has ended, with `body` after it.
async function runScan(acc, syncId, body = '', options = {}) {
  const from = notifier.seen.status.length;
  const r = await runEngine(acc, notifier.port, `await step('scanned');\n${body}`, {
    ...options,
    steps: {
      scanned: () => until(() => scanEnded(notifier, syncId, from), { what: `the scan of folder ${syncId}` }),
      ...options.steps,
    },
  });
  assert.strictEqual(r.status, 0, r.stderr);
  return r;
}

test('start-up starts every stored folder of status 0 with a full scan, and reports it', async () => {
  const acc = new Account();
  acc.addFolder(1, 'One', { 'a.txt': 'a', 'sub/b.txt': 'b' });
  acc.addFolder(2, 'Two', { 'c.txt': 'c' });
  acc.addFolder(3, 'Off', { 'd.txt': 'd' }, { status: 1 });
  const from = notifier.seen.status.length;
  const counts = (task) => notifier.seen.status.slice(from).some((s) => s.task === task && s.text.includes('待上传文件'));
  const r = await runEngine(acc, notifier.port, `await step('reported');`, {
    steps: { reported: () => until(() => counts(1) && counts(2), { what: 'the counts of folders 1 and 2' }) },
  });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /begin getSyncFolders:555\.\.\./, 'the account id comes from the user table');
  assert.ok(fs.existsSync(path.join(acc.data, 'trash', '1')));
  assert.ok(fs.existsSync(path.join(acc.data, 'trash', '2')));
  assert.strictEqual(acc.rows(3), null, 'a stopped folder gets no engine');
  const one = acc.rows(1);
  assert.strictEqual(one['./One'].l_status, 0);
  for (const p of ['./One/a.txt', './One/sub', './One/sub/b.txt']) {
    assert.strictEqual(one[p].l_status, LOCAL_NEW, p);
  }
  assert.strictEqual(acc.rows(2)['./Two/c.txt'].l_status, LOCAL_NEW);
  const texts = notifier.seen.status.slice(from).filter((s) => s.task === 2).map((s) => s.text);
  assert.ok(texts.some((x) => x.includes('待上传文件:1个')), JSON.stringify(texts));
});

// Takes more than 10 s: the re-walk of a new folder comes 10 s after its creation event.
test('local events are recorded, and a new folder is walked again while it fills', async () => {
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'keep.txt': 'k', 'gone.txt': 'g' });
  await runScan(acc, 1);
  acc.acceptEverything(1);
  const L = JSON.stringify(local);
  // createAnItem walks the new folder before it returns: what comes into it after that is
  // found by the re-walk only.
  await runScan(acc, 1, `
    const L = ${L};
    fs.mkdirSync(path.join(L, 'big'));
    fs.writeFileSync(path.join(L, 'big', 'one.txt'), '1');
    v.createAnItem(path.join(L, 'big'));
    fs.mkdirSync(path.join(L, 'big', 'later'));
    fs.writeFileSync(path.join(L, 'big', 'later', 'two.txt'), '2');  // the copy goes on
    fs.writeFileSync(path.join(L, 'keep.txt'), 'changed');
    fs.utimesSync(path.join(L, 'keep.txt'), 5000, 5000);
    v.newVersion(path.join(L, 'keep.txt'));
    fs.unlinkSync(path.join(L, 'gone.txt'));
    v.removeAnItem(path.join(L, 'gone.txt'));
    fs.mkdirSync(path.join(L, 'dir'));
    v.createAnItem(path.join(L, 'dir'));
    // bad input: nothing of this may change a row or stop the engine
    v.removeAnItem(path.join(L, 'never-was.txt'));
    v.renameAnItem(path.join(L, 'nope'), path.join(L, 'nope2'));
    v.createAnItem('/somewhere/else/x.txt');
    v.newVersion(path.join(L, 'vanished.txt'));
    await step('rewalked');
  `, { steps: { rewalked: () => until(() => acc.rows(1)['./Docs/big/later/two.txt'], { what: 'the re-walk' }) } });
  const rows = acc.rows(1);
  assert.strictEqual(rows['./Docs/big'].l_status, LOCAL_NEW);
  assert.strictEqual(rows['./Docs/big/one.txt'].l_status, LOCAL_NEW);
  assert.strictEqual(rows['./Docs/big/later/two.txt'].l_status, LOCAL_NEW, 're-walk recorded the late file');
  assert.strictEqual(rows['./Docs/keep.txt'].l_status, LOCAL_MODIFIED);
  assert.strictEqual(rows['./Docs/gone.txt'].l_status, LOCAL_DELETED);
  assert.strictEqual(rows['./Docs/dir'].l_status, LOCAL_NEW);
  assert.ok(!rows['./Docs/nope2'] && !rows['./Docs/never-was.txt']);
});

test('a changed file with the right is marked, and a folder renamed while stopped is found', async () => {
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'f.txt': 'one', 'old/x.txt': 'x' });
  await runScan(acc, 1);
  acc.acceptEverything(1);
  fs.writeFileSync(path.join(local, 'f.txt'), 'two');
  fs.utimesSync(path.join(local, 'f.txt'), 6000, 6000);
  fs.renameSync(path.join(local, 'old'), path.join(local, 'new'));
  await runScan(acc, 1);
  const rows = acc.rows(1);
  // New local items carry their parent's rights plus delete, rename and new version.
  assert.strictEqual(rows['./Docs/f.txt'].l_status, LOCAL_MODIFIED);
  assert.strictEqual(rows['./Docs/new'].l_status, LOCAL_RENAMED);
  assert.ok(rows['./Docs/new/x.txt']);
  assert.ok(!rows['./Docs/old']);
});

test('a missing or bare sync root is not scanned: nothing is removed, the user is told', async () => {
  const acc = new Account();
  const local = acc.addFolder(1, 'Drive', { 'a.txt': 'a', 'sub/b.txt': 'b' });
  await runScan(acc, 1);
  acc.acceptEverything(1);
  const before = acc.rows(1);
  for (const bare of [false, true]) {
    fs.rmSync(local, { recursive: true, force: true });
    if (bare) fs.mkdirSync(local);  // an empty mount point
    const alerts = notifier.seen.alert.length;
    // The scan has ended and the alert has come: the engine looked at the root and refused it.
    await runScan(acc, 1, `await step('told');`, {
      steps: { told: () => until(() => notifier.seen.alert.length > alerts, { what: 'the alert' }) },
    });
    const rows = acc.rows(1);
    assert.deepStrictEqual(Object.keys(rows), Object.keys(before));
    for (const [p, row] of Object.entries(rows)) assert.strictEqual(row.l_status, 0, p);
    assert.ok(!fs.existsSync(path.join(local, 'folder.vsync')), 'no marker is written');
  }
});
