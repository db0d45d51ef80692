'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const Database = require('better-sqlite3');
const { AccountStore } = require('../../scriptside/account_store');
const { ScriptSide } = require('../../scriptside/script_side');

// The module's own reads of the account database (with single quotes where it writes double
// ones: this SQLite build takes double quotes for names only).
const READS = {
  setting: (k) => `select value from settings where key='${k}'`,
  user: 'select id from user',
  folders: (account, enterprise) => `select id, localPath,fileInfo,exludeIds,status, firstSyncTime, createTime from syncFolders where account='${account}' and enterpriseId=${enterprise} and fileId != 0`,
  folder: (id) => `select id, localPath,fileInfo, exludeIds, status, firstSyncTime, createTime from syncFolders where id=${id}`,
};

test('the account database the script side writes reads back as the module reads it', async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-acct-'));
  try {
    const side = new ScriptSide({ dataFolder: path.join(data, 'data') });
    side.configure({ accountId: '9007199254740993', sessionId: 's-1', enterpriseId: 4,
      fileServerHost: '127.0.0.9:8443', sessionServerHost: '127.0.0.9' });
    const bound = await side.addFolder({
      localPath: path.join(data, 'Docs'),
      serverInfo: { fileId: '9007199254740995', fileName: `O'Brien "x"`, type: 2, actions: 127 },
      excludeIds: ['12', '34'],
    });
    fs.mkdirSync(path.join(data, 'Up'));
    const pending = await side.addFolder({ localPath: path.join(data, 'Up'), serverInfo: { fileId: '77', actions: 4, type: 2 }, create: true });
    const stopped = await side.addFolder({ localPath: path.join(data, 'Old'), serverInfo: { fileId: '78', type: 2 } });
    await side.stopFolder(stopped);
    side.setSetting('syncTimeInterval', '0.5');
    await side.close();

    // Open again: the schema runs again and nothing is lost or reset.
    new AccountStore(path.join(data, 'data')).close();

    assert.equal(fs.statSync(path.join(data, 'data', 'db.sqlite')).mode & 0o077, 0, 'the session id is the user\'s only');
    const db = new Database(path.join(data, 'data', 'db.sqlite'), { readonly: true });
    db.defaultSafeIntegers(true);
    try {
      const value = (k) => db.prepare(READS.setting(k)).get()?.value;
      assert.equal(value('syncTimeInterval'), '0.5');
      assert.match(value('replaceStrategy'), /^-?\d+$/);
      assert.match(value('localDeleteStrategy'), /^-?\d+$/);
      assert.match(value('remoteDeleteStrategy'), /^-?\d+$/);
      assert.equal(value('sessionId'), 's-1');
      const users = db.prepare(READS.user).all();
      assert.equal(String(users[users.length - 1].id), '9007199254740993');

      const rows = db.prepare(READS.folders('9007199254740993', 4)).all();
      assert.deepEqual(rows.map((r) => Number(r.id)), [bound, stopped]);
      const b = rows[0];
      assert.equal(b.localPath, path.join(data, 'Docs'));
      assert.deepEqual(JSON.parse(`[${b.exludeIds}]`), [12, 34]);
      const info = JSON.parse(b.fileInfo);
      assert.equal(info.fileId, '9007199254740995');
      assert.equal(info.fileName, `O'Brien "x"`);
      assert.equal(Number(b.status), 0);
      assert.ok(Number(b.createTime) > 1.6e9 && Number(b.createTime) < 1e10, 'create time in seconds');
      assert.equal(Number(rows[1].status), 1);
      assert.equal(String(db.prepare('select fileId from syncFolders where id=?').get(bound).fileId), '9007199254740995');

      // The folder still to be created on the server is not listed, but found by its id.
      const p = db.prepare(READS.folder(pending)).get();
      assert.equal(Number(p.status), 0);
      assert.equal(JSON.parse(p.fileInfo).fileId, '77');
      assert.equal(p.exludeIds, '');
      assert.deepEqual(db.prepare(READS.folders('9007199254740993', 0)).all(), []);
    } finally {
      db.close();
    }
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('sync folders that would overlap or lack what they need are refused', async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-acct-'));
  const side = new ScriptSide({ dataFolder: path.join(data, 'data') });
  try {
    side.configure({ accountId: '5', fileServerHost: 'h', sessionServerHost: 'h' });
    await side.addFolder({ localPath: path.join(data, 'A'), serverInfo: '{"fileId":"1"}' });
    const refusals = [
      [{ localPath: path.join(data, 'A'), serverInfo: '{"fileId":"2"}' }, /overlaps/],
      [{ localPath: path.join(data, 'A', 'B'), serverInfo: '{"fileId":"2"}' }, /overlaps/],
      [{ localPath: data, serverInfo: '{"fileId":"2"}' }, /overlaps/],
      [{ localPath: path.join(data, 'data', 'log'), serverInfo: '{"fileId":"2"}' }, /overlaps the data folder/],
      [{ localPath: path.join(data, 'C'), serverInfo: 'not json' }, /not JSON/],
      [{ localPath: path.join(data, 'C'), serverInfo: '{"fileId":3}' }, /fileId/],
      [{ localPath: path.join(data, 'C'), serverInfo: '{"fileId":"0"}' }, /fileId/],
      [{ localPath: path.join(data, 'C'), serverInfo: '{"fileId":"3"}', excludeIds: ['1;drop'] }, /excluded id/],
      [{ localPath: path.join(data, 'missing'), serverInfo: '{"fileId":"3","actions":4}', create: true }, /not a folder/],
      [{ localPath: path.join(data, 'log'), serverInfo: '{"fileId":"3","actions":3}', create: true }, /does not allow/],
    ];
    fs.mkdirSync(path.join(data, 'log'));
    for (const [args, why] of refusals) await assert.rejects(side.addFolder(args), why, JSON.stringify(args));
    assert.equal(side.listFolders().length, 1);
    // AB is not inside A.
    await side.addFolder({ localPath: path.join(data, 'AB'), serverInfo: '{"fileId":"2"}' });
  } finally {
    await side.close();
    fs.rmSync(data, { recursive: true, force: true });
  }
});
