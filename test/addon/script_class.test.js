'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { VorelSync } = require('../..');
const { runWithModule, tempDir } = require('../helpers/module');
const { AccountStore } = require('../../scriptside/account_store');
const { METHODS, REFUSED } = require('../helpers/method_cases');

// A data folder with the account database that initialize reads.
function dataFolder() {
  const data = tempDir();
  const store = new AccountStore(data);
  store.setUserId('555');
  store.setSetting('syncTimeInterval', '1');
  store.close();
  return data;
}
// A loopback address where no session server listens.
const quietHost = () => `127.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}.9`;


test('the module exports VorelSync with its sixteen methods in order', () => {
  assert.deepStrictEqual(Object.keys(require('../..')), ['VorelSync']);
  assert.strictEqual(typeof VorelSync, 'function');
  assert.strictEqual(VorelSync.name, 'VorelSync');
  const names = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(names, METHODS);
  // As methods of a function template's prototype are: a script side may wrap or stub them.
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(VorelSync.prototype, name);
    assert.deepStrictEqual({ ...d, value: typeof d.value },
      { value: 'function', writable: true, enumerable: true, configurable: true }, name);
  }
});

test('a method replaced on the prototype takes effect, and the original still works when put back', () => {
  const original = VorelSync.prototype.fileIsLocked;
  const touch = Object.getOwnPropertyDescriptor(VorelSync.prototype, 'touch');
  const calls = [];
  VorelSync.prototype.fileIsLocked = function stub(p) { calls.push(p); return original.call(this, p); };
  try {
    assert.strictEqual(new VorelSync().fileIsLocked('/no/such/file'), 1);
    assert.deepStrictEqual(calls, ['/no/such/file']);
    delete VorelSync.prototype.touch;
    assert.strictEqual(new VorelSync().touch, undefined);
  } finally {
    VorelSync.prototype.fileIsLocked = original;
    Object.defineProperty(VorelSync.prototype, 'touch', touch);
  }
  assert.strictEqual(new VorelSync().fileIsLocked('/no/such/file'), 1);
  assert.deepStrictEqual(calls, ['/no/such/file']);
});

test('loading the module logs the locale it set; settingChanged logs its line', () => {
  // [LC_ALL of the host, the name setlocale reports]
  const cases = [['C', 'C'], ['C.UTF-8', 'C.UTF-8'], ['xx_NO.such', '(null)']];
  for (const [locale, name] of cases) {
    const r = runWithModule('new VorelSync().settingChanged(); new VorelSync().settingChanged();',
      { env: { LC_ALL: locale } });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout, `locName:${name}\nsettingChanged...\nsettingChanged...\n`);
  }
});

test('calling VorelSync without new makes nothing', () => {
  assert.strictEqual(VorelSync(), undefined);
  assert.ok(new VorelSync() instanceof VorelSync);
});

test('a method on an object that is not a VorelSync is an illegal invocation', () => {
  const fake = Object.create(VorelSync.prototype);
  for (const receiver of [{}, fake, null, 5]) {
    assert.throws(() => VorelSync.prototype.startSync.call(receiver),
      { name: 'TypeError', message: 'Illegal invocation' });
    assert.throws(() => VorelSync.prototype.fileIsLocked.call(receiver, '/x'),
      { name: 'TypeError', message: 'Illegal invocation' });
  }
});


test('argument checks throw their TypeError in order', () => {
  const v = new VorelSync();
  for (const [name, args, message] of REFUSED) {
    assert.throws(() => v[name](...args), { name: 'TypeError', message }, `${name}(${args})`);
  }
});

test('methods that use the controller return quietly before initialize', () => {
  const v = new VorelSync();
  v.startSync();
  v.stopSync();
  v.removeASync(4294967297);
  v.startASync(1);
  v.stopASync(1);
  v.createAnItem('/a');
  v.removeAnItem('/a');
  v.newVersion('/a');
  v.renameAnItem('/a', '/b');
  v.touch();
  v.settingChanged();
  v.addASync(1, false, '{}', '/tmp/x', '["12","x3"]', 0);
});

