'use strict';
// What `npm start` runs: the service double with a demo account and the reference script side
// on a demo folder bound to a server folder "Demo" of that account, synchronising for real until
// Ctrl-C. Everything of the demo stays in one folder ($VOREL_DEMO_DIR, default ~/.vorelsync-demo),
// so that the next start resumes it: the server's tree, the client's databases, the local folder.
//
//   node scripts/demo.js            the demo (npm start)
//   node scripts/demo.js tree       the server side of the demo folder, as a tree
//   node scripts/demo.js put NAME [TEXT]
//                                   a file added on the server side, as another client would
//   node scripts/demo.js shell      the module's shell methods answering
//   node scripts/demo.js reset      forgets the demo (the next start begins afresh)

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..');
const say = (s) => process.stdout.write(`${s}\n`);
const demoDir = path.resolve(process.env.VOREL_DEMO_DIR || path.join(os.homedir(), '.vorelsync-demo'));
// Where the running demo is found by the commands above: the double's control URL and the ids.
const stateFile = path.join(demoDir, 'demo.json');
const me = `node ${path.relative(process.cwd(), __filename) || __filename}`;

class DemoError extends Error {}

function readState() {
  try {
    return JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  } catch {
    return null;
  }
}

// ---- the shell methods -----------------------------------------------------------------------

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

function loadModule() {
  try {
    return require(root).VorelSync;
  } catch (err) {
    throw new DemoError(`the module did not load: ${err.message.split('\n')[0]}\nbuild it with "npm run build"`);
  }
}

async function shellMethods() {
  const VorelSync = loadModule();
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
  return 0;
}

// ---- the demo ------------------------------------------------------------------------------------

// The double on 127.0.0.1 with its usual ports when they are free (and it was there the last
// time), else on a loopback address of its own with any free ports.
async function startDemoDouble(startDouble, dataDir, last) {
  const usual = { address: '127.0.0.1', httpPort: 3081, httpsPort: 3443, controlPort: 3099 };
  if (!last || last.address === usual.address) {
    try {
      return await startDouble({ ...usual, dataDir, out: null });
    } catch (err) {
      if (err.code !== 'EADDRINUSE') throw err;
    }
  }
  const address = last && last.address !== usual.address ? last.address
    : `127.0.${2 + Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}`;
  return startDouble({ address, dataDir, httpPort: 0, httpsPort: 0, controlPort: 0, out: null });
}

const WELCOME = '这个文件来自服务器。\nThis file came from the server.\n';

async function demo() {
  loadModule();
  const { startDouble } = require(path.join(root, 'double'));
  const { ScriptSide } = require(path.join(root, 'scriptside'));
  const { findRunning } = require(path.join(root, 'scriptside', 'control'));
  const { accountSetup } = require(path.join(root, 'scriptside', 'double_control'));

  fs.mkdirSync(demoDir, { recursive: true, mode: 0o700 });
  const data = path.join(demoDir, 'data');
  const local = path.join(demoDir, 'Demo');
  if (findRunning(data)) throw new DemoError(`the demo in ${demoDir} runs already (a second one would share its folders)`);
  const last = readState();
  const d = await startDemoDouble(startDouble, path.join(demoDir, 'server'), last);
  try {
    const user = d.accounts[0];
    const tree = d.tree;
    // Rounds two seconds apart, so that changes show within seconds.
    tree.interval = 2;
    let folder = last && tree.get(last.folderId);
    const resumed = Boolean(folder && folder.status === 0);
    if (!resumed) {
      folder = tree.mkdir(tree.user(user.userId).rootId, 'Demo', user.userId);
      tree.addFile(folder.id, '欢迎.txt', tree.blobs.putBuffer(Buffer.from(WELCOME)), user.userId);
    }
    tree.save();

    const side = new ScriptSide({ dataFolder: data });
    try {
      // The double's address, ports and CA may differ from the last start.
      side.configure(await accountSetup(d.controlUrl, user.userId));
      side.setSetting('syncTimeInterval', '0');
      const bound = side.store.listFolders().find((f) => f.localPath === local && f.fileId === String(folder.id));
      if (!bound) {
        for (const f of side.store.listFolders()) side.store.removeFolder(f.id);
        await side.addFolder({ localPath: local, serverInfo: tree.serverForm(folder, user.userId) });
      }
    } finally {
      await side.close();
    }
    fs.writeFileSync(stateFile, JSON.stringify({
      address: d.address, controlUrl: d.controlUrl, folderId: folder.id, userId: user.userId, local,
    }));

    say(`VorelSync demo ${resumed ? 'resumed' : 'started'} in ${demoDir}: the service double on ${d.address}, account ${user.name} (${user.userId}).`);
    say(`Try: drop a file into ${local}; within seconds it is on the server side: ${me} tree`);
    say(`     add a file on the server side: ${me} put hello.txt "hi"; it appears in the folder.`);
    say(`The engine writes to ${path.join(data, 'log', 'engine.out')}; Ctrl-C ends, npm start resumes.\n`);

    const child = spawn(process.execPath, [path.join(root, 'scriptside', 'cli.js'), '--data', data, 'run',
      '--touch-interval', '2', '--network', '1'], { stdio: 'inherit' });
    // Ctrl-C reaches the child from the terminal too (a second signal does no harm); wait for
    // it before the double goes.
    for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
    return await new Promise((resolve) => child.on('exit', (c, sig) => resolve(sig ? 0 : c)));
  } finally {
    await d.close();
  }
}

