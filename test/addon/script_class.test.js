'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { VorelSync } = require('../..');
const { runWithModule, tempDir } = require('../helpers/module');
const { AccountStore } = require('../../scriptside/account_store');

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

const METHODS = [
  'initialize', 'startSync', 'stopSync', 'addASync', 'removeASync', 'startASync', 'stopASync',
  'createAnItem', 'removeAnItem', 'renameAnItem', 'touch', 'newVersion', 'settingChanged',
  'notifyExplorer1', 'setFileAttrReadOnly', 'fileIsLocked',
];

test('the module exports VorelSync with its sixteen methods in order', () => {
  assert.strictEqual(typeof VorelSync, 'function');
  assert.strictEqual(VorelSync.name, 'VorelSync');
  const names = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(names, METHODS);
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

const S = 'x';
// [method, arguments, expected message]: the first failing check wins.
const REFUSED = [
  ['initialize', [], '0: Wrong arguments'],
  ['initialize', [1, S, S, S, S, S, 0, true], '0: Wrong arguments'],
  ['initialize', [new String('1'), S, S, S, S, S, 0, true], '0: Wrong arguments'],
  ['initialize', [S, S, S, S, S, 5, 0, true], '5: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S, 0, 1], '6: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S, 'anything', 'true'], '6: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S], '6: Wrong arguments'],
  ['addASync', ['1', true, S, S, S, 5], '0: Wrong arguments'],
  ['addASync', [1, 1, S, S, S, 5], '1: Wrong arguments'],
  ['addASync', [1, true, {}, S, S, 5], '2: Wrong arguments'],
  ['addASync', [1, true, S, S, 7, 5], '4: Wrong arguments'],
  ['addASync', [1, true, S, S, S, '5'], '5: Wrong arguments'],
  ['addASync', [1, true, S, S, S], '5: Wrong arguments'],
  ['removeASync', ['1'], '0: Wrong arguments'],
  ['startASync', [], '0: Wrong arguments'],
  ['stopASync', [true], '0: Wrong arguments'],
  ['createAnItem', [1], '0: Wrong arguments'],
  ['removeAnItem', [], '0: Wrong arguments'],
  ['newVersion', [new String('/a')], '0: Wrong arguments'],
  ['renameAnItem', ['/a'], '1: Wrong arguments'],
  ['renameAnItem', [1, '/b'], '0: Wrong arguments'],
  ['notifyExplorer1', [S, '1', S], '1: Wrong arguments'],
  ['notifyExplorer1', [S, 1, 1], '2: Wrong arguments'],
  ['setFileAttrReadOnly', [S, true], '1: Wrong arguments'],
  ['fileIsLocked', [], '0: Wrong arguments'],
];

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
