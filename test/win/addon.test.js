'use strict';
// addon.node of the Windows build inside a real node.exe (run under wine by
// scripts/test-win.sh): it loads through the package's entry point, has its sixteen methods,
// refuses wrong arguments as on Linux, and the methods that need the controller return
// quietly before initialize.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { METHODS, REFUSED } = require('../helpers/method_cases');

const root = path.resolve(__dirname, '..', '..');
const { VorelSync } = require(root);

function tempFolder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-win-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs body with VorelSync in scope in another node.exe (what is process-wide, initialize and
// exits, must not happen in the test process); output into a file, which wine serves where a
// pipe fails.
function runWithModule(dir, body) {
  const script = path.join(dir, 'script.js');
  fs.writeFileSync(script, `const { VorelSync } = require(${JSON.stringify(root)});\n${body}`);
  const out = path.join(dir, 'out.txt');
  const fd = fs.openSync(out, 'w');
  const r = spawnSync(process.execPath, [script], { stdio: ['ignore', fd, fd], timeout: 60000 });
  fs.closeSync(fd);
  return { status: r.status, stdout: fs.readFileSync(out, 'utf8') };
}

test('the entry point gives VorelSync with its sixteen methods, writable and enumerable', () => {
  assert.strictEqual(process.platform, 'win32');
  assert.deepStrictEqual(Object.keys(require(root)), ['VorelSync']);
  assert.strictEqual(VorelSync.name, 'VorelSync');
  const names = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(names, METHODS);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(VorelSync.prototype, name);
    assert.deepStrictEqual({ ...d, value: typeof d.value },
      { value: 'function', writable: true, enumerable: true, configurable: true }, name);
  }
  assert.strictEqual(VorelSync(), undefined);
  assert.ok(new VorelSync() instanceof VorelSync);
});

test('a method on an object that is not a VorelSync is an illegal invocation', () => {
  for (const receiver of [{}, Object.create(VorelSync.prototype), null, 5]) {
    assert.throws(() => VorelSync.prototype.startSync.call(receiver),
      { name: 'TypeError', message: 'Illegal invocation' });
    assert.throws(() => VorelSync.prototype.fileIsLocked.call(receiver, 'C:\\x'),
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
  v.createAnItem('C:\\a');
  v.removeAnItem('C:\\a');
  v.newVersion('C:\\a');
  v.renameAnItem('C:\\a', 'C:\\b');
  v.touch();
  v.settingChanged();
  v.addASync(1, false, '{}', 'C:\\x', '["12","x3"]', 0);
});

test('fileIsLocked and setFileAttrReadOnly reach the Windows calls', (t) => {
  const dir = tempFolder(t);
  const file = path.join(dir, '中文 file.txt');
  fs.writeFileSync(file, 'x');
  const v = new VorelSync();
  // [state, expected]: missing, free, held open for writing by this process.
  assert.strictEqual(v.fileIsLocked(path.join(dir, 'missing')), 1);
  assert.strictEqual(v.fileIsLocked(file), 0);
  const fd = fs.openSync(file, 'r+');
  try {
    assert.strictEqual(v.fileIsLocked(file), 1);
  } finally {
    fs.closeSync(fd);
  }
  assert.strictEqual(v.fileIsLocked(file), 0);
  // Node shows the read-only attribute as the missing write bits (wine lets a process running
  // as root write such a file, so the write itself is no test here).
  const writable = () => (fs.statSync(file).mode & 0o222) !== 0;
  v.setFileAttrReadOnly(file, 1);
  assert.strictEqual(writable(), false);
  v.setFileAttrReadOnly(file, 0);
  assert.strictEqual(writable(), true);
});

test('loading sets the user\'s locale once; initialize without its data folder ends the host with 50', (t) => {
  const dir = tempFolder(t);
  const missing = path.join(dir, 'missing');
  const r = runWithModule(dir, `new VorelSync().settingChanged(); new VorelSync().settingChanged();
    new VorelSync().initialize('0', 's', ${JSON.stringify(missing)}, 'm', 'f', 's', 0, true, 0, 0, true, false);
    console.log('still alive');`);
  assert.strictEqual(r.status, 50, r.stdout);
  // Windows names its locales language_country.codepage.
  assert.match(r.stdout, /^locName:[^\n]+\.\d+\nsettingChanged\.\.\.\nsettingChanged\.\.\.\n/);
  assert.ok(r.stdout.includes('can not create the log path...\n'), r.stdout);
  assert.ok(!r.stdout.includes('still alive'));
  assert.strictEqual(fs.existsSync(missing), false);
});
