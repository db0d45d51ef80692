'use strict';
// The account database is never open through two SQLite libraries in one process: once the
// module's engine may run, the script side's store works through a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const Database = require('better-sqlite3');
const { AccountStore, SCHEMA_PATH } = require('../../scriptside/account_store');
const { ScriptSide } = require('../../scriptside/script_side');
const { findRunning, sendCommand } = require('../../scriptside/control');
const { until } = require('../helpers/wait');

const root = path.join(__dirname, '..', '..');
const noSchema = !fs.existsSync(SCHEMA_PATH) && 'the account schema file is not in the tree yet';
const noModule = noSchema || (!fs.existsSync(path.join(root, 'build', 'addon.node')) && 'the module is not built');

// The descriptors of this process open on the account database or its journal.
function storeDescriptors(dataFolder) {
  const out = [];
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      continue; // the directory's own descriptor, closed meanwhile
    }
    if (target.startsWith(path.join(dataFolder, 'db.sqlite'))) out.push(target);
  }
  return out;
}

function fresh(base, name) {
  const dir = path.join(base, name);
  fs.mkdirSync(dir);
  return dir;
}

// The same operations, with their results and errors, on a store of a fresh data folder.
function exercise(dataFolder) {
  const store = new AccountStore(dataFolder);
  const outcome = (fn) => {
    try {
      return { value: fn() };
    } catch (err) {
      return { error: `${err.constructor.name}: ${err.message}` };
    }
  };
  try {
    return [
      outcome(() => store.setUserId('9007199254740993')),
      outcome(() => store.getUserId()),
      outcome(() => store.setUserId('12x')),
      outcome(() => store.getSetting('missing')),
      outcome(() => store.setSetting('sessionId', 's"\'\n1')),
      outcome(() => store.setSetting('gone', null)),
      outcome(() => store.settings()),
      outcome(() => store.addFolder({ account: '9007199254740993', enterpriseId: 2, fileId: '9007199254740995', name: 'Docs',
        localPath: '/x/Docs', fileInfo: '{"fileId":"9007199254740995"}', excludeIds: ['3', '4'], createTime: 7 })),
      outcome(() => store.addFolder({ account: '1', fileId: '0', name: 'Up', localPath: '/x/Up', fileInfo: '{}', createTime: 8 })),
      outcome(() => store.addFolder({ account: '1', fileId: 'abc', name: 'Bad', localPath: '/x/Bad', fileInfo: '{}', createTime: 9 })),
      outcome(() => store.bindPendingFolder(2, '881')),
      outcome(() => store.setFolderStatus(1, 2)),
      outcome(() => store.setFolderStatus(99, 1)),
      outcome(() => store.getFolder(1)),
      outcome(() => store.getFolder(99)),
      outcome(() => store.removeFolder(2)),
      outcome(() => store.listFolders()),
    ];
  } finally {
    store.close();
  }
}

test('the store answers the same through the child process, and leaves no descriptor open here', { skip: noSchema }, async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-storeproc-'));
  try {
    const inProcess = exercise(fresh(base, 'a'));

    const data = path.join(base, 'data');
    const seen = {};
    const mod = {
      // What the engine would find when it opens the account database.
      initialize: () => { seen.atInitialize = storeDescriptors(data); },
      touch: () => {}, addASync: () => {}, startASync: () => {}, stopASync: () => {}, removeASync: () => {},
      settingChanged: () => {}, stopSync: () => {},
    };
    const side = new ScriptSide({ dataFolder: data, createModule: () => mod, touchIntervalMs: 60000, networkView: async () => 1 });
    side.configure({ accountId: '42', sessionId: 's', fileServerHost: '127.0.0.9:9', sessionServerHost: '127.0.0.9', useHttps: false });
    assert.ok(storeDescriptors(data).length > 0, 'before the start the store has its own connection here');
    assert.equal(AccountStore.outOfProcess, false);
    try {
      await side.start();
      assert.deepEqual(seen.atInitialize, []);
      assert.equal(AccountStore.outOfProcess, true);
      // Reads and writes of the running script side.
      const id = await side.addFolder({ localPath: path.join(base, 'Docs'), serverInfo: { fileId: '500', fileName: 'Docs' } });
      side.setSetting('syncTimeInterval', '0.5');
      await side.stopFolder(id);
      assert.equal(side.store.getFolder(id).status, 1);
      assert.equal(side.account().accountId, '42');
      assert.deepEqual(storeDescriptors(data), []);
      // A store made now does not open the database here either.
      assert.deepEqual(exercise(fresh(base, 'b')), inProcess);
      assert.deepEqual(storeDescriptors(path.join(base, 'b')), []);
    } finally {
      await side.close();
    }
    assert.throws(() => side.store.getUserId(), /closed/);
    const db = new Database(path.join(data, 'db.sqlite'), { readonly: true });
    try {
      assert.equal(db.prepare("select value from settings where key = 'syncTimeInterval'").get().value, '0.5');
      assert.equal(db.prepare('select status from syncFolders where id = ?').get(1).status, 1);
    } finally {
      db.close();
    }
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
});

