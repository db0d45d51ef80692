'use strict';
// What `npm start` shows: the module loads and its shell methods answer; then the service
// double with a demo account and the script side on a demo folder bound to a server folder of
// that account, with two lines on what to try.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..');
const say = (s) => process.stdout.write(`${s}\n`);

// A child that holds file open for writing until killed, as an editor would.
async function holdOpenForWriting(file) {
  const child = spawn(process.execPath, ['-e',
    `require('fs').openSync(${JSON.stringify(file)}, 'r+'); process.stdout.write('open\\n'); setInterval(() => {}, 1000);`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('the helper process ended early')));
  });
  return child;
}

const mode = (file) => (fs.statSync(file).mode & 0o777).toString(8).padStart(3, '0');

async function shellMethods() {
  let VorelSync;
  try {
    ({ VorelSync } = require(root));
  } catch (err) {
    say(`the module did not load: ${err.message.split('\n')[0]}`);
    say('build it with "npm run build"');
    return false;
  }
  const v = new VorelSync();
  const methods = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  say(`module loaded: VorelSync with ${methods.length} methods (${methods.join(', ')})`);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-demo-'));
  const file = path.join(dir, 'demo file.txt');
  fs.writeFileSync(file, 'demo\n');
  try {
    say(`\nfileIsLocked("${file}"), nobody has it open:`);
    say(`  -> ${v.fileIsLocked(file)}`);
    const holder = await holdOpenForWriting(file);
    try {
      say(`fileIsLocked, while another process holds it open for writing (pid ${holder.pid}):`);
      say(`  -> ${v.fileIsLocked(file)}`);
    } finally {
      holder.kill();
    }
    say('fileIsLocked of a file that does not exist:');
    say(`  -> ${v.fileIsLocked(path.join(dir, 'missing'))}`);

    say(`\nsetFileAttrReadOnly(file, 1), mode before ${mode(file)}:`);
    v.setFileAttrReadOnly(file, 1);
    say(`  -> mode ${mode(file)}`);
    say('setFileAttrReadOnly(file, 0):');
    v.setFileAttrReadOnly(file, 0);
    say(`  -> mode ${mode(file)}`);

    const escaped = encodeURIComponent(file);
    say(`\nnotifyExplorer1("${escaped}", 8192, "7") (no file manager here: the module logs it):`);
    say(`  -> ${v.notifyExplorer1(escaped, 8192, '7')}`);

    try {
      v.fileIsLocked(42);
    } catch (err) {
      say(`\nfileIsLocked(42) is refused: ${err.name}: ${err.message}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return true;
}

// Starts the service double: on 127.0.0.1 with its usual ports when they are free, else on a
// loopback address of its own with any free ports.
async function startDemoDouble(startDouble, dataDir) {
  try {
    return await startDouble({ address: '127.0.0.1', dataDir, httpPort: 3081, httpsPort: 3443, controlPort: 3099, out: null });
  } catch (err) {
    if (err.code !== 'EADDRINUSE') throw err;
    const address = `127.0.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}`;
    return startDouble({ address, dataDir, httpPort: 0, httpsPort: 0, controlPort: 0, out: null });
  }
}

// The service double with a demo account, and the script side on a demo folder bound to a
// server folder of that account, until Ctrl-C. Resolves with the exit code.
async function demoWithDouble() {
  const doubleIndex = path.join(root, 'double', 'index.js');
  if (!fs.existsSync(doubleIndex)) return null;
  const { startDouble } = require(doubleIndex);
  const { ScriptSide } = require(path.join(root, 'scriptside'));
  const { call, accountSetup } = require(path.join(root, 'scriptside', 'double_control'));

  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-demo-'));
  const d = await startDemoDouble(startDouble, path.join(base, 'server'));
  const demo = d.accounts[0];
  const rootId = (await call(d.controlUrl, 'GET', '/control/users')).users.find((u) => u.userId === demo.userId).rootId;
  const folder = await call(d.controlUrl, 'POST', '/control/tree/mkdir', { parentId: rootId, name: 'Demo', as: demo.userId });
  await call(d.controlUrl, 'POST', '/control/tree/file',
    { parentId: folder.info.fileId, name: '欢迎.txt', content: '这个文件来自服务器。\nThis file came from the server.\n', as: demo.userId });

  const data = path.join(base, 'data');
  const local = path.join(base, 'Demo');
  const side = new ScriptSide({ dataFolder: data });
  side.configure(await accountSetup(d.controlUrl, demo.userId));
  await side.addFolder({ localPath: local, serverInfo: folder.info });
  await side.close();

  say(`\nservice double on ${d.address} (control ${d.controlUrl}), account ${demo.name} (${demo.userId}); files of this demo in ${base}`);
  say(`Try: put files into ${local}, or add one on the server: curl -X POST ${d.controlUrl}/control/tree/file -d '{"parentId":"${folder.info.fileId}","name":"x.txt","content":"hi"}'`);
  say(`While it runs, "node scriptside/cli.js --data ${data} list" (or stop 1, start 1) drives it; the engine writes to ${path.join(data, 'log', 'engine.out')}; Ctrl-C ends.\n`);

  const child = spawn(process.execPath, [path.join(root, 'scriptside', 'cli.js'), '--data', data, 'run'], { stdio: 'inherit' });
  // Ctrl-C reaches the child too (a second signal does no harm); wait for it before the
  // double goes.
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  const code = await new Promise((resolve) => child.on('exit', (c, sig) => resolve(sig ? 0 : c)));
  await d.close();
  return code;
}

async function main() {
  const loaded = await shellMethods();
  if (!loaded) return 1;
  const withDouble = await demoWithDouble();
  if (withDouble !== null) return withDouble;
  say('');
  say('Try: node scriptside/cli.js --data /tmp/vorel-data setup --account 1 --session-server 127.0.0.2 --file-server 127.0.0.2:8443,');
  say('then "add ~/Sync --server-info \'{"fileId":"1"}\'", "list" and "run" (node scriptside/cli.js --help tells the rest).');
  return 0;
}

main().then((code) => process.exit(code), (err) => {
  process.stderr.write(`demo failed: ${err.stack}\n`);
  process.exit(1);
});