test('addASync logs the folder information, its actions and the converted arguments', () => {
  // [arguments, the lines they give]
  const cases = [
    [`4294967297, true, '{"fileId":"9","actions":37}', '/l/p', '["1"]', 5`,
      ['strInfo:{"fileId":"9","actions":37}', 'actions:37', 'syncId:1', 'local2Remote:1', 'localPath:/l/p']],
    [`-1.5, false, '12', '中/文', '', -1`, ['strInfo:12', 'actions:0', 'syncId:-1', 'local2Remote:0', 'localPath:中/文']],
    [`2147483648, false, 'not json', 'a\\u0000b', '1,2', 0`,
      ['strInfo:not json', 'actions:0', 'syncId:-2147483648', 'local2Remote:0', 'localPath:a']],
    [`0, true, '{"actions":5}\\u0000{"actions":6}', '', '[]', 0`,
      ['strInfo:{"actions":5}', 'actions:5', 'syncId:0', 'local2Remote:1', 'localPath:']],
  ];
  const r = runWithModule(`const v = new VorelSync();
    ${cases.map(([args]) => `v.addASync(${args});`).join('\n')}`);
  assert.strictEqual(r.status, 0, r.stderr);
  const keys = /^(strInfo|actions|syncId|local2Remote|localPath):/;
  assert.deepStrictEqual(r.stdout.split('\n').filter((l) => keys.test(l)), cases.flatMap((c) => c[1]));
});

test('initialize never refuses positions 6 and 8 to 11, and logs its flags', () => {
  const cases = [
    { rest: `'junk', true, {}, null, 'yes', 0`, flags: '1,0' },
    { rest: `undefined, false, 3.7, -1, 0, []`, flags: '0,1' },
    { rest: `NaN, true, 1e20, 'x', 1, ''`, flags: '1,0' },
  ];
  for (const { rest, flags } of cases) {
    const data = dataFolder();
    const r = runWithModule(
      `new VorelSync().initialize('0', 'sid', ${JSON.stringify(data)}, '.vorel', 'f', '${quietHost()}', ${rest});`);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.ok(r.stdout.includes(
      `99999999999999999999999999999999999\n${flags}\n999999999999999999999999999999999999999999\n`),
    r.stdout);
    assert.ok(fs.existsSync(path.join(data, 'log', 'debug.log')));
  }
});

test('initialize reads the account id with strtoull and position 9 as a 32-bit number', () => {
  // [account id text, position 9, account id logged, whether the stored folder of account 42
  // and enterprise 7 is opened]
  const cases = [
    [`'42'`, `7`, '42', true],
    [`'  42x'`, `4294967303`, '42', true],
    [`'42'`, `'7'`, '42', true],
    [`'42'`, `7.9`, '42', true],
    [`'42'`, `8`, '42', false],
    [`'abc'`, `7`, '0', false],
    [`'9223372036854775808'`, `7`, '-9223372036854775808', false],
    // -1 (also through the unsigned wrap of strtoull) stands for the database's user, 555.
    [`'18446744073709551615'`, `7`, '555', false],
  ];
  for (const [accountText, enterprise, logged, opened] of cases) {
    const data = dataFolder();
    const local = tempDir();
    const store = new AccountStore(data);
    store.addFolder({
      id: 3, account: '42', enterpriseId: 7, fileId: '103', name: 'F', localPath: local,
      fileInfo: JSON.stringify({ fileId: '103', fileName: 'F', type: 2, actions: 0x725 }), createTime: 1,
    });
    store.close();
    const r = runWithModule(`new VorelSync().initialize(${accountText}, 's', ${JSON.stringify(data)},
      '.m', '127.0.0.1', '${quietHost()}', 0, true, 0, ${enterprise}, false, false);`);
    const what = `${accountText}, ${enterprise}`;
    assert.strictEqual(r.status, 0, what + r.stderr);
    assert.ok(r.stdout.includes(`begin getSyncFolders:${logged}...\n`), what + r.stdout);
    assert.strictEqual(fs.existsSync(path.join(data, 'data3.sqlite')), opened, what);
  }
});

