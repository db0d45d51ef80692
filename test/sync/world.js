'use strict';
// One whole client against the service double, for the synchronisation table: the double in
// this process on a loopback address of its own, the reference script side (`scriptside/cli.js
// run`: the module and its folder watcher) in a child process on one sync folder bound to a
// server folder of the double's first account. Rounds are a second apart.
//
//   const w = await startWorld({ server: (tree, folderId, me) => ..., local: { 'a.txt': 'a' } });
//   await w.settle();                 // the folder has settled (see settle below)
//   w.assertSame();                   // local tree == server tree == database
//   await w.close();
//
// Everything a test looks at comes from outside the engine: the files on disk, the double's
// tree and request log, the folder database (read-only), and the script side's own view of the
// folder (its last status report and its watcher) through the script side's control port.

const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const Database = require('better-sqlite3');
const { startDouble } = require('../../double');
const { ScriptSide } = require('../../scriptside');
const { accountSetup } = require('../../scriptside/double_control');
const { findRunning, sendCommand } = require('../../scriptside/control');
const { sleep } = require('../helpers/wait');

const root = path.resolve(__dirname, '..', '..');
const POLL_ROUTE = 'zodOzuzu.fileExHandler.getRedisFileModifyTime';
const SYNCED_TEXT = '已同步';
const TEMP_SUFFIX = '.voreltemp';
// l_status codes a round still acts on: to download, local new, deleted, renamed, moved,
// modified, replace pending. A folder with a row in one of them has not settled.
const WORKING_STATES = new Set([1, 3, 4, 5, 6, 8, 28]);

const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

