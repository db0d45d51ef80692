'use strict';
// A whole synchronisation set-up for tests and benchmarks: the service double on a loopback
// address of its own, an account database bound to one server folder, and a host process
// (test/sync/host.js: the module with the reference script side) that can be started, killed
// and started again. It also takes the three views of a sync folder that must agree once the
// engine has settled: the local tree, the server tree and the folder database.
//
// World.create({ wine: true }) runs the host under wine instead, with the Windows build
// (node.exe and build-win/addon.node; test/win/wine.js): the double, the account store and
// the three views stay on the Linux side, and the engine works on the same folders through
// wine's drive Z:.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');

const root = path.resolve(__dirname, '..', '..');
const { startDouble } = require(path.join(root, 'double'));
const { ScriptSide, HOST_NODE_FLAGS } = require(path.join(root, 'scriptside'));
const { accountSetup } = require(path.join(root, 'scriptside', 'double_control'));
const { until } = require(path.join(root, 'test', 'helpers', 'wait.js'));
const { wineSetup, winPath } = require(path.join(root, 'test', 'win', 'wine.js'));
const { serveAccountStore } = require(path.join(root, 'test', 'win', 'remote_store.js'));
const { onJsonLines } = require('../helpers/json_lines');

const MARKER = '.vorelsync';
const TEMP_SUFFIX = '.voreltemp';
const SYNCED_TEXT = '已同步';

const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

function randomLoopback() {
  const n = () => 2 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

// The local tree below dir: relative path -> 'dir' or the MD5 of the file. Hidden names (the
// marker among them, also one named `marker` without a leading ".") are left out like the
// engine leaves them out; temporary download files are counted apart.
function localTree(dir, marker = MARKER) {
  const out = {};
  const temps = [];
  const walk = (abs, rel) => {
    let entries;
    try {
      entries = fs.readdirSync(abs, { withFileTypes: true });
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw err;
    }
    for (const e of entries) {
      if (e.name.startsWith('.') || e.name === marker) continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      const a = path.join(abs, e.name);
      if (e.name.endsWith(TEMP_SUFFIX)) {
        temps.push(r);
      } else if (e.isDirectory()) {
        out[r] = 'dir';
        walk(a, r);
      } else if (e.isFile()) {
        try {
          out[r] = md5(fs.readFileSync(a));
        } catch (err) {
          if (err.code !== 'ENOENT') throw err;
        }
      }
    }
  };
  walk(dir, '');
  return { tree: out, temps };
}

// The server tree below folder id as the double holds it: present items only.
function serverTree(tree, folderId) {
  const out = {};
  const dupes = [];
  const walk = (id, rel) => {
    const it = tree.get(id);
    const seen = new Set();
    for (const cid of it.children) {
      const c = tree.get(cid);
      if (!c || c.status !== 0) continue;
      if (seen.has(c.name)) dupes.push(rel ? `${rel}/${c.name}` : c.name);
      seen.add(c.name);
      const r = rel ? `${rel}/${c.name}` : c.name;
      if (c.type === 2) {
        out[r] = 'dir';
        walk(c.id, r);
      } else {
        const v = c.versions.find((x) => x.version === c.currentVersion) || c.versions[c.versions.length - 1];
        out[r] = v ? v.md5 : '?';
      }
    }
  };
  walk(String(folderId), '');
  return { tree: out, dupes };
}

// The folder database of sync folder syncId: present rows below the sync folder's own row,
// and the rows that are not in the synchronised state (for the report of a failed run).
function dbTree(dataFolder, syncId, folderName) {
  const file = path.join(dataFolder, `data${syncId}.sqlite`);
  const out = {};
  const unsettled = [];
  const dupes = [];
  if (!fs.existsSync(file)) return { tree: out, unsettled, dupes };
  const db = new Database(file, { readonly: true, fileMustExist: true, timeout: 5000 });
  try {
    const prefix = `./${folderName}/`;
    const rows = db.prepare('select path, type, digest, l_status, r_status, fileId from vorel_files where syncId = ?').all(syncId);
    for (const r of rows) {
      if (!r.path.startsWith(prefix)) continue;
      const rel = r.path.slice(prefix.length);
      if (r.r_status !== 0 || r.l_status !== 0) {
        unsettled.push(`${rel} l=${r.l_status} r=${r.r_status} id=${r.fileId}`);
        if (r.r_status !== 0) continue;
      }
      if (out[rel] !== undefined) dupes.push(rel);
      out[rel] = r.type === 2 ? 'dir' : (r.digest || '').toLowerCase();
    }
  } finally {
    db.close();
  }
  return { tree: out, unsettled, dupes };
}

// The differences between two trees, as lines.
function treeDiff(aName, a, bName, b) {
  const lines = [];
  for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (a[k] !== b[k]) lines.push(`${k}: ${aName} ${a[k] ?? '-'}, ${bName} ${b[k] ?? '-'}`);
  }
  return lines.sort();
}

