'use strict';
// The test CA helper and the command that starts the double.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const os = require('node:os');

const { makeTestCa } = require('../../double/testca');
const { randomAddress } = require('./helpers');

test('test CA: the server certificate verifies for its address and name only', () => {
  const ca = makeTestCa({ hosts: ['127.0.0.9', 'files.test'] });
  try {
    const verify = (...extra) => execFileSync('openssl', ['verify', '-CAfile', ca.caFile, ...extra, ca.certFile], { stdio: 'pipe' });
    verify('-verify_ip', '127.0.0.9');
    verify('-verify_hostname', 'files.test');
    assert.throws(() => verify('-verify_ip', '127.0.0.8'));
    assert.throws(() => verify('-verify_hostname', 'other.test'));
  } finally {
    ca.cleanup();
  }
  assert.equal(fs.existsSync(ca.dir), false);
  assert.throws(() => makeTestCa({ hosts: ['a b'] }), /unusable host/);
});

test('node double/server.js prints where it listens and serves TLS with the CA it names', async (t) => {
  const address = randomAddress();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-cli-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const child = spawn(process.execPath, [path.join(__dirname, '../../double/server.js'), '--address', address, '--data', dataDir, '--json',
    '--http-port', '0', '--https-port', '0', '--control-port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.once('exit', (code) => reject(new Error(`exited ${code}`)));
  });
  const where = JSON.parse(line);
  assert.equal(where.address, address);
  assert.equal(where.pomeloPort, 3080);
  const socket = tls.connect({ host: address, port: 3080, ca: fs.readFileSync(where.caFile) });
  await new Promise((resolve, reject) => {
    socket.once('secureConnect', resolve);
    socket.once('error', reject);
  });
  assert.equal(socket.authorized, true);
  socket.destroy();
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  assert.equal(await exited, 0);
});

test('the double refuses to listen outside loopback', async () => {
  const { startDouble } = require('../../double');
  await assert.rejects(startDouble({ address: '0.0.0.0', out: null }), /loopback/);
  await assert.rejects(startDouble({ address: '10.1.2.3', out: null }), /loopback/);
});
