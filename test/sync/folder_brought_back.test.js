'use strict';
// A folder changed here and then removed here, neither change sent yet, that another client
// adds a file to: the folder comes back for the file, and the local and the server folder must
// meet again. Coming back synchronised under its local name, it left the server with the old
// name, and the two folders never met again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');

const { World } = require('./host_world');
const { until } = require('../helpers/wait');

const RENAME = 'zodOzuzu.fileHandler.rename';
const MOVE = 'zodOzuzu.fileHandler.move';
const DELETE = 'zodOzuzu.fileHandler.deleteByIds';
const LOCAL_DELETED = 4;

// The folder's row by its server id: { path, l_status }, or null.
function folderRow(w, folder, fileId) {
  const db = new Database(path.join(w.dataFolder, `data${folder.syncId}.sqlite`), { readonly: true, timeout: 5000 });
  try {
    return db.prepare('select path, l_status from vorel_files where fileId = ?').get(Number(fileId)) || null;
  } finally {
    db.close();
  }
}

const CASES = [
  { what: 'renamed', change: 'old name', into: 'new name', route: RENAME },
  { what: 'moved', change: 'old name', into: 'other/old name', route: MOVE },
];

for (const c of CASES) {
  test(`a folder ${c.what} and removed here comes back for a new server file where the server has it too`, { timeout: 240000 }, async () => {
    const w = await World.create();
    try {
      const folder = await w.addFolder('Sync');
      const local = (rel) => path.join(folder.localPath, ...rel.split('/'));
      fs.mkdirSync(local(c.change), { recursive: true });
      fs.mkdirSync(local('other'), { recursive: true });
      fs.writeFileSync(local(`${c.change}/seen.txt`), 'seen here\n');
      await w.startHost();
      await w.converged(folder);
      const serverFolder = [...w.tree.get(folder.serverId).children].map((id) => w.tree.get(id))
        .find((it) => it.name === 'old name' && it.status === 0);

      // Neither the change nor the removal reaches the server for now.
      w.double.faults.set(c.route, { noAnswer: true });
      w.double.faults.set(DELETE, { noAnswer: true });
      fs.renameSync(local(c.change), local(c.into));
      await until(() => {
        const row = folderRow(w, folder, serverFolder.id);
        return row && row.path === `./Sync/${c.into}`;
      }, { timeout: 30000, what: 'the local change recorded' });
      fs.rmSync(local(c.into), { recursive: true });
      await until(() => {
        const row = folderRow(w, folder, serverFolder.id);
        return row && row.l_status === LOCAL_DELETED;
      }, { timeout: 30000, what: 'the local removal recorded' });

      // Another client adds a file to the folder, under its server name and place.
      const blob = await w.tree.blobs.putBuffer(Buffer.from('from elsewhere\n'));
      w.tree.addFile(serverFolder.id, 'from elsewhere.txt', blob, w.user.userId);
      await until(() => fs.existsSync(local(c.into)), { timeout: 60000, what: 'the folder back' });

      w.double.faults.clear();
      const views = await w.converged(folder, { timeout: 90000 });
      assert.deepStrictEqual(Object.keys(views.server.tree).sort(),
        ['other', c.into, `${c.into}/from elsewhere.txt`].filter((v, i, a) => a.indexOf(v) === i).sort());
      assert.strictEqual(w.tree.get(serverFolder.id).status, 0, 'the server folder is the one that came back');
    } finally {
      await w.close();
    }
  });
}
