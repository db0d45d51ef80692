'use strict';
// A whole synchronisation set-up for tests and benchmarks: the service double on a loopback
// address of its own, an account database bound to server folders of the double's first
// account, and a host that can be started, stopped, killed and started again. The three views
// of each sync folder (views.js) must agree once the engine has settled.
//
//   const w = await World.create();
//   const f = await w.addFolder('Sync', { local: { 'a.txt': 'a' } });
//   await w.startHost();
//   await w.converged(f);             // settled, and the three views agree
//   await w.close();
//
// The host is test/sync/host.js by default: the module with the reference script side, its
// reports over the IPC channel. World.create({ cli: true }) runs the script side as a user
// does instead (`scriptside/cli.js run`: the module, its folder watcher and its control port);
// w.display holds what it wrote. World.create({ wine: true }) runs host.js under wine, with the
// Windows build (node.exe and build-win/addon.node; test/win/wine.js): the double, the account
// store and the three views stay on the Linux side, and the engine works on the same folders
// through wine's drive Z:.
//
// Everything a test looks at comes from outside the engine: the files on disk, the double's
// tree and request log, the folder database (read-only) and the script side's own view of the
// folder (its last status report and its watcher).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');

const root = path.resolve(__dirname, '..', '..');
const { startDouble } = require(path.join(root, 'double'));
const { ScriptSide, HOST_NODE_FLAGS } = require(path.join(root, 'scriptside'));
const { accountSetup } = require(path.join(root, 'scriptside', 'double_control'));
const { findRunning, sendCommand } = require(path.join(root, 'scriptside', 'control'));
const { until, sleep } = require(path.join(root, 'test', 'helpers', 'wait.js'));
const { wineSetup, winPath } = require(path.join(root, 'test', 'win', 'wine.js'));
const { serveAccountStore } = require(path.join(root, 'test', 'win', 'remote_store.js'));
const { onJsonLines } = require('../helpers/json_lines');
const views = require('./views');

const { randomLoopback, MARKER } = views;
const POLL_ROUTE = 'zodOzuzu.fileExHandler.getRedisFileModifyTime';
const SYNCED_TEXT = '已同步';
// l_status codes a round still acts on: to download, local new, deleted, renamed, moved,
// modified, replace pending. A folder with a row in one of them has not settled.
const WORKING_STATES = new Set([1, 3, 4, 5, 6, 8, 28]);

// Requests the engine makes that are no part of an idle round.
function isWork(entry) {
  if (entry.channel === 'pomelo') {
    return entry.what !== POLL_ROUTE && entry.what !== 'handshake' && entry.what !== 'heartbeat'
      && entry.what !== 'sconnector.entryHandler.connect';
  }
  return entry.channel === 'http';
}

const asBuffer = (content) => (Buffer.isBuffer(content) ? content : Buffer.from(content));

class World {
  // options: heartbeatSec, serverInterval (the rounds' pause the server asks for, seconds;
  // null: none asked for), engineLog (a file for the host's own output; default in the base
  // folder), settings, cli (the script side's command line as the host), wine (the host
  // under wine), baseName (the base folder's name begins with it), doubleOptions (more
  // options of the double).
  static async create(options = {}) {
    const w = new World();
    w.wine = null;
    if (options.wine) {
      w.wine = wineSetup();
      if (w.wine.missing) throw new Error(w.wine.missing);
    }
    w.cli = !!options.cli;
    w.base = fs.mkdtempSync(path.join(options.tmpdir || os.tmpdir(), options.baseName || 'vorel-sync-'));
    w.address = options.address || randomLoopback();
    w.double = await startDouble({
      address: w.address, dataDir: path.join(w.base, 'server'), out: null,
      heartbeatSec: options.heartbeatSec ?? 2, ...(options.doubleOptions || {}),
    });
    w.tree = w.double.tree;
    w.tree.interval = options.serverInterval === undefined ? 1 : options.serverInterval;
    w.user = w.double.accounts[0];
    w.other = w.double.accounts[1];
    w.rootId = w.tree.user(w.user.userId).rootId;
    w.dataFolder = path.join(w.base, 'data');
    w.engineLog = options.engineLog || path.join(w.base, 'engine.out');
    w.host = null;
    w.statuses = [];
    w.alerts = [];
    w.hostStarts = 0;
    w.folders = [];
    w.display = '';
    // A host ended by the engine's "exit" alert (60) is started again by settle() and until()
    // when this is set, as its user would; any other end is a failure.
    w.restartOnExitAlert = false;
    w.restarts = 0;
    const side = new ScriptSide({ dataFolder: w.dataFolder });
    side.configure(await accountSetup(w.double.controlUrl, w.user.userId));
    for (const [k, v] of Object.entries({ syncTimeInterval: '0', ...(options.settings || {}) })) side.store.setSetting(k, v);
    w.marker = side.account().markerFileName || MARKER;
    await side.close();
    if (w.wine) w.store = await serveAccountStore(w.dataFolder, w.address);
    return w;
  }

