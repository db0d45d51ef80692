'use strict';
// The script half of the desktop client around one VorelSync object: it keeps the account
// database, runs the local notification server, initialises the module, watches every running
// sync folder and reports its changes, sends the heartbeat with its view of the network, and
// acts on the alerts the engine raises. It works without a module too (offline), then only
// the account database changes; a later start hands the stored folders to the module.
//
// Everything runs on the Node main thread, as the module requires of its callers.

const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');
const {
  AccountStore, FOLDER_RUNNING, FOLDER_STOPPED, FOLDER_REMOVED_ON_SERVER,
} = require('./account_store');
const { NotificationServer } = require('./notification_server');
const { FolderWatcher } = require('./folder_watcher');
const { tcpProbe } = require('./network_view');

// Script-side settings, next to the module's own keys in the settings table.
const CONF = {
  sessionId: 'sessionId', // read by the module too
  enterpriseId: 'scriptside.enterpriseId',
  fileServerHost: 'scriptside.fileServerHost',
  sessionServerHost: 'scriptside.sessionServerHost',
  useHttps: 'scriptside.useHttps',
  simpleTransfer: 'scriptside.simpleTransfer',
  markerFileName: 'scriptside.markerFileName',
  caFile: 'scriptside.caFile',
};
// The engine sends the file server the cookies of this file in the data folder.
const COOKIE_FILE = 'cookies.txt';
const DEFAULT_MARKER = '.vorelsync';
const ACT_CREATE_FOLDER = 0x4;

// Node's options for a process that runs the script side with the module: V8's young
// generation kept small. A burst of notifications (a first synchronisation of 10,000 files)
// otherwise grows it to tens of megabytes that stay resident; a smaller one costs only a few
// more, quick, collections.
const HOST_NODE_FLAGS = ['--max-semi-space-size=2'];

class UsageError extends Error {}

function parseServerInfo(info) {
  let obj = info;
  if (typeof info === 'string') {
    try {
      obj = JSON.parse(info);
    } catch (err) {
      throw new UsageError(`server folder information is not JSON: ${err.message}`);
    }
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) throw new UsageError('server folder information must be a JSON object');
  if (typeof obj.fileId !== 'string' || !/^-?\d+$/.test(obj.fileId) || obj.fileId === '0') {
    throw new UsageError('server folder information needs "fileId", a non-zero decimal string');
  }
  return obj;
}

function samePathOrNested(a, b) {
  return a === b || a.startsWith(b + path.sep) || b.startsWith(a + path.sep);
}

class ScriptSide extends EventEmitter {
  // options: dataFolder (required); createModule: () => VorelSync-like object; touchIntervalMs;
  // networkView: () => Promise<number>; notifierPort (0: any free port); watcherOptions;
  // store: an object with AccountStore's methods and close() to use instead of one of its own
  // (a host whose platform has no better-sqlite3 reaches a store elsewhere).
  constructor({
    dataFolder, createModule, touchIntervalMs = 5000, networkView, notifierPort = 0, watcherOptions = {}, store,
  }) {
    super();
    this.dataFolder = path.resolve(dataFolder);
    // The data folder holds the session (account database, cookies) and the engine's logs.
    fs.mkdirSync(this.dataFolder, { recursive: true, mode: 0o700 });
    this.store = store || new AccountStore(this.dataFolder);
    this.createModule = createModule;
    this.touchIntervalMs = touchIntervalMs;
    this.networkView = networkView;
    this.notifierPort = notifierPort;
    this.watcherOptions = watcherOptions;
    this.module = null;
    this.notifier = null;
    this.watchers = new Map(); // sync-folder id -> FolderWatcher
    this.statuses = new Map(); // sync-folder id -> { text, syncing, failed }
    // sync-folder id -> name, for the status display: read at the start and kept by this
    // object's own changes, so that showing a status never waits for the account database.
    this.names = new Map();
    this._touchTimer = null;
    this._touching = false;
  }

  // ---- account ----

