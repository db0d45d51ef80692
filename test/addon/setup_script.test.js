'use strict';
// scripts/setup.sh without root: it must stop before installing anything and name the missing
// Debian packages. The system's tools are replaced by stand-ins on PATH, so that the test sees
// the same thing whoever runs it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, tempDir } = require('../helpers/module');

const which = (tool) => spawnSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();

// The only folder on PATH: `dpkg-query` knows every package but the missing ones, `id` says
// uid 1000, apt-get and npm record that they were called, `sudo` exists only when given, and
// the few real tools the script needs are linked in.
function standIns(missing, sudo) {
  const bin = tempDir('vorel-setup-');
  for (const tool of ['grep', 'dirname']) fs.symlinkSync(which(tool), path.join(bin, tool));
  const called = path.join(bin, 'called');
  const write = (name, body) => fs.writeFileSync(path.join(bin, name), `#!/bin/bash\n${body}\n`, { mode: 0o755 });
  write('dpkg-query', `for p in ${missing.join(' ')}; do [[ "\${@: -1}" == "$p" ]] && exit 1; done
printf 'install ok installed'`);
  write('id', 'echo 1000');
  for (const name of ['apt-get', 'npm']) write(name, `echo ${name} >> ${JSON.stringify(called)}`);
  if (sudo) write('sudo', sudo);
  return { bin, called };
}

test('setup without root names the missing packages and installs nothing', () => {
  const cases = [
    { missing: ['libjansson-dev', 'curl'], sudo: null },
    { missing: ['cmake'], sudo: 'exit 1' }, // sudo that would ask for a password
  ];
  for (const { missing, sudo } of cases) {
    const { bin, called } = standIns(missing, sudo);
    const r = spawnSync(which('bash'), [path.join(root, 'scripts', 'setup.sh')],
      { encoding: 'utf8', env: { ...process.env, PATH: bin } });
    assert.strictEqual(r.status, 1, r.stderr);
    assert.match(r.stderr, /missing and installing them needs root/);
    assert.ok(r.stderr.includes(`apt-get install ${missing.join(' ')}\n`), r.stderr);
    assert.ok(!fs.existsSync(called), 'nothing was installed');
  }
});