function loopback() {
  const n = () => 2 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

// Requests the engine makes that are no part of an idle round.
function isWork(entry) {
  if (entry.channel === 'pomelo') {
    return entry.what !== POLL_ROUTE && entry.what !== 'handshake' && entry.what !== 'heartbeat'
      && entry.what !== 'sconnector.entryHandler.connect';
  }
  return entry.channel === 'http';
}

async function startWorld({
  folderName = 'Sync', local = {}, server = null, settings = {}, excludeIds = null, doubleOptions = {},
} = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-sync-'));
  const d = await startDouble({ address: loopback(), dataDir: path.join(base, 'server'), out: null, ...doubleOptions });
  const me = d.accounts[0];
  const other = d.accounts[1];
  const tree = d.tree;
  tree.interval = 1;
  const folder = tree.mkdir(tree.user(me.userId).rootId, folderName, me.userId);
  const made = server ? (server(tree, folder.id, me.userId) || {}) : {};

  const data = path.join(base, 'data');
  const localRoot = path.join(base, folderName);
  fs.mkdirSync(localRoot);
  writeTree(localRoot, local);
  const side = new ScriptSide({ dataFolder: data });
  side.configure(await accountSetup(d.controlUrl, me.userId));
  side.setSetting('syncTimeInterval', '0');
  for (const [k, v] of Object.entries(settings)) side.setSetting(k, v);
  const excluded = typeof excludeIds === 'function' ? excludeIds(made) : (excludeIds || []);
  const syncId = await side.addFolder({
    localPath: localRoot, serverInfo: tree.serverForm(tree.get(folder.id), me.userId), excludeIds: excluded,
  });
  const marker = side.account().markerFileName;
  await side.close();

  const engineLog = path.join(base, 'engine.out');
  const w = {
    base, d, tree, me: me.userId, other: other.userId, folderId: folder.id, local: localRoot, data, syncId,
    engineLog, marker, made, display: '', child: null, exit: null,
  };

  w.start = () => {
    w.display = '';
    const child = spawn(process.execPath, [path.join(root, 'scriptside', 'cli.js'), '--data', data, 'run',
      '--touch-interval', '1', '--network', '1', '--engine-log', engineLog], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (b) => { w.display += b; });
    child.stderr.on('data', (b) => { w.display += b; });
    w.exit = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    w.child = child;
  };
  // Ctrl-C, as a user ends it; resolves with the exit of the script side.
  w.stop = async () => {
    if (!w.child) return null;
    const child = w.child;
    w.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    const r = await w.exit;
    clearTimeout(timer);
    return r;
  };
  w.close = async () => {
    await w.stop();
    await d.close();
    if (!process.env.VOREL_KEEP_WORLD) fs.rmSync(base, { recursive: true, force: true });
  };
  w.log = () => (fs.existsSync(engineLog) ? fs.readFileSync(engineLog, 'utf8') : '');
  // What a failure message carries: the script side's display and the end of the engine log.
  w.story = () => `\n--- script side ---\n${w.display.slice(-3000)}\n--- engine (end) ---\n${w.log().slice(-6000)}\n--- base ${base}`;

  // ---- the three sides ----

  w.abs = (rel) => path.join(localRoot, ...rel.split('/'));
  w.write = (rel, content) => {
    fs.mkdirSync(path.dirname(w.abs(rel)), { recursive: true });
    fs.writeFileSync(w.abs(rel), content);
  };

  // The present server item at a "/"-separated path below the sync folder, or null.
  w.serverItem = (rel) => {
    let it = tree.get(folder.id);
    for (const name of rel.split('/')) {
      const next = [...it.children].map((id) => tree.get(id)).find((c) => c.name === name && c.status === 0);
      if (!next) return null;
      it = next;
    }
    return it;
  };
  w.serverMd5 = (rel) => {
    const it = w.serverItem(rel);
    const v = it && it.versions && it.versions.find((x) => x.version === it.currentVersion);
    return v ? v.md5 : null;
  };
  w.localMd5 = (rel) => {
    try {
      return md5(fs.readFileSync(w.abs(rel)));
    } catch {
      return null;
    }
  };
  // A server file made by the other user of the folder (as another client would).
  w.serverFile = (parentId, name, content, actor = me.userId) => tree.addFile(parentId, name,
    tree.blobs.putBuffer(Buffer.isBuffer(content) ? content : Buffer.from(content)), actor);
  w.serverWrite = (id, content, actor = me.userId) => tree.newVersion(id,
    tree.blobs.putBuffer(Buffer.isBuffer(content) ? content : Buffer.from(content)), actor);

  // rel -> 'dir' or the file's MD5, for what the local folder holds (hidden items, markers and
  // download temporaries are never synchronised).
  w.localTree = () => {
    const out = {};
    const walk = (dir, rel) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        if (e.name.startsWith('.') || e.name === marker || e.name.endsWith(TEMP_SUFFIX)) continue;
        const r = rel ? `${rel}/${e.name}` : e.name;
        const p = path.join(dir, e.name);
        if (e.isDirectory()) {
          out[r] = 'dir';
          walk(p, r);
        } else if (e.isFile()) {
          out[r] = md5(fs.readFileSync(p));
        }
      }
    };
    walk(localRoot, '');
    return out;
  };
  // The same for the present server items below the sync folder; `skip(item)` leaves items
  // (and what is below them) out.
  w.serverTree = ({ skip = () => false } = {}) => {
    const out = {};
    const walk = (it, rel) => {
      for (const id of it.children) {
        const c = tree.get(id);
        if (!c || c.status !== 0 || skip(c)) continue;
        const r = rel ? `${rel}/${c.name}` : c.name;
        if (c.type === 2) {
          out[r] = 'dir';
          walk(c, r);
        } else {
          const v = c.versions.find((x) => x.version === c.currentVersion);
          out[r] = v ? v.md5 : null;
        }
      }
    };
    walk(tree.get(folder.id), '');
    return out;
  };
  // Rows of the folder database by path below the sync folder ('' is the root's own row).
  w.rows = () => {
    const file = path.join(data, `data${syncId}.sqlite`);
    if (!fs.existsSync(file)) return {};
    const db = new Database(file, { readonly: true, fileMustExist: true, timeout: 5000 });
    try {
      const out = {};
      const prefix = `./${folderName}`;
      for (const r of db.prepare('select * from vorel_files').all()) {
        const rel = r.path === prefix ? '' : r.path.startsWith(`${prefix}/`) ? r.path.slice(prefix.length + 1) : null;
        if (rel === null) continue;
        if (out[rel]) out[rel] = [].concat(out[rel], r);
        else out[rel] = r;
      }
      return out;
    } finally {
      db.close();
    }
  };
  w.failedFiles = () => {
    const db = new Database(path.join(data, `data${syncId}.sqlite`), { readonly: true, timeout: 5000 });
    try {
      return db.prepare('select * from failed_files').all();
    } finally {
      db.close();
    }
  };
  // rel -> 'dir' or digest, of the synchronised present rows.
  w.dbTree = () => {
    const out = {};
    for (const [rel, r] of Object.entries(w.rows())) {
      if (rel === '' || Array.isArray(r) || r.r_status !== 0) continue;
      out[rel] = r.type === 2 ? 'dir' : r.digest;
    }
    return out;
  };

  // The property every scenario ends with: the local folder, the server folder and the
  // database hold the same names, folders and contents; every row is synchronised (state 0)
  // or in one of `states` for the paths it names ({rel: state}), and no path has two rows.
  // `except` lists paths that are on the server only ({rel: true}, with what is below);
  // `localOnly` the same for local-only paths.
  w.same = ({ except = {}, localOnly = {}, states = {}, skip } = {}) => {
    const below = (rel, set) => Object.keys(set).some((p) => rel === p || rel.startsWith(`${p}/`));
    const loc = w.localTree();
    const srv = w.serverTree({ skip });
    const rows = w.rows();
    const db = w.dbTree();
    const problems = [];
    for (const [rel, r] of Object.entries(rows)) {
      if (Array.isArray(r)) problems.push(`${rel}: ${r.length} rows`);
      else if (rel !== '' && r.l_status !== (states[rel] ?? 0)) problems.push(`${rel}: row in state ${r.l_status}, r_status ${r.r_status}`);
    }
    const names = new Set([...Object.keys(loc), ...Object.keys(srv), ...Object.keys(db)]);
    for (const rel of [...names].sort()) {
      const l = loc[rel];
      const s = srv[rel];
      const b = db[rel];
      if (below(rel, except)) {
        if (l !== undefined) problems.push(`${rel}: expected on the server only, is local too`);
        continue;
      }
      if (below(rel, localOnly)) {
        if (s !== undefined) problems.push(`${rel}: expected locally only, is on the server too`);
        continue;
      }
      if (l !== s || s !== b) problems.push(`${rel}: local ${l}, server ${s}, database ${b}`);
    }
    return problems;
  };
  w.assertSame = (opts) => {
    const problems = w.same(opts);
    assert.deepStrictEqual(problems, [], `the three sides differ:\n${problems.join('\n')}${w.story()}`);
  };

  // ---- settling ----

  // The script side's view of the sync folder: its last status report and its watcher.
  w.sideView = async () => {
    const info = findRunning(data);
    if (!info) return null;
    try {
      const view = await sendCommand(info, 'live', {});
      return view[syncId] || null;
    } catch {
      return null;
    }
  };

  // Resolves once the folder has settled: two rounds in a row began (their polls reached the
  // double) and went by without any other request, the watcher reported nothing and holds
  // nothing back meanwhile, the script side's last status came after the second of them and
  // says "已同步" without syncing, and no row is in a state that a round still acts on. The
  // quiet stretch starts after the call, so a change made before it is always seen. Rejects
  // after `timeout` ms with what was still going on.
  w.settle = async ({ timeout = 60000, what = 'the folder to settle' } = {}) => {
    const end = Date.now() + timeout;
    let cursor = d.log.nextId - 1;
    let quietSince = Date.now();
    let polls = [];
    let events = null;
    let why = 'nothing observed yet';
    for (;;) {
      for (const e of d.log.since(cursor)) {
        cursor = e.id;
        if (isWork(e)) {
          quietSince = e.time;
          polls = [];
          why = `request ${e.channel} ${e.what}`;
        } else if (e.channel === 'pomelo' && e.what === POLL_ROUTE && e.time >= quietSince) {
          polls.push(e.time);
        }
      }
      const view = await w.sideView();
      await w.checkRunning();
      if (view && view.watcher) {
        if (view.watcher.busy || (events !== null && view.watcher.events !== events)) {
          quietSince = Date.now();
          polls = [];
          why = 'the watcher took in notifications';
        }
        events = view.watcher.events;
      }
      if (polls.length >= 2) {
        const live = view && view.live;
        const busyRows = Object.entries(w.rows()).filter(([, r]) => !Array.isArray(r) && WORKING_STATES.has(r.l_status));
        if (!live || live.text !== SYNCED_TEXT || live.syncing || live.at < polls[1]) {
          why = `status ${live ? JSON.stringify(live.text) : 'none'}${live && live.syncing ? ' (syncing)' : ''}`;
        } else if (busyRows.length) {
          why = `rows still to do: ${busyRows.map(([p, r]) => `${p}=${r.l_status}`).join(', ')}`;
          polls = polls.slice(-1);
        } else {
          return;
        }
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${why}${w.story()}`);
      await sleep(100);
    }
  };

  // The script side ended by the engine's "exit" alert (60) is started again when
  // `restartOnExitAlert` is set, as its user would; any other end is a failure.
  w.restarts = 0;
  w.restartOnExitAlert = false;
  w.checkRunning = async () => {
    if (!w.child) throw new Error(`the script side is not running${w.story()}`);
    if (w.child.exitCode === null && w.child.signalCode === null) return;
    const r = await w.exit;
    if (w.restartOnExitAlert && r.code === 60) {
      w.restarts += 1;
      w.start();
      return;
    }
    throw new Error(`the script side ended (${JSON.stringify(r)})${w.story()}`);
  };

  // Waits for a condition of this world, with the story on failure.
  w.until = async (what, condition, timeout = 60000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await condition();
      if (v) return v;
      await w.checkRunning();
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${w.story()}`);
      await sleep(100);
    }
  };

  // Requests of the log since entry id `from` that name `what`.
  w.requests = (what, from = 0) => d.log.since(from).filter((e) => e.what === what);

  w.start();
  return w;
}

function writeTree(dir, files) {
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(dir, ...rel.split('/'));
    if (content === null) {
      fs.mkdirSync(p, { recursive: true });
      continue;
    }
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
}

module.exports = { startWorld, md5, POLL_ROUTE, SYNCED_TEXT };
