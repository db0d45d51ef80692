'use strict';
// The user's locale is taken for everything but numbers: with a decimal-comma locale the
// engine still formats and parses numbers with a point.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('../helpers/module');
const { Account } = require('../controller/helpers');

function germanLocale() {
  const dir = tempDir('vorel-locale-');
  const r = spawnSync('localedef', ['-i', 'de_DE', '-f', 'UTF-8', path.join(dir, 'de_DE.UTF-8')]);
  return r.status === 0 && fs.existsSync(path.join(dir, 'de_DE.UTF-8')) ? dir : null;
}

test('a decimal-comma locale leaves the numbers of the engine alone', (t) => {
  const locpath = germanLocale();
  if (!locpath) return t.skip('localedef cannot build de_DE here');
  const account = new Account();
  account.store.setSetting('syncTimeInterval', '0.5');
  account.addFolder(1, 'One', { 'a.txt': 'a' });
  const host = `127.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}.11`;
  const script = `
    const { VorelSync } = require(${JSON.stringify(root)});
    const v = new VorelSync();
    v.initialize('-1', '', ${JSON.stringify(account.data)}, 'm', '127.0.0.1', '${host}', 0, true, 1, 0, false, false);
    setTimeout(() => process.exit(0), 1500);`;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', timeout: 30000,
    env: { ...process.env, LOCPATH: locpath, LC_ALL: 'de_DE.UTF-8', LANG: 'de_DE.UTF-8' },
  });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /locName:[^\n]*de_DE\.UTF-8/);
  assert.match(r.stdout, /parse Local finished, \d+\.\d+ elapse/);
});
