// The session inside a real Node host, through a test-only module: Node's own libuv and
// OpenSSL are loaded in the same process, and the session must still use its OpenSSL with
// the system's store and verify the server. Also run in node.exe under wine, with the Windows
// build's module (test/win/session_in_node.test.js).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { until } = require('../helpers/wait');

const root = path.join(__dirname, '..', '..');
// The Windows build's probe in node.exe (test/win/session_in_node.test.js), else the Linux one.
const probePath = path.join(root, process.env.VOREL_WIN_BUILD || 'build', 'session_node_probe.node');

function randomLoopback() {
  const part = () => 2 + Math.floor(Math.random() * 252);
  return `127.${part()}.${part()}.${part()}`;
}

// Starts test/session/pomelo_test_server.js; resolves with { address, ca, events, stop }, where
// events collects what the server reports (one object a line).
function startServer(cert, extra = []) {
  const address = randomLoopback();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-probe-'));
  const child = spawn(process.execPath, [path.join(__dirname, 'pomelo_test_server.js'),
    '--address', address, '--dir', dir, '--cert', cert, ...extra], { stdio: ['pipe', 'pipe', 'inherit'] });
  const stop = () => {
    child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const events = [];
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const e = JSON.parse(line);
      events.push(e);
      if (e.ev === 'ready') resolve({ address, ca: e.ca, events, stop });
    });
    child.on('exit', (code) => reject(new Error(`test server ended with ${code}`)));
  });
}

test('the session inside Node', async (t) => {
  const probe = require(probePath);

  await t.test('uses its own OpenSSL, not the host\'s', () => {
    const versions = probe.versions();
    assert.match(versions.openssl, /^OpenSSL 3\./);
    // The code runs from the module's own copy, whatever release the host carries.
    assert.strictEqual(path.basename(versions.opensslFile), 'session_node_probe.node');
    assert.strictEqual(versions.sameOpenssl, '0',
      `the module calls the OpenSSL of ${versions.hostOpensslFile}`);
  });

  await t.test('connects, authenticates and renames over verified TLS', async () => {
    const server = await startServer('good');
    try {
      const result = probe.run(server.address, server.ca, 10000);
      assert.deepStrictEqual(result, { online: true, authenticated: 1, renameResult: 0 });
    } finally {
      server.stop();
    }
  });

  await t.test('a host that ends while the session runs ends with its own code', async () => {
    const server = await startServer('good', ['--heartbeat', '1']);
    try {
      // The session's thread is busy with heartbeats when the host exits: the host ends when
      // this test tells it to (a line on its standard input), after the server has had a
      // heartbeat from it.
      const script = `
        const probe = require(${JSON.stringify(probePath)});
        if (!probe.startForever(${JSON.stringify(server.address)}, ${JSON.stringify(server.ca)}, 10000)) process.exit(3);
        process.stdin.once('data', () => process.exit(7));`;
      for (let i = 0; i < 3; i++) {
        const from = server.events.length;
        const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'ignore', 'ignore'] });
        const exited = new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
        await Promise.race([
          until(() => server.events.slice(from).some((e) => e.ev === 'heartbeat'), { what: 'a heartbeat from the host' }),
          exited.then(([c]) => { throw new Error(`the host ended early with ${c}`); }),
        ]);
        child.stdin.end('end\n');
        const [code, signal] = await exited;
        assert.deepStrictEqual({ code, signal }, { code: 7, signal: null });
      }
    } finally {
      server.stop();
    }
  });

  await t.test('refuses a server from an untrusted CA', async () => {
    const server = await startServer('untrusted');
    try {
      const result = probe.run(server.address, server.ca, 1500);
      assert.deepStrictEqual(result, { online: false, authenticated: 0, renameResult: 1 });
    } finally {
      server.stop();
    }
  });
});