  // Stores what initialize needs. Fields left undefined keep their stored values.
  // cookies: the text of a cookie file (Netscape format) for the file server; it holds the
  // session and is written readable by the user only. caFile: a CA bundle the engine trusts
  // besides the system's (a private or test CA).
  configure({ accountId, sessionId, enterpriseId, fileServerHost, sessionServerHost, useHttps, simpleTransfer,
    markerFileName, cookies, caFile }) {
    if (cookies !== undefined) {
      const file = path.join(this.dataFolder, COOKIE_FILE);
      fs.writeFileSync(file, cookies, { mode: 0o600 });
      fs.chmodSync(file, 0o600);
    }
    if (accountId !== undefined) this.store.setUserId(accountId);
    const set = (k, v) => { if (v !== undefined) this.store.setSetting(CONF[k], v); };
    set('sessionId', sessionId);
    set('enterpriseId', enterpriseId === undefined ? undefined : String(enterpriseId | 0));
    set('fileServerHost', fileServerHost);
    set('sessionServerHost', sessionServerHost);
    set('useHttps', useHttps === undefined ? undefined : (useHttps ? '1' : '0'));
    set('simpleTransfer', simpleTransfer === undefined ? undefined : (simpleTransfer ? '1' : '0'));
    set('markerFileName', markerFileName);
    set('caFile', caFile === undefined ? undefined : path.resolve(caFile));
  }

  account() {
    const s = this.store.settings();
    return {
      accountId: this.store.getUserId(),
      sessionId: s[CONF.sessionId] || '',
      enterpriseId: Number(s[CONF.enterpriseId] || 0),
      fileServerHost: s[CONF.fileServerHost] || '',
      sessionServerHost: s[CONF.sessionServerHost] || '',
      useHttps: (s[CONF.useHttps] || '1') === '1',
      simpleTransfer: s[CONF.simpleTransfer] === '1',
      markerFileName: s[CONF.markerFileName] || DEFAULT_MARKER,
      caFile: s[CONF.caFile] || '',
    };
  }

  // ---- running ----

  get running() {
    return this.module !== null;
  }

  async start() {
    const acct = this.account();
    if (acct.accountId === undefined) throw new UsageError('no account configured: run setup first');
    if (!acct.sessionServerHost || !acct.fileServerHost) throw new UsageError('server hosts not configured: run setup first');
    this.notifier = new NotificationServer();
    this.notifier.on('status', (f) => this._onStatus(f));
    this.notifier.on('alert', (f) => this._onAlert(f));
    this.notifier.on('errorReport', (f) => this.emit('errorReport', f));
    this.notifier.on('malformed', (f) => this.emit('malformed', f));
    this.notifier.on('listenerError', (e) => this.emit('warning', `notification handling failed: ${e.message}`));
    const port = await this.notifier.listen(this.notifierPort);

    // The engine reads the extra trusted roots from its environment.
    if (acct.caFile && !process.env.VOREL_CA_FILE) process.env.VOREL_CA_FILE = acct.caFile;
    const folders = this._ownFolders();
    this._markerFileName = acct.markerFileName;
    this.names = new Map(this.store.listFolders().map((f) => [f.id, f.name]));
    // The engine opens the account database through a SQLite library of its own in this
    // process, whose locks and better-sqlite3's do not see each other: from here on the store
    // works through a child process, and no connection of better-sqlite3 is left open here.
    AccountStore.moveOutOfProcess();
    // The watchers have read the folders before the module starts: its start-up scan then
    // comes after the moment from which every change is reported, so nothing made in between
    // (after the scan passed it, before a watcher was ready) goes unseen until a restart.
    for (const f of folders) {
      if (f.status === FOLDER_RUNNING) await this._watch(f);
    }
    try {
      const mod = this.createModule();
      // The module starts every stored folder of this account that is bound to a server folder.
      mod.initialize(String(acct.accountId), acct.sessionId, this.dataFolder, acct.markerFileName,
        acct.fileServerHost, acct.sessionServerHost, 0, false, port, acct.enterpriseId, acct.useHttps,
        acct.simpleTransfer);
      this.module = mod;
    } catch (err) {
      for (const w of this.watchers.values()) await w.close();
      this.watchers.clear();
      await this.notifier.close();
      this.notifier = null;
      throw err;
    }

    for (const f of folders) {
      // A folder still waiting for its server folder is asked for again.
      if (f.status === FOLDER_RUNNING && f.fileId === '0') this._addToModule(f, true);
    }
    if (!this.networkView) this.networkView = tcpProbe(acct.sessionServerHost);
    await this._touch();
    this._touchTimer = setInterval(() => this._touch(), this.touchIntervalMs);
    this.emit('started', { port });
    return port;
  }

