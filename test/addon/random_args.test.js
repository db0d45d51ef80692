'use strict';
// Every method with many random argument lists: only TypeErrors or normal returns may come
// out, and the host must live. Runs in a child process inside a scratch folder, because the
// shell methods act on the paths they are given.
const test = require('node:test');
const assert = require('node:assert');
const { runWithModule, tempDir } = require('../helpers/module');

const { AccountStore } = require('../../scriptside/account_store');

// The loop below, after `prelude` ran in the child.
const body = (prelude) => `
process.chdir(${JSON.stringify(tempDir('vorel-fuzz-'))});
${prelude}
let seed = 12345;
const rand = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
const values = [
  () => undefined, () => null, () => true, () => false, () => 0, () => -1, () => 0.5,
  () => 4294967297, () => 1e308, () => -1e308, () => NaN, () => Infinity, () => 2 ** 63,
  () => Number.MIN_SAFE_INTEGER, () => '', () => 'a', () => 'name\\u0000tail', () => 'x'.repeat(70000),
  () => '%41%00%zz', () => '中文名.txt', () => '\\ud800', () => '[]', () => '["12","x3",5]',
  () => '{"fileId":"1","actions":"7"}', () => '{"fileId":1e400}', () => '-99', () => 'sub/../y',
  () => new String('a'), () => new Number(1), () => new Boolean(true), () => ({}), () => [],
  () => [1, 2], () => (() => 1), () => Symbol('s'), () => 10n, () => new Date(0),
  () => ({ valueOf() { return 3; } }), () => ({ toString() { return 'str'; } }),
];
const methods = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
let calls = 0, typeErrors = 0;
for (let i = 0; i < 4000; i++) {
  const name = methods[rand(methods.length)];
  const args = Array.from({ length: rand(14) }, () => values[rand(values.length)]());
  if (name === 'initialize' && typeof args[7] === 'boolean' &&
      args.slice(0, 6).length === 6 && args.slice(0, 6).every((a) => typeof a === 'string')) {
    args[7] = 'not a boolean'; // a valid initialize is process-wide and tested on its own
  }
  calls++;
  try {
    v[name](...args);
  } catch (e) {
    if (!(e instanceof TypeError)) {
      console.log('UNEXPECTED ' + name + ': ' + e);
      process.exit(3);
    }
    typeErrors++;
  }
}
console.log('RESULT ' + calls + ' ' + typeErrors);
process.exit(0);
`;

function check(r) {
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stdout.split('\n').filter((l) => l.startsWith('UNEXPECTED')).join('\n') + r.stderr);
  const m = /RESULT (\d+) (\d+)/.exec(r.stdout);
  assert.ok(m, 'the child finished its loop');
  assert.ok(Number(m[2]) > 0 && Number(m[2]) < Number(m[1]));
}

test('random argument lists give only TypeErrors or normal returns, before initialize', () => {
  check(runWithModule(body('const v = new VorelSync();'), { timeout: 120000 }));
});

test('random argument lists give only TypeErrors or normal returns, with a running controller', () => {
  const data = tempDir();
  const store = new AccountStore(data);
  store.setUserId('555');
  store.setSetting('syncTimeInterval', '1');
  store.close();
  const host = `127.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}.7`;
  check(runWithModule(body(`const v = new VorelSync();
    v.initialize('-1', 'sid', ${JSON.stringify(data)}, '.vorel', '127.0.0.1', '${host}', 0, true, 1, 0, false, false);
    setInterval(() => v.touch(0), 1000).unref();`), { timeout: 120000 }));
});