  // A server folder `name` in the user's top folder (or the folder serverId), bound to a local
  // folder of that name. local: files the local folder holds at first (rel -> content, null
  // for a folder); server(tree, folderId, userId): makes what the server folder holds at first,
  // returns what a test wants to know of it (the folder's `made`); excludeIds: server ids left
  // out of the synchronisation, or a function of `made` giving them.
  async addFolder(name = 'Sync', {
    serverId, local = {}, server = null, excludeIds = null,
  } = {}) {
    const id = serverId || this.tree.mkdir(this.rootId, name, this.user.userId).id;
    const made = server ? (server(this.tree, String(id), this.user.userId) || {}) : {};
    const localPath = path.join(this.base, name);
    const f = new views.SyncFolder(this, { syncId: 0, name, serverId: id, localPath, made });
    fs.mkdirSync(localPath, { recursive: true });
    f.writeTree(local);
    const side = new ScriptSide({ dataFolder: this.dataFolder });
    f.syncId = await side.addFolder({
      localPath,
      serverInfo: this.tree.serverForm(this.tree.get(String(id)), this.user.userId),
      excludeIds: typeof excludeIds === 'function' ? excludeIds(made) : (excludeIds || []),
    });
    await side.close();
    if (this.wine) {
      // The engine under wine finds the folder by its Windows path.
      const db = new Database(path.join(this.dataFolder, 'db.sqlite'), { timeout: 5000 });
      try {
        db.prepare('update syncFolders set localPath = ? where id = ?').run(winPath(localPath), f.syncId);
      } finally {
        db.close();
      }
    }
    this.folders.push(f);
    return f;
  }

  // Starts the host; resolves once its script side runs.
  async startHost(env = {}) {
    if (this.host) throw new Error('the host runs already');
    this.hostStarts += 1;
    const host = this.cli ? this._startCli(env) : await this._startHostJs(env);
    this.host = host;
    await until(() => host.started || host.exited, { timeout: this.wine ? 90000 : 30000, what: 'the host to start' });
    if (!host.started) throw new Error(`the host ended at start: ${JSON.stringify(host.exited)}${this.story()}`);
    return host;
  }

