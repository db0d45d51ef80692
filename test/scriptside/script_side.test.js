'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { SCHEMA_PATH } = require('../../scriptside/account_store');
const { ScriptSide } = require('../../scriptside/script_side');
const { StatusDisplay } = require('../../scriptside/status_display');

const { until } = require('../helpers/wait');

const skip = !fs.existsSync(SCHEMA_PATH) && 'the account schema file is not in the tree yet';

// Records every call the script side makes on the module.
function fakeModule() {
  const calls = [];
  const m = { calls };
  for (const name of ['initialize', 'startSync', 'stopSync', 'addASync', 'removeASync', 'startASync', 'stopASync',
    'createAnItem', 'removeAnItem', 'renameAnItem', 'touch', 'newVersion', 'settingChanged']) {
    m[name] = (...args) => { calls.push([name, ...args]); };
  }
  m.of = (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return m;
}

function notify(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

async function withSide(fn) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-side-'));
  const mod = fakeModule();
  let state = 1;
  const side = new ScriptSide({
    dataFolder: path.join(data, 'data'), createModule: () => mod, touchIntervalMs: 40,
    networkView: async () => state, watcherOptions: { settleMs: 150 },
  });
  side.configure({ accountId: '42', sessionId: 'sess', enterpriseId: 3, fileServerHost: '127.0.0.9:8443',
    sessionServerHost: '127.0.0.9', useHttps: false, markerFileName: '.mark' });
  try {
    await fn({ side, mod, data, setNetwork: (s) => { state = s; } });
  } finally {
    await side.close();
    fs.rmSync(data, { recursive: true, force: true });
  }
}

test('start-up hands the module its configuration, the stored folders and a steady heartbeat', { skip }, async () => {
  await withSide(async ({ side, mod, data, setNetwork }) => {
    fs.mkdirSync(path.join(data, 'Up'));
    const bound = await side.addFolder({ localPath: path.join(data, 'Docs'), serverInfo: { fileId: '500', fileName: 'Docs' }, excludeIds: ['7'] });
    const pending = await side.addFolder({ localPath: path.join(data, 'Up'), serverInfo: { fileId: '501', actions: 127 }, create: true });
    const stopped = await side.addFolder({ localPath: path.join(data, 'Off'), serverInfo: { fileId: '502' } });
    await side.stopFolder(stopped);
    assert.deepEqual(mod.calls, [], 'offline changes reach only the database');

    // The file server's cookies hold the session: the engine's cookie file is the user's only.
    side.configure({ cookies: '127.0.0.9\tFALSE\t/\tFALSE\t0\tVORELSID\tsess\n', caFile: path.join(data, 'ca.pem') });
    const cookieFile = path.join(data, 'data', 'cookies.txt');
    assert.match(fs.readFileSync(cookieFile, 'utf8'), /VORELSID\tsess/);
    assert.equal(fs.statSync(cookieFile).mode & 0o077, 0);
    delete process.env.VOREL_CA_FILE;

    const port = await side.start();
    assert.equal(process.env.VOREL_CA_FILE, path.join(data, 'ca.pem'), 'the engine is told which CA to trust');
    assert.deepEqual(mod.of('initialize'), [['42', 'sess', path.join(data, 'data'), '.mark', '127.0.0.9:8443',
      '127.0.0.9', 0, false, port, 3, false, false]]);
    // The bound folder is the module's to start from the database; the pending one is asked for again.
    const f = side.store.getFolder(pending);
    assert.deepEqual(mod.of('addASync'), [[pending, true, f.fileInfo, path.join(data, 'Up'), '[]', f.createTime]]);
    assert.deepEqual([...side.watchers.keys()].sort(), [bound, pending].sort());

    await until(() => mod.of('touch').length >= 3);
    setNetwork(0);
    await until(() => mod.of('touch').some(([s]) => s === 0));
    assert.ok(mod.of('touch').every(([s]) => s === 0 || s === 1));
  });
});

test('folder commands while running reach the module and the watchers', { skip }, async () => {
  await withSide(async ({ side, mod, data }) => {
    await side.start();
    const id = await side.addFolder({ localPath: path.join(data, 'Docs'), serverInfo: { fileId: '900', fileName: 'Docs' }, excludeIds: ['12', '34'] });
    const row = side.store.getFolder(id);
    assert.deepEqual(mod.of('addASync'), [[id, false, row.fileInfo, path.join(data, 'Docs'), '["12","34"]', row.createTime]]);

    fs.writeFileSync(path.join(data, 'Docs', 'a.txt'), 'x');
    fs.writeFileSync(path.join(data, 'Docs', '.mark'), '{}');
    await until(() => mod.of('createAnItem').length === 1);
    assert.deepEqual(mod.of('createAnItem'), [[path.join(data, 'Docs', 'a.txt')]]);

    await side.stopFolder(id);
    assert.deepEqual(mod.of('stopASync'), [[id]]);
    assert.equal(side.store.getFolder(id).status, 1);
    fs.writeFileSync(path.join(data, 'Docs', 'b.txt'), 'x');
    await side.startFolder(id);
    assert.deepEqual(mod.of('startASync'), [[id]]);
    assert.equal(side.store.getFolder(id).status, 0);
    // The watcher runs again: what is written now is reported, what was written while it was
    // stopped is not (the engine's scan finds that).
    fs.writeFileSync(path.join(data, 'Docs', 'c.txt'), 'x');
    await until(() => mod.of('createAnItem').length === 2);
    assert.deepEqual(mod.of('createAnItem'), [[path.join(data, 'Docs', 'a.txt')], [path.join(data, 'Docs', 'c.txt')]],
      'nothing reported while stopped');

    side.setSetting('syncTimeInterval', '1');
    assert.equal(mod.of('settingChanged').length, 1);

    await side.removeFolder(id);
    assert.deepEqual(mod.of('removeASync'), [[id]]);
    assert.equal(side.store.getFolder(id), undefined);
    assert.equal(side.watchers.size, 0, 'nothing watches the removed folder');
  });
});

test('alerts, status lines and errors from the engine', { skip }, async () => {
  await withSide(async ({ side, mod, data }) => {
    const port = await side.start();
    const lines = [];
    new StatusDisplay(side, { write: (s) => lines.push(s) }, { live: false }).start();
    fs.mkdirSync(path.join(data, 'Up'));
    const up = await side.addFolder({ localPath: path.join(data, 'Up'), serverInfo: { fileId: '501', actions: 4 }, create: true });
    const docs = await side.addFolder({ localPath: path.join(data, 'Docs'), serverInfo: { fileId: '502', fileName: 'Docs' } });

    const esc = encodeURIComponent;
    assert.equal(await notify(port, `/setSyncStatus?task=${docs}&text=${esc('正在同步...... 待下载文件:2个    0.0M / 3.0M  ')}&syncing=true&failed=2`), 200);
    await until(() => side.statuses.has(docs));
    const { at, reports, ...status } = side.statuses.get(docs);
    assert.deepEqual(status, { text: '正在同步...... 待下载文件:2个    0.0M / 3.0M  ', syncing: true, failed: 2 });
    assert.equal(reports, 1);
    assert.ok(at <= Date.now());
    assert.match(lines.at(-1), new RegExp(`\\[${docs} Docs\\] 正在同步...... 待下载文件:2个    0.0M / 3.0M，失败 2 项`));

    // The server folder of the pending folder exists now.
    assert.equal(await notify(port, `/alert?text=${esc('881--Up')}&action=syncUpReady&taskId=-1`), 200);
    await until(() => side.store.getFolder(up).fileId === '881');

    assert.equal(await notify(port, `/handleError?err=CANT_UPLOAD`), 200);
    await until(() => lines.some((l) => /错误: CANT_UPLOAD — 没有在此处上传文件的权限/.test(l)));

    // The server folder went away: the folder stops and is marked, its row kept.
    assert.equal(await notify(port, `/alert?text=${esc("您的同步文件夹 'Docs' 已经在远程被删除。")}&action=delete&taskId=${docs}`), 200);
    await until(() => side.store.getFolder(docs).status === 2);
    assert.deepEqual(mod.of('removeASync'), [[docs]]);
    assert.ok(!side.watchers.has(docs));
    assert.ok(lines.some((l) => l.includes(`[${docs} Docs] 您的同步文件夹 'Docs' 已经在远程被删除。`)));

    assert.equal(await notify(port, `/alert?text=${esc('当前用户空间不足')}&action=stop&taskId=${up}`), 200);
    await until(() => mod.of('stopSync').length === 1);

    const exits = [];
    side.on('exitRequested', (a) => exits.push(a.text));
    assert.equal(await notify(port, `/alert?text=${esc('无法获取同步信息，程序将退出。')}&action=exit&taskId=${up}`), 200);
    await until(() => exits.length > 0);
    assert.deepEqual(exits, ['无法获取同步信息，程序将退出。']);

    assert.equal(await notify(port, '/alert?text=%ZZ&action=&taskId=1'), 400);
    assert.equal(await notify(port, '/handleError?err=CANT_DELETE'), 200, 'still serving after a bad request');
  });
});