// ---- commands on the running demo ------------------------------------------------------------------

async function control(method, route, body) {
  const state = state0();
  const { call } = require(path.join(root, 'scriptside', 'double_control'));
  try {
    return { state, answer: await call(state.controlUrl, method, route, body) };
  } catch (err) {
    if (err.cause && err.cause.code === 'ECONNREFUSED') throw new DemoError('the demo is not running: start it with "npm start"');
    throw err;
  }
}

function printTree(node, indent, out) {
  for (const c of node.children || []) {
    if (c.status !== 0) continue;
    if (c.type === 'folder') {
      out.push(`${indent}${c.name}/`);
      printTree(c, `${indent}  `, out);
    } else {
      const v = (c.versions || []).find((x) => x.version === c.currentVersion) || {};
      out.push(`${indent}${c.name}  (${v.size} bytes, version ${c.currentVersion}, md5 ${v.md5})`);
    }
  }
}

async function showTree() {
  const s = state0();
  const { answer } = await control('GET', `/control/tree?id=${encodeURIComponent(s.folderId)}`);
  const out = [`server side of ${s.local} (folder ${s.folderId}):`];
  printTree(answer.tree, '  ', out);
  if (out.length === 1) out.push('  (empty)');
  say(out.join('\n'));
  return 0;
}

function state0() {
  const s = readState();
  if (!s) throw new DemoError(`no demo in ${demoDir}: start it with "npm start"`);
  return s;
}

async function put(name, text) {
  if (!name) throw new DemoError(`usage: ${me} put NAME [TEXT]`);
  const s = state0();
  const content = text !== undefined ? text : `written on the server side at ${new Date().toISOString()}\n`;
  await control('POST', '/control/tree/file', { parentId: s.folderId, name, content, as: s.userId });
  say(`${name} added on the server side; it appears in ${s.local} with the next round.`);
  return 0;
}

function reset() {
  const { findRunning } = require(path.join(root, 'scriptside', 'control'));
  if (findRunning(path.join(demoDir, 'data'))) throw new DemoError('stop the demo first (Ctrl-C)');
  fs.rmSync(demoDir, { recursive: true, force: true });
  say(`${demoDir} removed; the next start begins afresh.`);
  return 0;
}

async function main(args) {
  switch (args[0]) {
    case undefined: return demo();
    case 'tree': return showTree();
    case 'put': return put(args[1], args[2]);
    case 'shell': return shellMethods();
    case 'reset': return reset();
    default: throw new DemoError(`usage: ${me} [tree | put NAME [TEXT] | shell | reset]`);
  }
}

main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
  process.stderr.write(err instanceof DemoError ? `${err.message}\n` : `demo failed: ${err.stack}\n`);
  process.exit(1);
});