  // Stops the script side's own work. The module has no shutdown: its threads run until the
  // process ends.
  async close() {
    clearInterval(this._touchTimer);
    this._touchTimer = null;
    for (const w of this.watchers.values()) await w.close();
    this.watchers.clear();
    if (this.notifier) await this.notifier.close();
    this.notifier = null;
    this.store.close();
  }

  async _touch() {
    if (this._touching || !this.module) return;
    this._touching = true;
    try {
      const state = await this.networkView();
      if (this.module) this.module.touch(state);
      this.emit('touched', state);
    } catch (err) {
      this.emit('warning', `touch failed: ${err.message}`);
    } finally {
      this._touching = false;
    }
  }

  _ownFolders() {
    const acct = this.account();
    return this.store.listFolders().filter((f) => f.account === String(acct.accountId) && f.enterpriseId === acct.enterpriseId);
  }

  async _watch(folder) {
    if (this.watchers.has(folder.id)) return;
    if (!fs.existsSync(folder.localPath)) fs.mkdirSync(folder.localPath, { recursive: true });
    if (this._markerFileName === undefined) this._markerFileName = this.account().markerFileName;
    const w = new FolderWatcher(folder.localPath, this._sink(),
      { markerFileName: this._markerFileName, ...this.watcherOptions });
    w.on('reported', (op, paths) => this.emit('reported', folder.id, op, paths));
    w.on('sinkError', (e) => this.emit('warning', `module refused an event: ${e.message}`));
    w.on('watchError', (e) => this.emit('warning', `watching ${folder.localPath}: ${e.message}`));
    this.watchers.set(folder.id, w);
    await w.start();
  }

  // What the watchers report to: the module once it is there; before, nothing (the module's
  // start-up scan finds what changed).
  _sink() {
    return new Proxy({}, {
      get: (_, op) => (...args) => (this.module ? this.module[op](...args) : undefined),
    });
  }

  async _unwatch(id) {
    const w = this.watchers.get(id);
    this.watchers.delete(id);
    if (w) await w.close();
  }

  _addToModule(folder, local2Remote) {
    this.module.addASync(folder.id, local2Remote, folder.fileInfo, folder.localPath,
      JSON.stringify(folder.excludeIds), folder.createTime);
  }

  // ---- sync folders ----

  // Adds a sync folder. serverInfo is the server folder in the server's JSON form (object or
  // text). create false: localPath is bound to that server folder (and made when missing);
  // create true: a server folder named after localPath is created inside it, and localPath
  // (which must exist) is uploaded into it. Returns the new sync-folder id.
  async addFolder({ localPath, serverInfo, create = false, excludeIds = [] }) {
    const info = parseServerInfo(serverInfo);
    const abs = path.resolve(localPath);
    for (const f of this.store.listFolders()) {
      if (samePathOrNested(abs, path.resolve(f.localPath))) {
        throw new UsageError(`${abs} overlaps sync folder ${f.id} (${f.localPath})`);
      }
    }
    // The engine's databases, logs and trash must not be synchronised themselves.
    if (samePathOrNested(abs, this.dataFolder)) throw new UsageError(`${abs} overlaps the data folder ${this.dataFolder}`);
    for (const x of excludeIds) if (!/^-?\d+$/.test(String(x))) throw new UsageError(`excluded id ${x} is not a number`);
    if (create) {
      if (!fs.existsSync(abs) || !fs.statSync(abs).isDirectory()) throw new UsageError(`${abs} is not a folder`);
      if (typeof info.actions === 'number' && !(info.actions & ACT_CREATE_FOLDER)) {
        throw new UsageError(`server folder ${info.fileId} does not allow creating folders in it`);
      }
    } else {
      fs.mkdirSync(abs, { recursive: true });
    }
    const acct = this.account();
    const folder = {
      account: String(acct.accountId),
      enterpriseId: acct.enterpriseId,
      // A folder to be created keeps the parent's information until the engine stores the new
      // folder's id, name and information.
      fileId: create ? '0' : info.fileId,
      name: create ? path.basename(abs) : String(info.fileName || path.basename(abs)),
      localPath: abs,
      fileInfo: JSON.stringify(info),
      excludeIds: excludeIds.map(String),
      status: FOLDER_RUNNING,
      createTime: Math.floor(Date.now() / 1000),
    };
    if (acct.accountId === undefined) throw new UsageError('no account configured: run setup first');
    const id = this.store.addFolder(folder);
    this.names.set(id, folder.name);
    if (this.running) {
      this._addToModule({ ...folder, id }, create);
      await this._watch({ ...folder, id });
    }
    return id;
  }

