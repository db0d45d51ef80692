'use strict';
// The account database "db.sqlite" in the data folder, through better-sqlite3. The script side
// creates it from the one schema file of the project and keeps its three tables: settings
// (key/value pairs, the module reads five of them), syncFolders (one row per sync folder) and
// user (the account id). The module opens the same file with its own connections, from another
// process than this connection's (see account_store.js); every write here is a single statement
// or one short transaction, so a busy timeout is all the coordination needed.

const fs = require('fs');
const path = require('path');
const Database = require('better-sqlite3');

const DB_FILE = 'db.sqlite';
const SCHEMA_PATH = path.join(__dirname, '..', 'schema', 'account.sql');

// Values the module reads at start-up and on settingChanged. An interval of 0 hours makes every
// local change wake the engine at once; replace strategy 2 uploads new versions (0 and 1 keep
// them local for good).
const DEFAULT_SETTINGS = {
  syncTimeInterval: '0',
  replaceStrategy: '2',
  localDeleteStrategy: '0',
  remoteDeleteStrategy: '0',
};

// Sync-folder status as the module reads it: only 0 is started.
const FOLDER_RUNNING = 0;
const FOLDER_STOPPED = 1;
const FOLDER_REMOVED_ON_SERVER = 2;

// "12,34" <-> [12n, 34n] style lists; ids stay decimal strings to keep 64-bit values exact.
function parseExcludeIds(text) {
  if (text === null || text === undefined || text === '') return [];
  return String(text).split(',').map((s) => s.trim()).filter((s) => s !== '');
}

function checkId(id, what) {
  const s = String(id);
  if (!/^-?\d+$/.test(s)) throw new TypeError(`${what} must be a decimal integer, got ${JSON.stringify(id)}`);
  return s;
}

class AccountDb {
  // REQUIRES: dataFolder exists. Creates db.sqlite, or completes it, from the schema file.
  constructor(dataFolder, { schemaPath = SCHEMA_PATH } = {}) {
    this.dataFolder = path.resolve(dataFolder);
    this.file = path.join(this.dataFolder, DB_FILE);
    this.db = new Database(this.file, { timeout: 5000 });
    // It holds the session id: readable by the user only.
    fs.chmodSync(this.file, 0o600);
    this._ensureSchema(schemaPath);
    this._ensureDefaults();
  }

  close() {
    if (this.db.open) this.db.close();
  }

  // The schema file is written to be run on an existing database as well, so it runs at every
  // open and brings an older file up to date.
  _ensureSchema(schemaPath) {
    let text;
    try {
      text = fs.readFileSync(schemaPath, 'utf8');
    } catch (err) {
      throw new Error(`account database schema not readable at ${schemaPath}: ${err.message}`);
    }
    this.db.transaction(() => this.db.exec(text))();
  }

  _ensureDefaults() {
    const insert = this.db.prepare(
      'insert into settings(key, value) select ?, ? where not exists (select 1 from settings where key = ?)');
    this.db.transaction(() => {
      for (const [k, v] of Object.entries(DEFAULT_SETTINGS)) insert.run(k, v, k);
    })();
  }

  // ---- settings ----

  getSetting(key) {
    const row = this.db.prepare('select value from settings where key = ?').get(key);
    return row ? row.value : undefined;
  }

  setSetting(key, value) {
    const v = value === null || value === undefined ? null : String(value);
    this.db.transaction(() => {
      const changed = this.db.prepare('update settings set value = ? where key = ?').run(v, key).changes;
      if (!changed) this.db.prepare('insert into settings(key, value) values (?, ?)').run(key, v);
    })();
  }

  settings() {
    const out = {};
    for (const r of this.db.prepare('select key, value from settings').all()) out[r.key] = r.value;
    return out;
  }

  // ---- user ----

  // The module takes the account id from the last row of user when initialize gets "-1".
  getUserId() {
    const rows = this.db.prepare('select id from user').safeIntegers(true).all();
    return rows.length ? String(rows[rows.length - 1].id) : undefined;
  }

  setUserId(id) {
    const s = checkId(id, 'user id');
    this.db.transaction(() => {
      this.db.prepare('delete from user').run();
      this.db.prepare('insert into user(id) values (?)').run(BigInt(s));
    })();
  }

  // ---- sync folders ----