class World {
  // options: heartbeatSec, serverInterval (the rounds' pause the server asks for, seconds;
  // null: none asked for),
  // engineLog (a file for the host's own output; default in the base folder), settings,
  // wine (the host under wine), baseName (the base folder's name begins with it).
  static async create(options = {}) {
    const w = new World();
    w.wine = null;
    if (options.wine) {
      w.wine = wineSetup();
      if (w.wine.missing) throw new Error(w.wine.missing);
    }
    w.base = fs.mkdtempSync(path.join(options.tmpdir || os.tmpdir(), options.baseName || 'vorel-sync-'));
    w.address = options.address || randomLoopback();
    w.double = await startDouble({
      address: w.address, dataDir: path.join(w.base, 'server'), out: null,
      heartbeatSec: options.heartbeatSec ?? 2,
    });
    w.tree = w.double.tree;
    w.tree.interval = options.serverInterval === undefined ? 1 : options.serverInterval;
    w.user = w.double.accounts[0];
    w.rootId = w.tree.user(w.user.userId).rootId;
    w.marker = (options.settings || {})['scriptside.markerFileName'] || MARKER;
    w.dataFolder = path.join(w.base, 'data');
    w.engineLog = options.engineLog || path.join(w.base, 'engine.out');
    w.host = null;
    w.statuses = [];
    w.alerts = [];
    w.hostStarts = 0;
    w.folders = [];
    const side = new ScriptSide({ dataFolder: w.dataFolder });
    side.configure(await accountSetup(w.double.controlUrl, w.user.userId));
    for (const [k, v] of Object.entries({ syncTimeInterval: '0', ...(options.settings || {}) })) side.store.setSetting(k, v);
    await side.close();
    if (w.wine) w.store = await serveAccountStore(w.dataFolder, w.address);
    return w;
  }

  // A server folder `name` in the user's top folder, bound to a local folder of that name.
  async addFolder(name = 'Sync', { serverId } = {}) {
    const id = serverId || this.tree.mkdir(this.rootId, name, this.user.userId).id;
    const localPath = path.join(this.base, name);
    const side = new ScriptSide({ dataFolder: this.dataFolder });
    const syncId = await side.addFolder({ localPath, serverInfo: this.tree.serverForm(this.tree.get(id), this.user.userId) });
    await side.close();
    if (this.wine) {
      // The engine under wine finds the folder by its Windows path.
      const db = new Database(path.join(this.dataFolder, 'db.sqlite'), { timeout: 5000 });
      try {
        db.prepare('update syncFolders set localPath = ? where id = ?').run(winPath(localPath), syncId);
      } finally {
        db.close();
      }
    }
    const f = { syncId, name, serverId: String(id), localPath };
    this.folders.push(f);
    return f;
  }

