#!/usr/bin/env node
'use strict';
// node scriptside/sample_account.js DATA_FOLDER
// Writes an account database the way the script side does, for the database layer's tests,
// and prints on one JSON line what it holds and what the module's reads must find in it.
// The sync folders it names are made beside it, in DATA_FOLDER-folders.

const fs = require('fs');
const path = require('path');
const { ScriptSide } = require('./script_side');

async function writeSample(dataFolder) {
  const side = new ScriptSide({ dataFolder });
  try {
    const account = '9007199254740993'; // beyond 2^53: must survive as a 64-bit integer
    side.configure({ accountId: account, sessionId: 'sess-1', enterpriseId: 0,
      fileServerHost: '127.0.0.2:3443', sessionServerHost: '127.0.0.2' });
    side.setSetting('syncTimeInterval', '0.5');
    const local = (name) => path.join(`${side.dataFolder}-folders`, name);
    const bound = await side.addFolder({ localPath: local('Docs'), excludeIds: ['12', '34'],
      serverInfo: { fileId: '9007199254740995', fileName: `Bob's "Docs"`, type: 2, actions: 127, fileSize: 0 } });
    fs.mkdirSync(local('Up'), { recursive: true });
    const pending = await side.addFolder({ localPath: local('Up'), create: true,
      serverInfo: { fileId: '77', fileName: 'Parent', type: 2, actions: 127 } });
    const stopped = await side.addFolder({ localPath: local('Old'), serverInfo: { fileId: '78', fileName: 'Old', type: 2, actions: 1 } });
    await side.stopFolder(stopped);
    const other = side.store.addFolder({ account: '5', enterpriseId: 0, fileId: '79', name: 'Theirs',
      localPath: local('Theirs'), fileInfo: '{"fileId":"79"}', excludeIds: [], createTime: 1 });
    const row = (id) => side.store.getFolder(id);
    return {
      dataFolder: side.dataFolder,
      accountId: account,
      enterpriseId: 0,
      sessionId: 'sess-1',
      settings: { syncTimeInterval: '0.5', replaceStrategy: side.store.getSetting('replaceStrategy'),
        localDeleteStrategy: side.store.getSetting('localDeleteStrategy'),
        remoteDeleteStrategy: side.store.getSetting('remoteDeleteStrategy') },
      // getSyncFolders for the account: the bound folder only (pending has fileId 0, stopped
      // has status 1, other belongs to another account).
      listed: [bound],
      folders: [bound, pending, stopped, other].map((id) => {
        const f = row(id);
        return { id, localPath: f.localPath, fileId: f.fileId, name: f.name, status: f.status,
          excludeIds: f.excludeIds, createTime: f.createTime, fileInfo: f.fileInfo };
      }),
    };
  } finally {
    await side.close();
  }
}

if (require.main === module) {
  const dir = process.argv[2];
  if (!dir) {
    process.stderr.write('usage: node scriptside/sample_account.js DATA_FOLDER\n');
    process.exit(2);
  }
  writeSample(dir).then((r) => process.stdout.write(`${JSON.stringify(r)}\n`), (err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}

module.exports = { writeSample };