test('touch takes any argument through the number coercion; a missing one is state 0', () => {
  // [argument text, the networking state it gives]; the session is offline, so state 1 is
  // refused with its own line instead of a beat.
  const cases = [
    ['', 0], ['0', 0], ['undefined', 0], ['null', 0], ['{}', 0], ['NaN', 0], ['-1.5', -1],
    ['4294967298', 2], ['"2"', 2], ['[3]', 3], ['Infinity', -1], ['4294967297', 1], ['true', 1],
  ];
  const data = dataFolder();
  const r = runWithModule(`const v = new VorelSync();
    v.initialize('7', 's', ${JSON.stringify(data)}, 'm', 'f', '${quietHost()}', 0, true, 0, 0, true, false);
    ${cases.map(([arg]) => `v.touch(${arg});`).join('\n')}`);
  assert.strictEqual(r.status, 0, r.stderr);
  let beat = 0;
  const expected = cases.map(([, state]) => (state === 1
    ? 'pomelo outside is connected, but inside is not...'
    : `_internalBEAT:${++beat}, networkingStat:${state}`));
  const lines = r.stdout.split('\n').filter((l) => l.startsWith('_internalBEAT:') || l.startsWith('pomelo outside'));
  assert.deepStrictEqual(lines, expected);
});

test('a refused initialize stores nothing: the next one still starts', () => {
  const data = dataFolder();
  const r = runWithModule(`const v = new VorelSync();
    for (const last of [undefined, 'true', 1]) {
      try { v.initialize('7', 's', ${JSON.stringify(data)}, 'm', 'f', '${quietHost()}', 0, last, 0, 0, true, false); }
      catch (e) { console.log('refused:' + e.message); }
    }
    console.log('log folder:' + require('fs').existsSync(${JSON.stringify(path.join(data, 'log'))}));
    v.initialize('8', 's', ${JSON.stringify(data)}, 'm', 'f', '${quietHost()}', 0, true, 0, 0, true, false);`);
  assert.strictEqual(r.status, 0, r.stderr);
  const out = r.stdout.split('\n');
  assert.deepStrictEqual(out.filter((l) => l.startsWith('refused:') || l.startsWith('log folder:')),
    ['refused:6: Wrong arguments', 'refused:6: Wrong arguments', 'refused:6: Wrong arguments', 'log folder:false']);
  assert.ok(r.stdout.includes('begin getSyncFolders:8...\n'), r.stdout);
  assert.strictEqual(r.stdout.split('\n999999999999999999999999999999999999999999\n').length - 1, 1);
});

test('initialize keeps the old debug.log content when the log folder exists', () => {
  const data = dataFolder();
  fs.mkdirSync(path.join(data, 'log'));
  fs.writeFileSync(path.join(data, 'log', 'debug.log'), 'earlier\n');
  const r = runWithModule(
    `new VorelSync().initialize('0', 's', ${JSON.stringify(data)}, 'm', 'f', '${quietHost()}', 0, true, 0, 0, true, false);`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(fs.readFileSync(path.join(data, 'log', 'debug.log'), 'utf8'), 'earlier\n');
});

test('initialize with a missing data folder ends the host with exit code 50', () => {
  const data = path.join(tempDir(), 'missing');
  const r = runWithModule(
    `new VorelSync().initialize('0', 's', ${JSON.stringify(data)}, 'm', 'f', 's', 0, true, 0, 0, true, false);
     console.log('still alive');`);
  assert.strictEqual(r.status, 50);
  assert.ok(r.stdout.includes('can not create the log path...\n'), r.stdout);
  assert.ok(!r.stdout.includes('still alive'));
});