  // Starts the host; resolves once its script side runs.
  async startHost(env = {}) {
    if (this.host) throw new Error('the host runs already');
    const out = fs.openSync(this.engineLog, 'a');
    fs.writeSync(out, `\n==== host start ${++this.hostStarts}\n`);
    const link = this.wine ? await this._linkServer() : null;
    const hostJs = path.join(__dirname, 'host.js');
    const child = this.wine
      ? spawn(this.wine.exe, [this.wine.nodeExe, ...HOST_NODE_FLAGS, winPath(hostJs), winPath(this.dataFolder)], {
        cwd: root,
        stdio: ['ignore', out, out],
        env: {
          ...process.env, ...this.wine.env, VOREL_CA_FILE: winPath(this.double.caFile),
          VOREL_HOST_LINK: `${this.address}:${link.port}`, VOREL_HOST_STORE: `${this.address}:${this.store.port}`, ...env,
        },
      })
      : spawn(process.execPath, [...HOST_NODE_FLAGS, hostJs, this.dataFolder], {
        stdio: ['ignore', out, out, 'ipc'],
        env: { ...process.env, VOREL_CA_FILE: this.double.caFile, ...env },
      });
    fs.closeSync(out);
    const host = { child, started: false, exited: null, warnings: [], answers: new Map(), nextCall: 1 };
    host.send = link ? link.send : (m) => child.send(m);
    this.host = host;
    const onMessage = (m) => {
      if (m.status) this.statuses.push({ ...m.status, at: Date.now(), start: this.hostStarts });
      if (m.alert) this.alerts.push(m.alert);
      if (m.warning) host.warnings.push(m.warning);
      if (m.started !== undefined) host.started = true;
      if (m.memory) host.memory = m.memory;
      if (m.answer !== undefined) host.answers.set(m.answer, m);
    };
    if (link) link.onMessage(onMessage);
    else child.on('message', onMessage);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      host.exited = { code, signal };
      if (link) link.close();
      resolve(host.exited);
    }));
    host.exitPromise = exited;
    await until(() => host.started || host.exited, { timeout: this.wine ? 90000 : 30000, what: 'the host to start' });
    if (!host.started) throw new Error(`the host ended at start: ${JSON.stringify(host.exited)} (see ${this.engineLog})`);
    return host;
  }

  // The host's process.memoryUsage(): JS heap and the rest; null when it does not answer.
  async hostMemory() {
    const host = this.host;
    if (!host || host.exited) return null;
    host.memory = null;
    host.send({ memory: true });
    try {
      return await until(() => host.memory, { timeout: 5000, what: 'the host memory answer' });
    } catch {
      return null;
    }
  }

  // Calls a method of the host's module, as its script side would; resolves with the result.
  async hostCall(method, ...args) {
    const host = this.host;
    if (!host || host.exited) throw new Error('no host runs');
    const id = host.nextCall++;
    host.send({ call: method, args, id });
    const m = await until(() => host.answers.get(id) || host.exited, { timeout: 30000, what: `the answer to ${method}` });
    if (m === host.exited) throw new Error(`the host ended: ${JSON.stringify(host.exited)}`);
    if (m.error) throw new Error(m.error);
    return m.value;
  }

  // The end of the reports channel of a host under wine: a server for the one connection the
  // host makes; { port, send, onMessage, close }.
  _linkServer() {
    let sock = null;
    const queued = [];
    const handlers = [];
    const server = net.createServer((s) => {
      if (sock) {
        s.destroy();
        return;
      }
      sock = s;
      s.on('error', () => {});
      onJsonLines(s, (m) => {
        for (const fn of handlers) fn(m);
      });
      for (const line of queued.splice(0)) s.write(line);
    });
    const link = {
      send: (m) => {
        const line = `${JSON.stringify(m)}\n`;
        if (sock) sock.write(line);
        else queued.push(line);
      },
      onMessage: (fn) => handlers.push(fn),
      close: () => {
        if (sock) sock.destroy();
        server.close();
      },
    };
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, this.address, () => resolve({ ...link, port: server.address().port }));
    });
  }

  // SIGKILL: the host ends wherever it is.
  async killHost() {
    const host = this.host;
    if (!host) return null;
    this.host = null;
    if (!host.exited) host.child.kill('SIGKILL');
    return host.exitPromise;
  }

  // The host ended by itself (not by killHost): its exit, else null.
  hostDied() {
    return this.host && this.host.exited ? this.host.exited : null;
  }

  // The last status text of sync folder syncId in the running host.
  lastStatus(syncId) {
    for (let i = this.statuses.length - 1; i >= 0; i -= 1) {
      const s = this.statuses[i];
      if (s.start !== this.hostStarts) break;
      if (s.task === syncId) return s;
    }
    return null;
  }

  views(folder) {
    const local = localTree(folder.localPath, this.marker);
    const server = serverTree(this.tree, folder.serverId);
    const db = dbTree(this.dataFolder, folder.syncId, folder.name);
    return { local, server, db };
  }

  // Lines that say how the three views differ; empty when they agree.
  disagreement(folder) {
    const v = this.views(folder);
    const lines = [
      ...treeDiff('local', v.local.tree, 'server', v.server.tree),
      ...treeDiff('local', v.local.tree, 'db', v.db.tree).map((l) => `(db) ${l}`),
      ...v.server.dupes.map((p) => `server has two items named ${p}`),
      ...v.db.dupes.map((p) => `database has two present rows for ${p}`),
      ...v.db.unsettled.map((p) => `row not synchronised: ${p}`),
    ];
    return { lines, views: v };
  }

  // Waits until the folder has settled: the status says synchronised and the three views
  // agree, twice in a row a round apart (a round in progress can agree by chance).
  async converged(folder, { timeout = 120000 } = {}) {
    let agreedAt = null;
    let last = null;
    try {
      await until(() => {
        if (this.closed) throw new Error('the world was closed');
        const died = this.hostDied();
        if (died) throw new Error(`the host ended: ${JSON.stringify(died)}`);
        last = this.disagreement(folder);
        const s = this.lastStatus(folder.syncId);
        const ok = last.lines.length === 0 && s && s.text === SYNCED_TEXT && !s.syncing;
        if (!ok) {
          agreedAt = null;
          return false;
        }
        agreedAt = agreedAt || Date.now();
        return Date.now() - agreedAt >= 2500;
      }, { timeout, interval: 250, what: 'the folder to converge' });
    } catch (err) {
      const s = this.lastStatus(folder.syncId);
      err.message += `\nstatus: ${s ? s.text : 'none'}\n${(last ? last.lines : []).slice(0, 40).join('\n')}`;
      err.disagreement = last;
      throw err;
    }
    return last.views;
  }

  async close({ keep = false } = {}) {
    this.closed = true;
    await this.killHost();
    if (this.store) await this.store.close();
    await this.double.close();
    if (!keep) fs.rmSync(this.base, { recursive: true, force: true });
  }
}

module.exports = { World, localTree, serverTree, dbTree, treeDiff, md5, randomLoopback, MARKER, SYNCED_TEXT };
