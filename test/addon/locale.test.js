'use strict';
// The user's locale is taken for everything but numbers: with a decimal-comma locale the
// engine still formats and parses numbers with a point.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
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

// Runs `script` in a child Node process and resolves with its output once `done` matches it
// (the child is then ended) or once the child ends on its own.
function runUntil(script, env, done) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (done.test(stdout)) child.kill('SIGKILL');
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.once('error', reject);
    child.once('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

test('the module loaded at once in the main thread and two Workers works in all three, registers the process once', async () => {
  // With a decimal-comma locale when this machine can build one: the Workers' registrations
  // must not give the numbers the comma back.
  const locpath = germanLocale();
  const env = locpath ? { LOCPATH: locpath, LC_ALL: 'de_DE.UTF-8', LANG: 'de_DE.UTF-8' } : { LC_ALL: 'C.UTF-8' };
  const account = new Account();
  account.store.setSetting('syncTimeInterval', '0.5');
  account.addFolder(1, 'One', { 'a.txt': 'a' });
  const host = `127.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}.12`;
  const missing = path.join(tempDir('vorel-workers-'), 'missing');
  // All three wait at one gate and then load the module together.
  const load = `
    const gate = new Int32Array(sab);
    if (Atomics.add(gate, 0, 1) + 1 === 3) Atomics.notify(gate, 0);
    for (let seen; (seen = Atomics.load(gate, 0)) < 3;) {
      if (Atomics.wait(gate, 0, seen, 20000) === 'timed-out') throw new Error('the gate never opened');
    }
    const { VorelSync } = require(${JSON.stringify(root)});
    const v = new VorelSync();
    const answer = { locked: v.fileIsLocked(${JSON.stringify(missing)}), instance: v instanceof VorelSync };
    try { v.fileIsLocked(); } catch (e) { answer.refused = e.message; }`;
  const script = `
    const { Worker } = require('node:worker_threads');
    const sab = new SharedArrayBuffer(4);
    const workers = [1, 2].map(() => new Promise((resolve, reject) => {
      const w = new Worker(\`const { workerData: sab, parentPort } = require('node:worker_threads');
        ${load.replace(/[`\\$]/g, (c) => `\\${c}`)}
        parentPort.postMessage(answer);\`, { eval: true, workerData: sab });
      w.once('message', resolve);
      w.once('error', reject);
    }));
    ${load}
    console.log('main:' + JSON.stringify(answer));
    Promise.all(workers).then((answers) => {
      for (const a of answers) console.log('worker:' + JSON.stringify(a));
      v.initialize('-1', '', ${JSON.stringify(account.data)}, 'm', '127.0.0.1', '${host}', 0, true, 1, 0, false, false);
      setInterval(() => v.touch(0), 2000); // alive, and beating, until the scan's line ends it
    }, (e) => { console.log('worker failed: ' + e.message); process.exit(3); });`;
  const r = await runUntil(script, env, /parse Local finished, \S+ elapse/);
  const expected = JSON.stringify({ locked: 1, instance: true, refused: '0: Wrong arguments' });
  const answers = r.stdout.split('\n').filter((l) => /^(main|worker):/.test(l));
  assert.deepStrictEqual(answers, [`main:${expected}`, `worker:${expected}`, `worker:${expected}`],
    r.stdout + r.stderr);
  assert.strictEqual(r.stdout.split('HELLO FROM CPP MODULE').length - 1, 6, r.stdout);
  // The process-wide steps ran once, for the first of the three.
  assert.strictEqual(r.stdout.match(/^locName:/gm).length, 1, r.stdout);
  if (locpath) assert.match(r.stdout, /locName:[^\n]*de_DE\.UTF-8/);
  assert.match(r.stdout, /parse Local finished, \d+\.\d+ elapse/);
});
