'use strict';
// A whole client against the service double, as a user runs it: the double in this process on
// a loopback address of its own, and the reference script side (`scriptside/cli.js run`, with
// the module and its folder watcher) in a child process on one sync folder bound to a server
// folder of the double's first account. Rounds are a second apart.
//
//   const h = await startSyncHost();
//   fs.writeFileSync(path.join(h.local, 'a.txt'), 'a');
//   await until(() => h.serverChild('a.txt'));
//   await h.stop();
//
// h.d is the double, h.folderId the server folder, h.local the local folder, h.data the
// client's data folder, h.engineLog the engine's output, h.display what the status line wrote.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startDouble } = require('../../double');
const { ScriptSide } = require('../../scriptside');
const { accountSetup } = require('../../scriptside/double_control');

const root = path.resolve(__dirname, '..', '..');

function loopback() {
  const n = () => 2 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

async function startSyncHost({ folderName = 'Sync', localFiles = {}, settings = {} } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-host-'));
  const d = await startDouble({ address: loopback(), dataDir: path.join(base, 'server'), out: null });
  const user = d.accounts[0];
  const tree = d.tree;
  tree.interval = 1;
  const folder = tree.mkdir(tree.user(user.userId).rootId, folderName, user.userId);

  const data = path.join(base, 'data');
  const local = path.join(base, folderName);
  fs.mkdirSync(local);
  for (const [rel, content] of Object.entries(localFiles)) {
    fs.mkdirSync(path.dirname(path.join(local, rel)), { recursive: true });
    fs.writeFileSync(path.join(local, rel), content);
  }
  const side = new ScriptSide({ dataFolder: data });
  side.configure(await accountSetup(d.controlUrl, user.userId));
  side.setSetting('syncTimeInterval', '0');
  for (const [k, v] of Object.entries(settings)) side.setSetting(k, v);
  await side.addFolder({ localPath: local, serverInfo: tree.serverForm(tree.get(folder.id), user.userId) });
  await side.close();

  const engineLog = path.join(base, 'engine.out');
  const h = {
    base, d, user, tree, folderId: folder.id, local, data, engineLog, display: '', exit: null,
  };
  h.start = () => {
    h.display = '';
    const child = spawn(process.execPath, [path.join(root, 'scriptside', 'cli.js'), '--data', data, 'run',
      '--touch-interval', '1', '--network', '1', '--engine-log', engineLog], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (b) => { h.display += b; });
    child.stderr.on('data', (b) => { h.display += b; });
    h.exit = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    h.child = child;
  };
  // Ctrl-C, as a user ends it; resolves with the exit of the script side.
  h.stop = async () => {
    if (!h.child) return null;
    const child = h.child;
    h.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    const r = await h.exit;
    clearTimeout(timer);
    return r;
  };
  h.close = async () => {
    await h.stop();
    await d.close();
    if (!process.env.VOREL_KEEP_HOST) fs.rmSync(base, { recursive: true, force: true });
  };

  // The present server item at a "/"-separated path below the sync folder, or null.
  h.serverChild = (rel) => {
    let it = tree.get(folder.id);
    for (const name of rel.split('/')) {
      const next = [...it.children].map((id) => tree.get(id)).find((c) => c.name === name && c.status === 0);
      if (!next) return null;
      it = next;
    }
    return it;
  };
  // The MD5 of a server file's current content, or null.
  h.serverMd5 = (rel) => {
    const it = h.serverChild(rel);
    if (!it || !it.versions) return null;
    const v = it.versions.find((x) => x.version === it.currentVersion);
    return v ? v.md5 : null;
  };
  h.localMd5 = (rel) => {
    try {
      return md5(fs.readFileSync(path.join(local, rel)));
    } catch {
      return null;
    }
  };
  // A new file on the server, made by another user of the folder (as another client would).
  h.serverFile = (parentId, name, content) => tree.addFile(parentId, name, tree.blobs.putBuffer(Buffer.from(content)), user.userId);
  h.log = () => (fs.existsSync(engineLog) ? fs.readFileSync(engineLog, 'utf8') : '');
  h.start();
  return h;
}

module.exports = { startSyncHost, md5 };
