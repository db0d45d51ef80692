'use strict';
// The live status line: the engine's texts of every sync folder on one line, with a bar over
// the bytes of the transfers they report, and the account database read only for folders not
// seen yet.
const test = require('node:test');
const assert = require('node:assert');
const { EventEmitter } = require('node:events');
const { StatusDisplay, progressBar } = require('../../scriptside/status_display');

function fakeSide(folders) {
  const side = new EventEmitter();
  side.statuses = new Map();
  side.reads = 0;
  side.store = { listFolders: () => { side.reads += 1; return folders; } };
  return side;
}

test('the progress bar sums the transfers of every text', () => {
  const cases = [
    { texts: ['已同步'], bar: null },
    { texts: ['正在扫描本地目录...... 3个文件'], bar: null },
    { texts: ['正在同步...... 待上传文件:1个    0.0M / 0.0M  '], bar: null },
    { texts: ['正在同步...... 待上传文件:2个    1.0M / 4.0M  '], bar: `${'█'.repeat(3)}${'░'.repeat(9)} 25%` },
    // A download and an upload of one folder, and another folder: 3 of 4 MB in all.
    { texts: ['正在同步...... 待下载文件:1个    1.0M / 1.0M  待上传文件:1个    1.0M / 2.0M  ', '正在同步...... 待下载文件:1个    1.0M / 1.0M  '],
      bar: `${'█'.repeat(9)}${'░'.repeat(3)} 75%` },
    // More done than announced counts as done.
    { texts: ['待上传文件:1个    5.0M / 2.0M'], bar: `${'█'.repeat(12)} 100%` },
  ];
  for (const c of cases) assert.strictEqual(progressBar(c.texts), c.bar, JSON.stringify(c.texts));
});

test('one live line for all folders, rewritten in place, names read once per new folder', () => {
  const side = fakeSide([{ id: 1, name: 'Docs' }, { id: 2, name: 'Photos' }]);
  const written = [];
  const out = { isTTY: true, columns: 200, write: (s) => written.push(s) };
  const display = new StatusDisplay(side, out);
  display.start();
  assert.strictEqual(side.reads, 0, 'no folder to name yet');
  const report = (id, text) => { side.statuses.set(id, { text, failed: 0 }); side.emit('status'); };
  report(1, '正在同步...... 待下载文件:1个    0.5M / 2.0M  ');
  report(1, '正在同步...... 待下载文件:1个    1.5M / 2.0M  ');
  report(2, '已同步');
  report(1, '已同步');
  assert.strictEqual(side.reads, 1, 'the names are read once, when the first folder reports');
  assert.ok(written.every((w) => w.startsWith('\r\x1b[2K')), 'every write rewrites the one line');
  assert.ok(written.some((w) => w.includes('[1 Docs] 正在同步') && w.includes('75%')), written.join('\n'));
  assert.strictEqual(written.at(-1), '\r\x1b[2K[1 Docs] 已同步 | [2 Photos] 已同步');
});

test('the names the script side keeps are used without reading the account database', () => {
  const side = fakeSide([{ id: 1, name: 'stale' }]);
  side.names = new Map([[1, 'Docs']]);
  const written = [];
  const display = new StatusDisplay(side, { isTTY: false, write: (s) => written.push(s) });
  display.start();
  side.statuses.set(1, { text: '已同步', failed: 0 });
  side.emit('status');
  assert.deepStrictEqual(written, ['等待同步状态...\n', '[1 Docs] 已同步\n']);
  assert.strictEqual(side.reads, 0);
  // A folder the script side does not know yet is looked up.
  side.statuses.set(2, { text: '已同步', failed: 0 });
  side.store.listFolders = () => { side.reads += 1; return [{ id: 1, name: 'Docs' }, { id: 2, name: 'New' }]; };
  side.emit('status');
  assert.strictEqual(written.at(-1), '[1 Docs] 已同步 | [2 New] 已同步\n');
  assert.strictEqual(side.reads, 1);
});
