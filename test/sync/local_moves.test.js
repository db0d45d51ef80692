'use strict';
// Local renames and moves that meet other work on the same item: a rename and a move both
// waiting with a server version to come down, a conflict copy the engine made that the user
// moves on before the server's version is down. Each ends with the three sides in agreement
// and the user's change on the server.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { runScenario } = require('./run');
const { R } = require('./scenarios');
const { md5 } = require('./host_world');

const sent = (w, what) => w.requests(what, w.mark);
async function onRequest(w, what, then) {
  await w.until(`a request ${what}`, () => sent(w, what).length > 0);
  if (then) then();
}
// The local paths of the conflict copies of `name` in the sync folder's top.
const copiesOf = (w, stem) => fs.readdirSync(w.sync.abs('')).filter((n) => n.startsWith(`${stem} (conflict copy`));

const cases = [
  {
    // The move used to take the place of the rename (or the rename that of the move) while the
    // download waited behind: the server kept the old name, and its next report brought the
    // local file back to it.
    name: 'a file renamed and then moved here while a server version waits gets both and the version',
    local: { 'doc.txt': 'v1\n', 'Dest/keep.txt': 'k\n' },
    routes: [],
    timeout: 90000,
    act: async (w) => {
      w.before = w.sync.serverItem('doc.txt').id;
      w.double.faults.set(R.originUrl, { status: 503 });
      w.serverWrite(w.before, 'v2 from the server\n', w.other.userId);
      await onRequest(w, R.originUrl);
      // The first rename request is answered with a failure: the move comes while it waits.
      w.double.faults.set(R.rename, { code: 1, times: 1 });
      fs.renameSync(w.sync.abs('doc.txt'), w.sync.abs('renamed.txt'));
      await onRequest(w, R.rename);
      fs.renameSync(w.sync.abs('renamed.txt'), w.sync.abs('Dest/renamed.txt'));
      await onRequest(w, R.move, () => w.double.faults.clear(R.originUrl));
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('Dest/renamed.txt')?.id, w.before);
      assert.strictEqual(w.sync.localMd5('Dest/renamed.txt'), md5('v2 from the server\n'));
      assert.ok(!fs.existsSync(w.sync.abs('doc.txt')) && !fs.existsSync(w.sync.abs('renamed.txt')));
    },
  },
  {
    // The copy has the identity the original had, and the watcher may pair its move with the
    // original's path: the engine then renamed the original to the copy's new name, and the
    // server's version came down over the copy's content (or the rename was refused).
    name: 'a conflict copy moved on before the server\'s version is down stays the local edit',
    conflict: true,
    local: { 'doc.txt': 'v1\n' },
    routes: [],
    timeout: 90000,
    act: async (w) => {
      w.before = w.sync.serverItem('doc.txt').id;
      // The local edit is recorded but cannot go up; the server's version cannot come down yet.
      w.double.faults.set(R.preUpload, { status: 503 });
      w.double.faults.set(R.secUpload, { status: 503 });
      w.double.faults.set(R.originUrl, { status: 503 });
      w.sync.write('doc.txt', 'the local edit\n');
      await w.until('the edit to be recorded', () => w.sync.rows()['doc.txt']?.l_status === 8);
      w.serverWrite(w.before, 'v2 from the server\n', w.other.userId);
      await w.until('the conflict copy', () => copiesOf(w, 'doc').length === 1);
      fs.renameSync(w.sync.abs(copiesOf(w, 'doc')[0]), w.sync.abs('moved on.txt'));
      await w.until('the move of the copy to be taken', () => w.sync.rows()['moved on.txt'] !== undefined);
      for (const r of [R.preUpload, R.secUpload, R.originUrl]) w.double.faults.clear(r);
    },
    check: (w) => {
      assert.strictEqual(w.sync.serverItem('doc.txt')?.id, w.before, 'the original keeps its place');
      assert.strictEqual(w.sync.localMd5('doc.txt'), md5('v2 from the server\n'));
      assert.strictEqual(w.sync.localMd5('moved on.txt'), md5('the local edit\n'));
      assert.strictEqual(w.sync.serverMd5('moved on.txt'), md5('the local edit\n'));
      assert.deepStrictEqual(copiesOf(w, 'doc'), []);
    },
  },
];

for (const sc of cases) {
  test(sc.name, { timeout: (sc.timeout || 60000) * 3 }, async () => {
    await runScenario(sc);
  });
}
