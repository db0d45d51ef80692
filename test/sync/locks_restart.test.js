'use strict';
// The engine's server locks across a restart: the host is killed while a file it locked is
// open, and the first unlocks after the restart are refused. Once the file is closed the new
// version goes up and the lock is given back all the same, round after round until the server
// confirms it: the engine finds the lock its own after the restart.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');

const { World, md5 } = require('./host_world');
const { until } = require('../helpers/wait');

const UNLOCK = 'zodOzuzu.fileHandler.unLockFile';

test('a lock the engine took before the host was killed is released after the restart', { timeout: 240000 }, async () => {
  const w = await World.create({ heartbeatSec: 2 });
  let fd = null;
  try {
    const folder = await w.addFolder('Sync');
    const file = path.join(folder.localPath, 'open file.txt');
    fs.mkdirSync(folder.localPath, { recursive: true });
    fs.writeFileSync(file, 'before\n');
    await w.startHost();
    await w.converged(folder);
    const serverFile = () => w.tree.get([...w.tree.get(folder.serverId).children]
      .find((id) => w.tree.get(id).name === 'open file.txt' && w.tree.get(id).status === 0));
    const me = String(w.user.userId);
    const lockedByMe = () => { const l = serverFile().lock; return l !== null && l.userId === me; };

    fd = fs.openSync(file, 'r+');
    fs.ftruncateSync(fd, 0);
    fs.writeSync(fd, 'written while open\n', 0);
    await until(lockedByMe, { timeout: 60000, what: 'the server lock of the open file' });
    await w.killHost();

    // The first unlocks after the restart are refused: only the engine's own memory of the
    // lock brings the next ones.
    w.double.faults.set(UNLOCK, { code: 1, times: 2 });
    await w.startHost();
    fs.closeSync(fd);
    fd = null;
    const current = () => {
      const it = serverFile();
      return it.versions.find((v) => v.version === it.currentVersion).md5;
    };
    await until(() => current() === md5(Buffer.from('written while open\n')), { timeout: 60000, what: 'the new version' });
    await until(() => !w.double.faults.list().some((f) => f.name === UNLOCK), { timeout: 60000, what: 'both refusals of the unlock' });
    await until(() => serverFile().lock === null, { timeout: 60000, what: 'the lock to be released' });
    await w.converged(folder);
  } finally {
    if (fd !== null) fs.closeSync(fd);
    await w.close();
  }
});
