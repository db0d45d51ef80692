'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn, spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const cli = path.join(root, 'scriptside', 'cli.js');
const { until } = require('../helpers/wait');

function run(data, ...args) {
  const r = spawnSync(process.execPath, [cli, '--data', data, ...args], { encoding: 'utf8', timeout: 30000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// The same without blocking this process, which may be serving the command itself.
function runAsync(data, ...args) {
  return new Promise((resolve, reject) => {
    const c = spawn(process.execPath, [cli, '--data', data, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('error', reject);
    c.on('close', (code) => resolve({ code, out, err }));
  });
}

function post(port, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/command', method: 'POST' }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

test('the CLI keeps sync folders offline and drives a running instance', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-cli-'));
  const data = path.join(dir, 'data');
  let child;
  try {
    // A loopback address of its own, so that no other test's server answers once the engine connects.
    const host = `127.${1 + Math.floor(Math.random() * 254)}.${Math.floor(Math.random() * 256)}.${2 + Math.floor(Math.random() * 250)}`;
    let r = run(data, 'setup', '--account', '8', '--session', 's', '--session-server', host, '--file-server', `${host}:9`, '--http');
    assert.equal(r.code, 0, r.err);
    r = run(data, 'add', path.join(dir, 'A'), '--server-info', '{"fileId":"21","fileName":"A"}', '--exclude', '3,4');
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /sync folder 1 added/);
    r = run(data, 'add', path.join(dir, 'A', 'inner'), '--server-info', '{"fileId":"22"}');
    assert.equal(r.code, 2);
    assert.match(r.err, /overlaps sync folder 1/);
    assert.equal(run(data, 'stop', '9').code, 2);

    child = spawn(process.execPath, [cli, '--data', data, 'run', '--network', '0', '--touch-interval', '1', '--engine-log', path.join(dir, 'engine.out')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const runFile = path.join(data, 'scriptside.run');
    // until()'s limit is generous: the instance starts a Node process and the module.
    await until(() => fs.existsSync(runFile), { what: 'the run file' }).catch((e) => assert.fail(`${e.message}; output: ${out}`));
    assert.equal(fs.statSync(runFile).mode & 0o077, 0, 'run file readable by the user only');
    const info = JSON.parse(fs.readFileSync(runFile, 'utf8'));

    assert.equal(await post(info.port, { token: 'wrong', cmd: 'remove', args: { id: 1 } }), 403);
    r = run(data, 'add', path.join(dir, 'B'), '--server-info', '{"fileId":"23","fileName":"B"}');
    assert.equal(r.code, 0, r.err);
    assert.equal(run(data, 'stop', '1').code, 0);
    r = run(data, 'list');
    assert.match(r.out, /^1\tstopped\tA\t.*excluding 3,4$/m);
    assert.match(r.out, /^2\trunning\tB\t/m);
    assert.ok(fs.existsSync(path.join(dir, 'B')), 'a bound folder is made when missing');

    // The running instance handed the new folder to the module: its log holds the call.
    const log = fs.readFileSync(path.join(dir, 'engine.out'), 'utf8');
    assert.match(log, /syncId:2\nlocal2Remote:0\nlocalPath:.*\/B\n/);
    // The engine's own status notifications for it reach the script side and parse.
    await until(() => /\[2 B\] \S/.test(out), { what: 'a status line from the engine' })
      .catch((e) => assert.fail(`${e.message}; output: ${out}`));
    assert.doesNotMatch(out, /malformed notification/);

    child.kill('SIGINT');
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(runFile));
    assert.match(out, /script side running: notifications on 127\.0\.0\.1:\d+, 1 folder\(s\) watched/);

    // The instance that runs the engine ends with the process that started it, also when that
    // one is killed outright; it then removes its run file.
    child = spawn(process.execPath, [cli, '--data', data, 'run', '--network', '0', '--engine-log', path.join(dir, 'engine.out')],
      { stdio: 'ignore' });
    await until(() => fs.existsSync(runFile), { what: 'the second instance to start' });
    child.kill('SIGKILL');
    await until(() => !fs.existsSync(runFile), { what: 'the engine instance to end with its launcher' });
  } finally {
    if (child && child.exitCode === null) child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('setup and add ask the service double for the account and the folder', async () => {
  const { startDouble } = require('../../double');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-cli-'));
  const address = `127.${1 + Math.floor(Math.random() * 254)}.${Math.floor(Math.random() * 256)}.${2 + Math.floor(Math.random() * 250)}`;
  const d = await startDouble({ address, dataDir: path.join(dir, 'server'), httpPort: 0, httpsPort: 0, controlPort: 0, out: null });
  const data = path.join(dir, 'data');
  try {
    const alice = d.accounts.find((a) => a.name === 'alice');
    let r = await runAsync(data, 'setup', '--double', d.controlUrl, '--account', 'alice');
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, new RegExp(`account ${alice.userId}, session server ${address.replace(/\./g, '\\.')}, file server https://${address.replace(/\./g, '\\.')}:${d.httpsPort}`));
    assert.match(fs.readFileSync(path.join(data, 'cookies.txt'), 'utf8'), new RegExp(`\\t${alice.sid}\\n`));

    const users = (await (await fetch(`${d.controlUrl}/control/users`)).json()).users;
    const rootId = users.find((u) => u.userId === alice.userId).rootId;
    r = await runAsync(data, 'add', path.join(dir, 'A'), '--double', d.controlUrl);
    assert.equal(r.code, 0, r.err);
    r = await runAsync(data, 'list');
    assert.match(r.out, new RegExp(`^1\\trunning\\talice\\t.*server id ${rootId}$`, 'm'));
    r = await runAsync(data, 'add', path.join(dir, 'B'), '--double', d.controlUrl, '--server-id', '987654');
    assert.equal(r.code, 2);
    assert.match(r.err, /no item 987654/);
  } finally {
    await d.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