  // Ids are never reused: a removed folder's database file and trash stay in the data folder,
  // and a later folder with the same id would pick them up.
  _nextFolderId() {
    const max = this.db.prepare('select max(id) as m from syncFolders').get().m;
    const stored = Number(this.getSetting('scriptside.nextSyncId') || 1);
    const id = Math.max(stored, (max === null ? 0 : Number(max)) + 1);
    this.setSetting('scriptside.nextSyncId', id + 1);
    return id;
  }

  // folder: { account, enterpriseId, fileId, name, localPath, fileInfo (text), excludeIds
  // (array of decimal strings), status, createTime (seconds) }. Returns the new id.
  addFolder(folder) {
    return this.db.transaction(() => {
      const id = folder.id !== undefined ? folder.id : this._nextFolderId();
      this.db.prepare(
        `insert into syncFolders(id, account, enterpriseId, fileId, name, localPath, fileInfo,
           exludeIds, status, firstSyncTime, createTime, lastSyncTime, lastParseTime)
         values (@id, @account, @enterpriseId, @fileId, @name, @localPath, @fileInfo,
           @exludeIds, @status, 0, @createTime, 0, 0)`).run({
        id,
        account: BigInt(checkId(folder.account, 'account')),
        enterpriseId: folder.enterpriseId | 0,
        fileId: BigInt(checkId(folder.fileId, 'server folder id')),
        name: String(folder.name),
        localPath: String(folder.localPath),
        fileInfo: String(folder.fileInfo),
        exludeIds: (folder.excludeIds || []).map((x) => checkId(x, 'excluded id')).join(','),
        status: folder.status === undefined ? FOLDER_RUNNING : folder.status | 0,
        createTime: BigInt(Math.trunc(folder.createTime)),
      });
      return id;
    })();
  }

  _row(r) {
    return {
      id: Number(r.id),
      account: r.account === null ? null : String(r.account),
      enterpriseId: Number(r.enterpriseId),
      fileId: String(r.fileId),
      name: r.name,
      localPath: r.localPath,
      fileInfo: r.fileInfo,
      excludeIds: parseExcludeIds(r.exludeIds),
      status: r.status === null || r.status === '' ? 0 : Number(r.status),
      firstSyncTime: r.firstSyncTime === null ? 0 : Number(r.firstSyncTime),
      createTime: r.createTime === null ? 0 : Number(r.createTime),
      lastSyncTime: r.lastSyncTime === null ? 0 : Number(r.lastSyncTime),
      lastParseTime: r.lastParseTime === null ? 0 : Number(r.lastParseTime),
    };
  }

  _select() {
    return `select id, account, enterpriseId, fileId, name, localPath, fileInfo, exludeIds, status,
              firstSyncTime, createTime, lastSyncTime, lastParseTime from syncFolders`;
  }

  getFolder(id) {
    const r = this.db.prepare(`${this._select()} where id = ?`).safeIntegers(true).get(id);
    return r ? this._row(r) : undefined;
  }

  listFolders() {
    return this.db.prepare(`${this._select()} order by id`).safeIntegers(true).all().map((r) => this._row(r));
  }

  setFolderStatus(id, status) {
    return this.db.prepare('update syncFolders set status = ? where id = ?').run(status | 0, id).changes > 0;
  }

  // A folder created on the server: its row, pending with fileId 0, gets the new id.
  bindPendingFolder(id, fileId) {
    return this.db.prepare('update syncFolders set fileId = ? where id = ? and fileId = 0')
      .run(BigInt(checkId(fileId, 'server folder id')), id).changes > 0;
  }

  removeFolder(id) {
    return this.db.prepare('delete from syncFolders where id = ?').run(id).changes > 0;
  }
}

// The public operations of AccountDb: what a store may ask of it, in this process or another.
const METHODS = ['getSetting', 'setSetting', 'settings', 'getUserId', 'setUserId', 'addFolder', 'getFolder', 'listFolders',
  'setFolderStatus', 'bindPendingFolder', 'removeFolder'];

module.exports = {
  AccountDb, METHODS, DEFAULT_SETTINGS, SCHEMA_PATH, DB_FILE,
  FOLDER_RUNNING, FOLDER_STOPPED, FOLDER_REMOVED_ON_SERVER, parseExcludeIds,
};
