-- The account database "db.sqlite" in the data folder. The script side creates it and owns
-- its tables; the native module only reads settings, user and syncFolders and writes the
-- columns fileId, name, fileInfo, firstSyncTime, lastSyncTime and lastParseTime of
-- syncFolders. Safe to run on an existing database.

-- key/value pairs; the native module reads "syncTimeInterval" (hours, decimal),
-- "replaceStrategy", "localDeleteStrategy", "remoteDeleteStrategy" (decimal integers) and
-- "sessionId".
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT
);

-- One row per sync folder of an account.
--   fileId:    server id of the folder; 0 while the server folder is not known yet
--   fileInfo:  the folder's root record as JSON text
--   exludeIds: comma-separated server ids excluded from the sync, without brackets
--   status:    0 (or NULL) runs the folder; any other value keeps it stopped
--   time stamps: 64-bit integers in the units their writers use
CREATE TABLE IF NOT EXISTS syncFolders (
  id INTEGER PRIMARY KEY,
  account INTEGER,
  enterpriseId INTEGER DEFAULT 0,
  fileId INTEGER DEFAULT 0,
  name TEXT,
  localPath TEXT,
  fileInfo TEXT,
  exludeIds TEXT,
  status INTEGER DEFAULT 0,
  firstSyncTime INTEGER DEFAULT 0,
  createTime INTEGER DEFAULT 0,
  lastSyncTime INTEGER DEFAULT 0,
  lastParseTime INTEGER DEFAULT 0
);

-- The signed-in user; its id is the account id.
CREATE TABLE IF NOT EXISTS user (
  id INTEGER
);
