'use strict';
// A synchronised local folder that disappears while the engine runs: renamed away, or (as an
// unplugged drive leaves it) a mount that goes and leaves the bare, empty mount point. While
// it is gone the engine runs its rounds, the host is killed and started again (its start-up
// scan meets the missing folder too), and a server change arrives; no removal may reach the
// server. When the folder comes back, both sides converge with nothing lost.
//
//   node test/sync/vanishing_folder.js rename|unmount
//
// prints one line "RESULT {json}": {ok, away: problems while the folder was gone, back:
// problems after its return, deletesWhileAway}, or {ok: false, error} when the run broke. "unmount" needs its own
// mount namespace (run it under `unshare -m --propagation private`).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { World } = require('./host_world');
const { until } = require('../helpers/wait');

const DELETE_ROUTE = 'zodOzuzu.fileHandler.deleteByIds';
// A round begins with the modification-time question, or (while no fetch has completed
// lately, as when a fetch's items wait for the folder) with the fetch itself.
const MTIME_ROUTE = 'zodOzuzu.fileExHandler.getRedisFileModifyTime';
const FETCH_ROUTE = 'zodOzuzu.fileHandler.getAllTouchedItemsByFolder';
const FILES = { 'a.txt': 'alpha', 'sub/b.txt': 'beta', 'sub/deep/c.txt': 'gamma', '文件 1.txt': 'delta' };

async function scenario(mode) {
  const w = await World.create();
  const problems = [];
  let bindSource = null;
  try {
    const folder = await w.addFolder('Sync');
    if (mode === 'unmount') {
      // The folder's content lives elsewhere and is bound onto the sync folder, as a drive is
      // mounted onto its mount point.
      bindSource = path.join(w.base, 'drive');
      fs.mkdirSync(bindSource);
      execFileSync('mount', ['--bind', bindSource, folder.localPath]);
    }
    for (const [rel, content] of Object.entries(FILES)) {
      fs.mkdirSync(path.dirname(path.join(folder.localPath, rel)), { recursive: true });
      fs.writeFileSync(path.join(folder.localPath, rel), content);
    }
    w.tree.addFile(folder.serverId, 'from server.txt', await w.tree.blobs.putBuffer(Buffer.from('epsilon')), w.user.userId);
    await w.startHost();
    const before = await w.converged(folder, { timeout: 90000 });
    const expected = Object.keys(before.server.tree).sort();

    const log = w.double.log;
    const mark = log.entries.length ? log.entries[log.entries.length - 1].id : 0;
    const since = (what) => log.entries.filter((e) => e.id > mark && e.what === what);
    // Rounds begun since the mark: a fetch right after the question belongs to its round.
    const polls = () => {
      let rounds = 0;
      let previous = null;
      for (const e of log.entries) {
        if (e.id <= mark || (e.what !== MTIME_ROUTE && e.what !== FETCH_ROUTE)) continue;
        if (e.what === MTIME_ROUTE || previous !== MTIME_ROUTE) rounds += 1;
        previous = e.what;
      }
      return rounds;
    };
    const alertsBefore = w.alerts.length;
    const movedTo = path.join(w.base, 'Sync moved away');
    if (mode === 'rename') fs.renameSync(folder.localPath, movedTo);
    else execFileSync('umount', ['-l', folder.localPath]);

    // The engine notices: its scan refuses the missing folder and says so.
    const refused = () => w.alerts.slice(alertsBefore).some((a) => a.taskId === folder.syncId && /不存在或无法访问/.test(a.text));
    // A server change makes the next rounds do work while the folder is gone.
    w.tree.addFile(folder.serverId, 'while away.txt', await w.tree.blobs.putBuffer(Buffer.from('zeta')), w.user.userId);
    const pollsBefore = polls();
    await until(() => polls() >= pollsBefore + 2, { timeout: 60000, what: 'two rounds with the folder gone' });
    // The start-up scan of a new host meets the missing folder as well.
    await w.killHost();
    const alertsAtRestart = w.alerts.length;
    await w.startHost();
    await until(() => w.alerts.slice(alertsAtRestart).some((a) => a.taskId === folder.syncId && /不存在或无法访问/.test(a.text)),
      { timeout: 60000, what: 'the restarted engine to refuse the missing folder' });
    const pollsAfter = polls();
    await until(() => polls() >= pollsAfter + 2, { timeout: 60000, what: 'two rounds of the restarted engine' });
    if (!refused()) problems.push('the engine never said that the folder is missing');

    const deletes = since(DELETE_ROUTE);
    for (const d of deletes) problems.push(`a removal reached the server: ${JSON.stringify(d.body)}`);
    const onServer = w.views(folder).server.tree;
    for (const rel of expected) if (!onServer[rel]) problems.push(`${rel} is gone from the server`);
    const away = problems.splice(0);

    // The folder comes back: everything is where it was, and the server's new file arrives.
    if (mode === 'rename') {
      fs.rmSync(folder.localPath, { recursive: true, force: true });
      fs.renameSync(movedTo, folder.localPath);
    } else {
      fs.rmSync(folder.localPath, { recursive: true, force: true });
      fs.mkdirSync(folder.localPath, { recursive: true });
      execFileSync('mount', ['--bind', bindSource, folder.localPath]);
    }
    // The watcher saw the folder go; a new host watches it afresh.
    await w.killHost();
    await w.startHost();
    const after = await w.converged(folder, { timeout: 90000 });
    for (const rel of [...expected, 'while away.txt']) {
      if (!after.local.tree[rel]) problems.push(`${rel} is missing locally after the folder came back`);
    }
    for (const d of since(DELETE_ROUTE).slice(deletes.length)) problems.push(`a removal reached the server after the return: ${JSON.stringify(d.body)}`);
    return { ok: away.length + problems.length === 0, away, back: problems, deletesWhileAway: deletes.length };
  } catch (err) {
    problems.push(err.stack || String(err));
    return { ok: false, error: problems };
  } finally {
    await w.killHost();
    if (bindSource) {
      const local = path.join(w.base, 'Sync');
      try {
        execFileSync('umount', ['-l', local], { stdio: 'ignore' });
      } catch { /* not mounted */ }
    }
    await w.close({ keep: problems.length > 0 && !!process.env.VOREL_KEEP });
  }
}

if (require.main === module) {
  const mode = process.argv[2];
  if (mode !== 'rename' && mode !== 'unmount') {
    process.stderr.write('usage: node test/sync/vanishing_folder.js rename|unmount\n');
    process.exit(2);
  }
  scenario(mode).then((r) => {
    process.stdout.write(`RESULT ${JSON.stringify(r)}\n`);
    process.exit(0);
  }, (err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}

module.exports = { scenario };