  async _startHostJs(env) {
    const out = fs.openSync(this.engineLog, 'a');
    fs.writeSync(out, `\n==== host start ${this.hostStarts}\n`);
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
    const host = this._host(child);
    host.send = link ? link.send : (m) => child.send(m);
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
    host.exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => {
      host.exited = { code, signal };
      if (link) link.close();
      resolve(host.exited);
    }));
    return host;
  }

  // The script side as a user runs it.
  _startCli(env) {
    this.display = '';
    const previousRun = findRunning(this.dataFolder);
    const child = spawn(process.execPath, [path.join(root, 'scriptside', 'cli.js'), '--data', this.dataFolder, 'run',
      '--touch-interval', '1', '--network', '1', '--engine-log', this.engineLog],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    child.stdout.on('data', (b) => { this.display += b; });
    child.stderr.on('data', (b) => { this.display += b; });
    const host = this._host(child);
    // It runs from here on, as for its user; its control port comes up later (sideView).
    host.started = true;
    host.previousRun = previousRun;
    // 'close': the display is complete once the exit is known.
    host.exitPromise = new Promise((resolve) => child.on('close', (code, signal) => {
      host.exited = { code, signal };
      resolve(host.exited);
    }));
    return host;
  }

  _host(child) {
    return { child, started: false, exited: null, warnings: [], answers: new Map(), nextCall: 1 };
  }

  // Asks the host's script side something over its reports channel and waits for the answer.
  async _ask(host, message, what) {
    const id = host.nextCall++;
    host.send({ ...message, id });
    const m = await until(() => host.answers.get(id) || host.exited, { timeout: 30000, what });
    host.answers.delete(id);
    if (m === host.exited) throw new Error(`the host ended: ${JSON.stringify(host.exited)}`);
    if (m.error) throw new Error(m.error);
    return m.value;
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
    return this._ask(host, { call: method, args }, `the answer to ${method}`);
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

  // Ctrl-C, as a user ends the script side (SIGKILL after 20 s); resolves with its exit.
  async stopHost() {
    const host = this.host;
    if (!host) return null;
    this.host = null;
    if (!host.exited) host.child.kill('SIGINT');
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 20000);
    const r = await host.exitPromise;
    clearTimeout(timer);
    return r;
  }

  // The host ended by itself (not by killHost or stopHost): its exit, else null.
  hostDied() {
    return this.host && this.host.exited ? this.host.exited : null;
  }

  // Throws when no host runs, unless it ended by the "exit" alert and restartOnExitAlert is
  // set: then it is started again.
  async checkRunning() {
    if (!this.host) throw new Error(`the host is not running${this.story()}`);
    const died = this.hostDied();
    if (!died) return;
    if (this.restartOnExitAlert && died.code === 60) {
      this.restarts += 1;
      this.host = null;
      await this.startHost();
      return;
    }
    throw new Error(`the host ended (${JSON.stringify(died)})${this.story()}`);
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

  // The script side's own view of a folder: { live: its last status report ({text, syncing,
  // at}), watcher: {busy, events} }, or null.
  async sideView(folder) {
    const host = this.host;
    if (!host || host.exited || !host.started) return null;
    try {
      const all = this.cli ? await sendCommand(this._control(host), 'live', {}) : await this._ask(host, { live: true }, 'the live view');
      return all[folder.syncId] || null;
    } catch {
      return null;
    }
  }

  // The control port of a script side run by its command line, once it is up: the run file
  // of a script side that was stopped or killed before names a process gone by now, or one
  // still ending, and never this one's token.
  _control(host) {
    if (!host.control) {
      const info = findRunning(this.dataFolder);
      if (!info || (host.previousRun && info.token === host.previousRun.token)) throw new Error('the control port is not up yet');
      host.control = info;
    }
    return host.control;
  }

  // ---- the server side, as another client would change it ----

  // A new server file made by `actor` (default: the account itself).
  serverFile(parentId, name, content, actor = this.user.userId) {
    return this.tree.addFile(parentId, name, this.tree.blobs.putBuffer(asBuffer(content)), actor);
  }

  serverWrite(id, content, actor = this.user.userId) {
    return this.tree.newVersion(id, this.tree.blobs.putBuffer(asBuffer(content)), actor);
  }

  // Requests of the double's log since entry id `from` that name `what`.
  requests(what, from = 0) {
    return this.double.log.since(from).filter((e) => e.what === what);
  }

  log() {
    return fs.existsSync(this.engineLog) ? fs.readFileSync(this.engineLog, 'utf8') : '';
  }

  // What a failure message carries: the script side's display and the end of the engine log.
  story() {
    return `\n--- script side ---\n${this.display.slice(-3000)}\n--- engine (end) ---\n${this.log().slice(-6000)}\n--- base ${this.base}`;
  }

  // Waits for a condition while the host runs, with the story on failure.
  async until(what, condition, timeout = 60000) {
    const checked = async () => {
      const v = await condition();
      if (!v) await this.checkRunning();
      return v;
    };
    try {
      return await until(checked, { timeout, interval: 100, what });
    } catch (err) {
      if (err.message.startsWith('timed out')) err.message += this.story();
      throw err;
    }
  }

  // ---- settling ----

  views(folder) {
    return folder.views();
  }

  // Lines that say how the three views differ (every row synchronised on both sides); empty
  // when they agree.
  disagreement(folder) {
    const v = folder.views();
    return { lines: views.differences(v, { rowsSynced: true }), views: v };
  }

  // Resolves once the folder has settled: two rounds in a row began (their polls reached the
  // double) and went by without any other request, the watcher reported nothing and holds
  // nothing back meanwhile, the script side's last status came after the second of them and
  // says "已同步" without syncing, and no row is in a state that a round still acts on. The
  // quiet stretch starts after the call, so a change made before it is always seen. Rejects
  // after `timeout` ms with what was still going on.
  async settle(folder = this.folders[0], { timeout = 60000, what = 'the folder to settle' } = {}) {
    const d = this.double;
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
      const view = await this.sideView(folder);
      await this.checkRunning();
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
        const busyRows = Object.entries(folder.rows()).filter(([, r]) => !Array.isArray(r) && WORKING_STATES.has(r.l_status));
        if (!live || live.text !== SYNCED_TEXT || live.syncing || live.at < polls[1]) {
          why = `status ${live ? JSON.stringify(live.text) : 'none'}${live && live.syncing ? ' (syncing)' : ''}`;
        } else if (busyRows.length) {
          why = `rows still to do: ${busyRows.map(([p, r]) => `${p}=${r.l_status}`).join(', ')}`;
          polls = polls.slice(-1);
        } else {
          return;
        }
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${why}${this.story()}`);
      await sleep(100);
    }
  }

  // Waits until the folder has settled (settle) with its three views in agreement; resolves
  // with the views. A folder that settles apart is waited for again: a change can come in
  // between the rounds.
  async converged(folder, { timeout = 120000 } = {}) {
    const end = Date.now() + timeout;
    let last = null;
    try {
      for (;;) {
        if (this.closed) throw new Error('the world was closed');
        await this.settle(folder, { timeout: Math.max(1, end - Date.now()), what: 'the folder to converge' });
        last = this.disagreement(folder);
        if (!last.lines.length) return last.views;
        if (Date.now() > end) throw new Error('timed out waiting for the folder to converge');
      }
    } catch (err) {
      const s = this.lastStatus(folder.syncId);
      err.message += `\nstatus: ${s ? s.text : 'none'}\n${(last ? last.lines : []).slice(0, 40).join('\n')}`;
      err.disagreement = last;
      throw err;
    }
  }

  async close({ keep = false } = {}) {
    this.closed = true;
    if (this.cli) await this.stopHost();
    else await this.killHost();
    if (this.store) await this.store.close();
    await this.double.close();
    if (!keep && !process.env.VOREL_KEEP_WORLD) fs.rmSync(this.base, { recursive: true, force: true });
  }
}

module.exports = { World, ...views, POLL_ROUTE, SYNCED_TEXT };
