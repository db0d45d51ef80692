'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { runWithModule, tempDir } = require('../helpers/module');

// Starts a child that opens `file` with `flags` and holds it until killed.
async function holdOpen(file, flags) {
  const child = spawn(process.execPath, ['-e',
    `const fs = require('fs'); fs.openSync(${JSON.stringify(file)}, ${JSON.stringify(flags)});
     process.stdout.write('open\\n'); setInterval(() => {}, 1000);`], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('holder ended early')));
  });
  return child;
}

test('fileIsLocked: greets first, then answers 1 for missing and write-held files, 0 otherwise', async () => {
  const dir = tempDir();
  const free = path.join(dir, 'free.txt');
  const written = path.join(dir, 'written.txt');
  const read = path.join(dir, 'read.txt');
  for (const f of [free, written, read]) fs.writeFileSync(f, 'x');
  const writer = await holdOpen(written, 'r+');
  const reader = await holdOpen(read, 'r');
  try {
    const r = runWithModule(`
      const v = new VorelSync();
      for (const f of ${JSON.stringify([path.join(dir, 'missing'), written, read, free, `${free}\0junk`])})
        console.log('answer:' + v.fileIsLocked(f));`);
    assert.strictEqual(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n').filter((l) => l.startsWith('answer:') || l === 'HELLO FROM CPP MODULE');
    assert.deepStrictEqual(lines, [
      'HELLO FROM CPP MODULE', 'answer:1',
      'HELLO FROM CPP MODULE', 'answer:1',
      'HELLO FROM CPP MODULE', 'answer:0',
      'HELLO FROM CPP MODULE', 'answer:0',
      'HELLO FROM CPP MODULE', 'answer:0', // the path ends at its NUL
    ]);
  } finally {
    writer.kill();
    reader.kill();
  }
});

test('the shell methods greet even when their arguments are refused', () => {
  const r = runWithModule(`
    const v = new VorelSync();
    for (const m of ['notifyExplorer1', 'setFileAttrReadOnly', 'fileIsLocked']) {
      try { v[m](); } catch (e) { console.log(e.name + ':' + e.message); }
      // A receiver of another class is refused before the method runs: no greeting.
      try { v[m].call({}, '/x', 1, '1'); } catch (e) { console.log(e.name + ':' + e.message); }
    }`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.split('HELLO FROM CPP MODULE').length - 1, 3);
  assert.strictEqual(r.stdout.split('TypeError:0: Wrong arguments').length - 1, 3);
  assert.strictEqual(r.stdout.split('TypeError:Illegal invocation').length - 1, 3);
});

test('setFileAttrReadOnly takes the 32-bit value: 0.5 makes the file writable', () => {
  const { VorelSync } = require('../..');
  const v = new VorelSync();
  const file = path.join(tempDir(), 'f.txt');
  fs.writeFileSync(file, 'x');
  v.setFileAttrReadOnly(file, 1);
  assert.strictEqual(fs.statSync(file).mode & 0o222, 0);
  // A refused call changes nothing.
  for (const flag of ['0', false, null, undefined]) {
    assert.throws(() => v.setFileAttrReadOnly(file, flag), { name: 'TypeError', message: '1: Wrong arguments' });
  }
  assert.strictEqual(fs.statSync(file).mode & 0o222, 0);
  v.setFileAttrReadOnly(file, 0.5);
  assert.notStrictEqual(fs.statSync(file).mode & 0o200, 0);
  v.setFileAttrReadOnly(file, 4294967296); // low 32 bits are 0
  assert.notStrictEqual(fs.statSync(file).mode & 0o200, 0);
});

test('notifyExplorer1 logs the text up to its NUL, the low 32 bits of the event, the atoll tag', () => {
  // [path, event, tag] as passed, and the line they give.
  const cases = [
    [`'%2Ftmp%2Fa'`, `8`, `'  -42abc'`, '%2Ftmp%2Fa, 8, -42'],
    [`''`, `4294967298`, `'x'`, ', 2, 0'],
    [`'a\\u0000b'`, `-1.9`, `'12\\u00003'`, 'a, -1, 12'],
    [`'中文'`, `2147483648`, `'+9223372036854775807'`, '中文, -2147483648, 9223372036854775807'],
    [`'p'`, `Infinity`, `''`, 'p, -1, 0'],
    [`'p'`, `-Infinity`, `'-0'`, 'p, 0, 0'],
    [`'p'`, `NaN`, `'\\t7'`, 'p, 0, 7'],
    [`'p'`, `1e20`, `'0x10'`, 'p, -1, 0'],
  ];
  const r = runWithModule(`const v = new VorelSync();
    ${cases.map(([p, e, t]) => `v.notifyExplorer1(${p}, ${e}, ${t});`).join('\n')}`);
  assert.strictEqual(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n').filter((l) => l.startsWith('notifyExplorer_1:'));
  assert.deepStrictEqual(lines, cases.map((c) => `notifyExplorer_1:${c[3]}`));
});

test('fileIsLocked of a database this process has locked leaves the lock in place', () => {
  // The script side keeps its account database open in this process: closing any descriptor
  // of the file would drop SQLite's locks on it.
  const Database = require('better-sqlite3');
  const { spawnSync } = require('node:child_process');
  const { VorelSync } = require('../..');
  const file = path.join(tempDir(), 'db.sqlite');
  const db = new Database(file);
  db.exec('create table t(x)');
  // A second connection from another process, not waiting for the lock.
  const writeElsewhere = () => spawnSync(process.execPath, ['-e', `
    const Database = require('better-sqlite3');
    try { new Database(${JSON.stringify(file)}, { timeout: 0 }).exec('insert into t values (2)'); console.log('written'); }
    catch (e) { console.log(e.code); }`], { encoding: 'utf8', cwd: path.resolve(__dirname, '..', '..') }).stdout.trim();
  try {
    db.exec('begin exclusive; insert into t values (1)');
    assert.strictEqual(writeElsewhere(), 'SQLITE_BUSY');
    assert.strictEqual(new VorelSync().fileIsLocked(file), 0); // this process's own lock
    assert.strictEqual(writeElsewhere(), 'SQLITE_BUSY');
    db.exec('commit');
    assert.strictEqual(writeElsewhere(), 'written'); // the probe above was able to write
    assert.deepStrictEqual(db.prepare('select x from t order by x').pluck().all(), [1, 2]);
  } finally {
    db.close();
  }
});