test('the script side reads and writes the store while the engine writes its rows every round', { skip: noModule }, async (t) => {
  const { World } = require('../sync/host_world');
  const w = await World.create({ cli: true, heartbeatSec: 10 });
  t.after(() => w.close());
  const f = await w.addFolder('Sync');
  await w.startHost();
  const { child } = w.host;
  const failed = () => `${w.display}\n${w.log().slice(-3000)}`;
  const running = await until(() => findRunning(w.dataFolder), { what: 'the running instance', timeout: 30000 })
    .catch((e) => assert.fail(`${e.message}\n${failed()}`));
  const row = async () => (await sendCommand(running, 'list', {}))[0];
  await until(async () => (await row()).lastParseTime > 0, { what: 'the first round', timeout: 45000 })
    .catch((e) => assert.fail(`${e.message}\n${failed()}`));

  // Script-side reads and writes, four at a time, until the engine has written its row in
  // several rounds and a few seconds have passed. Files appear on the server and change locally
  // meanwhile, so that each round has changes to fetch (and stores the new sequence in the row)
  // and the engine handles local events too.
  const errors = [];
  const written = [];
  const sequences = new Set();
  const started = Date.now();
  let n = 0;
  let stop = false;
  const worker = async () => {
    while (!stop) {
      const i = n++;
      try {
        if (i % 2) {
          await sendCommand(running, 'set', { key: `test.key${i}`, value: String(i) });
          written.push(i);
        } else {
          sequences.add((await row()).lastSyncTime);
        }
      } catch (err) {
        errors.push(err.message);
      }
    }
  };
  let k = 0;
  const changes = setInterval(() => {
    k += 1;
    w.serverFile(f.serverId, `server ${k}.txt`, `${k}\n`);
    fs.writeFileSync(f.abs('changing.txt'), `${k}\n`);
  }, 300);
  const workers = [worker(), worker(), worker(), worker()];
  await until(() => errors.length > 0 || child.exitCode !== null || (sequences.size >= 4 && Date.now() - started > 5000),
    { what: 'the engine to write its row in several rounds', timeout: 120000 })
    .finally(() => { stop = true; clearInterval(changes); });
  await Promise.all(workers);
  assert.deepEqual(errors.slice(0, 5), [], failed());
  assert.equal(child.exitCode, null, failed());
  assert.ok(written.length > 50, `only ${written.length} writes`);

  const r = await w.stopHost();
  assert.equal(r.code, 0, failed());
  assert.doesNotMatch(w.log(), /disk I\/O error|database disk image is malformed/);
  const db = new Database(path.join(w.dataFolder, 'db.sqlite'), { readonly: true });
  try {
    assert.equal(db.pragma('integrity_check', { simple: true }), 'ok');
    const stored = new Map(db.prepare("select key, value from settings where key like 'test.key%'").all().map((s) => [s.key, s.value]));
    const lost = written.filter((i) => stored.get(`test.key${i}`) !== String(i));
    assert.deepEqual(lost, [], 'writes lost');
  } finally {
    db.close();
  }
});

// Processes that pid started (from any of its threads), alive or not yet reaped.
function childrenOf(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    out.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  }
  return out;
}

function gone(pid) {
  try {
    return /^\d+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

test('the store\'s child process ends with its host, and a lost child fails the call at once', { skip: noSchema }, async (t) => {
  const { spawn } = require('child_process');
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-storeproc-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  // A host that moves its store out of process, uses it, and then waits for a line on stdin:
  // "end" lets it run out of work, "call" makes one more call and prints its outcome.
  const host = `
    const { AccountStore } = require(${JSON.stringify(path.join(root, 'scriptside', 'account_store'))});
    const store = new AccountStore(process.argv[1]);
    AccountStore.moveOutOfProcess();
    store.setUserId('7');
    console.log('ready ' + store.getUserId());
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (line) => {
      if (line.trim() === 'end') return process.stdin.destroy();
      try { console.log('value ' + store.getUserId()); } catch (err) { console.log('error ' + err.message); }
    });`;
  const cases = [
    ['the host runs out of work', (c) => c.stdin.write('end\n'), (c) => c.exitCode === 0],
    ['the host is killed', (c) => c.kill('SIGKILL'), (c) => c.signalCode === 'SIGKILL'],
  ];
  for (const [name, end, ended] of cases) {
    await t.test(name, async () => {
      const data = fresh(base, name.replace(/\W+/g, '-'));
      const c = spawn(process.execPath, ['-e', host, data], { stdio: ['pipe', 'pipe', 'inherit'] });
      let out = '';
      c.stdout.on('data', (d) => { out += d; });
      await until(() => out.includes('ready 7'), { what: 'the host to use its store' });
      const kids = childrenOf(c.pid);
      assert.equal(kids.length, 1, 'one store process');
      end(c);
      await until(() => ended(c), { what: 'the host to end' });
      await until(() => gone(kids[0]), { what: 'the store process to end with its host' });
    });
  }
  await t.test('the store process dies', async () => {
    const data = fresh(base, 'lost');
    const c = spawn(process.execPath, ['-e', host, data], { stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => c.kill('SIGKILL'));
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    await until(() => out.includes('ready 7'), { what: 'the host to use its store' });
    const [kid] = childrenOf(c.pid);
    process.kill(kid, 'SIGKILL');
    await until(() => gone(kid), { what: 'the store process to die' });
    c.stdin.write('call\n');
    await until(() => /^error /m.test(out), { what: 'the failed call' });
    assert.match(out, /^error the account store process ended \(SIGKILL\)$/m);
  });
});