  // What the script side knows of each running folder without reading the account database:
  // id -> { live, watcher } as in listFolders.
  liveView() {
    const out = {};
    for (const [id, w] of this.watchers) {
      out[id] = { live: this.statuses.get(id), watcher: { busy: w.busy, events: w.eventCount } };
    }
    return out;
  }

  // live: the folder's last status report ({text, syncing, failed, at: when it came, reports:
  // how many came so far}); watcher: whether notifications are gathered and not yet reported,
  // and how many the watcher has taken in (a settled folder is one where neither moves).
  listFolders() {
    return this.store.listFolders().map((f) => {
      const w = this.watchers.get(f.id);
      return { ...f, live: this.statuses.get(f.id), watcher: w ? { busy: w.busy, events: w.eventCount } : undefined };
    });
  }

  _folder(id) {
    const f = this.store.getFolder(id);
    if (!f) throw new UsageError(`no sync folder ${id}`);
    return f;
  }

  async startFolder(id) {
    const f = this._folder(id);
    this.store.setFolderStatus(id, FOLDER_RUNNING);
    if (!this.running) return;
    if (f.fileId === '0') this._addToModule(f, true);
    else this.module.startASync(id);
    await this._watch(f);
  }

  async stopFolder(id) {
    this._folder(id);
    this.store.setFolderStatus(id, FOLDER_STOPPED);
    if (!this.running) return;
    await this._unwatch(id);
    this.module.stopASync(id);
  }

  async removeFolder(id) {
    this._folder(id);
    if (this.running) {
      await this._unwatch(id);
      this.module.removeASync(id);
    }
    this.store.removeFolder(id);
    this.statuses.delete(id);
    this.names.delete(id);
  }

  setSetting(key, value) {
    this.store.setSetting(key, value);
    if (this.running) this.module.settingChanged();
  }

  // ---- what the engine reports ----

  _onStatus(f) {
    const before = this.statuses.get(f.task);
    this.statuses.set(f.task, {
      text: f.text, syncing: f.syncing, failed: f.failed, at: Date.now(), reports: (before ? before.reports : 0) + 1,
    });
    this.emit('status', f);
  }

  _onAlert(f) {
    const folder = f.taskId >= 0 ? this.store.getFolder(f.taskId) : undefined;
    this.emit('alert', { ...f, folder });
    switch (f.action) {
      case 'syncUpReady': {
        // "<new server id>--<name>": the server folder of a pending folder exists now. The engine
        // stores it in the row itself; the script side fills the id in at once so that the row
        // is never left pending if the process ends first.
        const m = /^(-?\d+)--(.*)$/s.exec(f.text);
        if (!m) break;
        const pending = this.store.listFolders().find((r) => r.fileId === '0' && r.name === m[2]);
        if (pending) this.store.bindPendingFolder(pending.id, m[1]);
        break;
      }
      case 'delete':
        // The server folder is gone or no longer shared: stop the folder and keep its row, marked.
        if (folder) {
          this._unwatch(folder.id).catch(() => {});
          if (this.running) this.module.removeASync(folder.id);
          this.store.setFolderStatus(folder.id, FOLDER_REMOVED_ON_SERVER);
        }
        break;
      case 'stop':
        if (this.running) this.module.stopSync();
        break;
      case 'exit':
        this.emit('exitRequested', f);
        break;
      default:
        break;
    }
  }
}

module.exports = { ScriptSide, UsageError, parseServerInfo, CONF, DEFAULT_MARKER, HOST_NODE_FLAGS };
