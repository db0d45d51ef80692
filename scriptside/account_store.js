'use strict';
// The script side's handle on the account database "db.sqlite" (account_db.js holds the SQL).
//
// The module keeps the same file open through the system's SQLite library, better-sqlite3
// through a SQLite of its own. POSIX record locks belong to a process, not to a library: two
// SQLite copies in one process never see each other's locks, so both could write at once, one
// could roll back the other's live journal as a hot one, and closing a descriptor in one drops
// the locks of the other. So once the module's engine may run in this process, no connection of
// better-sqlite3 may be open in it:
//
// - Before that, a store reads and writes through its own in-process connection (fast, and all
//   that offline commands and the set-up need).
// - AccountStore.moveOutOfProcess(), called before the module's initialize, closes every such
//   connection of this process and, for the rest of the process, sends every store's reads and
//   writes to a child process that owns the connection (account_store_child.js). The calls stay
//   synchronous: a worker thread relays each request to the child and the calling thread waits
//   for its answer (account_store_link.js).

const path = require('path');
const {
  AccountDb, METHODS, DEFAULT_SETTINGS, SCHEMA_PATH, DB_FILE, FOLDER_RUNNING, FOLDER_STOPPED, FOLDER_REMOVED_ON_SERVER,
  parseExcludeIds,
} = require('./account_db');
const { StoreProcess } = require('./account_store_link');

// Set for good: the module's engine has no shutdown, so once it may run it runs until the end.
let outOfProcess = false;
const openStores = new Set();

class AccountStore {
  // REQUIRES: dataFolder exists. Creates db.sqlite, or completes it, from the schema file.
  constructor(dataFolder, { schemaPath = SCHEMA_PATH } = {}) {
    this.dataFolder = path.resolve(dataFolder);
    this.file = path.join(this.dataFolder, DB_FILE);
    this.schemaPath = schemaPath;
    this._db = outOfProcess ? null : new AccountDb(this.dataFolder, { schemaPath });
    this._remote = outOfProcess ? new StoreProcess(this.dataFolder, schemaPath) : null;
    this._closed = false;
    openStores.add(this);
  }

  // From now on every store of this process reads and writes through a child process; no
  // connection to the account database stays open in this one. Call it before the module's
  // initialize.
  static moveOutOfProcess() {
    outOfProcess = true;
    for (const store of openStores) store._moveOut();
  }

  static get outOfProcess() {
    return outOfProcess;
  }

  _moveOut() {
    if (!this._db) return;
    this._db.close();
    this._db = null;
    this._remote = new StoreProcess(this.dataFolder, this.schemaPath);
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    openStores.delete(this);
    if (this._db) this._db.close();
    if (this._remote) this._remote.close();
  }

  _call(method, args) {
    if (this._closed) throw new Error('the account store is closed');
    return this._db ? this._db[method](...args) : this._remote.call(method, args);
  }
}

for (const method of METHODS) {
  AccountStore.prototype[method] = function call(...args) {
    return this._call(method, args);
  };
}

module.exports = {
  AccountStore, METHODS, DEFAULT_SETTINGS, SCHEMA_PATH, DB_FILE,
  FOLDER_RUNNING, FOLDER_STOPPED, FOLDER_REMOVED_ON_SERVER, parseExcludeIds,
};
