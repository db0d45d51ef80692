'use strict';
// `npm start`'s demo, run as a newcomer would but without a terminal: it starts the double and
// the script side on the demo folder, says what to try, and synchronises for real both ways
// through the commands it names; Ctrl-C ends everything, and a second start resumes the same
// demo without copying anything again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { until } = require('../helpers/wait');

const root = path.resolve(__dirname, '..', '..');
const demoScript = path.join(root, 'scripts', 'demo.js');

function startDemo(dir) {
  const child = spawn(process.execPath, [demoScript], {
    cwd: root, env: { ...process.env, VOREL_DEMO_DIR: dir }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, out: '' };
  child.stdout.on('data', (b) => { run.out += b; });
  child.stderr.on('data', (b) => { run.out += b; });
  run.exit = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return run;
}

// A command the start-up text names, e.g. "node scripts/demo.js tree".
function command(dir, line) {
  const m = /^node (\S+)(.*)$/.exec(line.trim());
  assert.ok(m, line);
  const args = [...m[2].matchAll(/"([^"]*)"|(\S+)/g)].map((x) => x[1] ?? x[2]);
  return new Promise((resolve) => execFile(process.execPath, [path.resolve(root, m[1]), ...args],
    { cwd: root, env: { ...process.env, VOREL_DEMO_DIR: dir } }, (err, stdout, stderr) => resolve({ err, stdout: stdout + stderr })));
}

async function stop(run) {
  run.child.kill('SIGINT');
  const timer = setTimeout(() => run.child.kill('SIGKILL'), 30000);
  const r = await run.exit;
  clearTimeout(timer);
  return r;
}

const wait = (what, condition) => until(condition, { what, timeout: 60000, interval: 100 });

test('npm start synchronises the demo folder both ways, stops on Ctrl-C and resumes', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-demo-test-'));
  let run = null;
  // A failed check leaves the demo running: it is stopped before its folder goes.
  t.after(async () => {
    if (run && run.child.exitCode === null && run.child.signalCode === null) await stop(run);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const local = path.join(dir, 'Demo');
  run = startDemo(dir);
  const failed = () => `${run.out}\n--- engine ---\n${(() => {
    try { return fs.readFileSync(path.join(dir, 'data', 'log', 'engine.out'), 'utf8').slice(-3000); } catch { return ''; }
  })()}`;
  try {
    await wait('the start-up text and the synchronised status', () => /已同步/.test(run.out) && /Ctrl-C/.test(run.out));
    assert.match(run.out, /正在扫描本地目录/);
    const treeLine = /(node \S+ tree)/.exec(run.out);
    const putLine = /(node \S+ put \S+ "[^"]*")/.exec(run.out);
    assert.ok(treeLine && putLine, run.out);
    await wait('the server file of the demo in the folder', () => fs.existsSync(path.join(local, '欢迎.txt')));

    fs.writeFileSync(path.join(local, 'dropped.txt'), 'dropped into the demo folder\n');
    await wait('the dropped file on the server side, as the named command shows it', async () =>
      /dropped\.txt\s+\(29 bytes/.test((await command(dir, treeLine[1])).stdout));

    const put = await command(dir, putLine[1]);
    assert.ifError(put.err);
    const name = putLine[1].split(' ')[3];
    await wait('the file added on the server side in the folder', () => fs.existsSync(path.join(local, name)));
    assert.strictEqual(fs.readFileSync(path.join(local, name), 'utf8'), /"([^"]*)"/.exec(putLine[1])[1]);
    await wait('the synchronised status after the changes', () => run.out.lastIndexOf('已同步') > run.out.lastIndexOf('待'));
  } catch (e) {
    e.message += `\n${failed()}`;
    throw e;
  }
  let r = await stop(run);
  assert.deepStrictEqual(r, { code: 0, signal: null }, failed());
  const { stdout } = await command(dir, 'node scripts/demo.js tree');
  assert.match(stdout, /not running/, 'Ctrl-C stopped the double too');

  // The second start resumes: the same server folder, nothing uploaded or downloaded again.
  const before = JSON.parse(fs.readFileSync(path.join(dir, 'demo.json'), 'utf8'));
  run = startDemo(dir);
  try {
    await wait('the resumed demo synchronised', () => /resumed/.test(run.out) && /已同步/.test(run.out));
    const after = JSON.parse(fs.readFileSync(path.join(dir, 'demo.json'), 'utf8'));
    assert.strictEqual(after.folderId, before.folderId);
    fs.writeFileSync(path.join(local, 'second.txt'), 'after the restart\n');
    const tree = async () => (await command(dir, 'node scripts/demo.js tree')).stdout;
    await wait('a file of the second run on the server side', async () => /second\.txt/.test(await tree()));
    const listing = await tree();
    assert.strictEqual(listing.match(/dropped\.txt/g).length, 1, listing);
    assert.match(listing, /dropped\.txt\s.*version 1,/, listing);
    assert.deepStrictEqual(fs.readdirSync(local).filter((n) => !n.startsWith('.')).sort(),
      ['dropped.txt', 'hello.txt', 'second.txt', '欢迎.txt'].sort());
  } catch (e) {
    e.message += `\n${failed()}`;
    throw e;
  }
  r = await stop(run);
  assert.deepStrictEqual(r, { code: 0, signal: null }, failed());
});
