'use strict';
// Runs the module in a child Node process against a real account database and a real local
// notification server that this (parent) process serves, so initialize and exits stay out of
// the test process.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const Database = require('better-sqlite3');
const { AccountStore } = require('../../scriptside/account_store');
const { NotificationServer } = require('../../scriptside/notification_server');

const root = path.resolve(__dirname, '..', '..');
const ALL_RIGHTS = 0x1 | 0x4 | 0x20 | 0x100 | 0x200 | 0x400;  // view, folders, download, delete, rename, upload
const MARKER = 'folder.vsync';
const SCANNING = '正在扫描本地目录';

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-ctl-'));
}

// A loopback address of this run's own where no session server listens.
function quietLoopback() {
  const n = () => 2 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

function folderInfo(fileId, name, actions = ALL_RIGHTS) {
  return JSON.stringify({ fileId: String(fileId), fileName: name, type: 2, actions, fileSize: 0 });
}

// An account in a fresh data folder; folders get a local folder with the files given.
class Account {
  constructor() {
    this.base = tempDir();
    this.data = path.join(this.base, 'data');
    fs.mkdirSync(this.data);
    this.store = new AccountStore(this.data);
    this.store.setUserId('555');
    this.store.setSetting('syncTimeInterval', '1');
    this.store.setSetting('sessionId', 'stored-session');
  }

  addFolder(id, name, files = {}, { status = 0, account = '555' } = {}) {
    const localPath = path.join(this.base, name);
    fs.mkdirSync(localPath, { recursive: true });
    for (const [rel, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(localPath, rel)), { recursive: true });
      fs.writeFileSync(path.join(localPath, rel), content);
    }
    this.store.addFolder({
      id, account, enterpriseId: 0, fileId: String(100 + id), name, localPath,
      fileInfo: folderInfo(100 + id, name), status, createTime: 7,
    });
    return localPath;
  }

  // Rows of a folder database by stored path; null when the database does not exist, or not
  // yet its table (the engine creates the file first).
  rows(id) {
    const file = path.join(this.data, `data${id}.sqlite`);
    if (!fs.existsSync(file)) return null;
    const db = new Database(file, { readonly: true, timeout: 5000 });
    try {
      const out = {};
      for (const r of db.prepare('select * from vorel_files order by path').all()) out[r.path] = r;
      return out;
    } catch (err) {
      if (/no such table/.test(err.message)) return null;
      throw err;
    } finally {
      db.close();
    }
  }

  // What the server's acceptance of every new item would leave behind.
  acceptEverything(id) {
    const db = new Database(path.join(this.data, `data${id}.sqlite`), { timeout: 5000 });
    db.exec(`update vorel_files set fileId = id + 1000, l_status = 0 where fileId = -1;
      update vorel_files set parentId = (select p.fileId from vorel_files p where
        p.path = rtrim(rtrim(vorel_files.path, replace(vorel_files.path, '/', '')), '/'))
      where parentId = -1`);
    db.close();
  }
}

// Starts a notification server that records everything it receives.
async function startNotifier() {
  const server = new NotificationServer();
  const seen = { status: [], alert: [], errorReport: [] };
  for (const kind of Object.keys(seen)) server.on(kind, (f) => seen[kind].push(f));
  const port = await server.listen(0);
  return { server, seen, port };
}

// True once the engine of folder syncId has reported the end of a scan, among the status
// reports from index `from` on: a scan opens with the scanning text and the first report of
// another text after it closes the scan (the counts follow at once).
function scanEnded(notifier, syncId, from = 0) {
  let scanning = false;
  for (const s of notifier.seen.status.slice(from)) {
    if (s.task !== syncId) continue;
    if (s.text.startsWith(SCANNING)) scanning = true;
    else if (scanning) return true;
  }
  return false;
}

// Runs body in a child with `v` initialized for account and notifier port; `accountId` may
// replace the account id. Resolves { status, signal, stdout, stderr, ms }; a child whose
// initialize did not start the controller ends with 98.
//
// The body waits for what only the test sees (the reports to the notifier, the double) with
// `await step(name)`: the test's steps[name]() runs when the child reaches it (it waits for its
// condition, usually with until()), and the body goes on when it has resolved; when it fails,
// step() throws its error in the child, which then ends with 99 and the error on stderr.
function runEngine(account, port, body, {
  accountId = '-1', sessionId = '', sessionHost = quietLoopback(), fileHost = '127.0.0.1',
  timeout = 60000, touch = true, env = {}, steps = {},
} = {}) {
  const script = `
const fs = require('fs'); const path = require('path');
const { VorelSync } = require(${JSON.stringify(root)});
const { sleep, until } = require(${JSON.stringify(path.join(__dirname, '..', 'helpers', 'wait.js'))});
// The channel to the test keeps the child alive only while a step is waited for.
process.channel.unref();
const step = (name) => new Promise((resolve, reject) => {
  const answer = (m) => {
    if (!m || m.step !== name) return;
    process.off('message', answer);
    process.channel.unref();
    if (m.error) reject(new Error(m.error)); else resolve();
  };
  process.channel.ref();
  process.on('message', answer);
  process.send({ want: name });
});
const v = new VorelSync();
v.initialize(${JSON.stringify(accountId)}, ${JSON.stringify(sessionId)}, ${JSON.stringify(account.data)},
  ${JSON.stringify(MARKER)}, ${JSON.stringify(fileHost)}, ${JSON.stringify(sessionHost)}, 0, true,
  ${port}, 0, false, false);
if (!fs.existsSync(path.join(${JSON.stringify(account.data)}, 'trash'))) {
  console.error('initialize did not start the controller: the trash folder is missing');
  process.exit(98);
}
${touch ? 'setInterval(() => v.touch(0), 2000);' : ''}
(async () => { ${body}\n })().then(() => process.exit(0), (e) => { console.error(e); process.exit(99); });
`;
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, ['-e', script], {
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'], env: { ...process.env, ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('message', async (m) => {
      if (!m || typeof m.want !== 'string') return;
      let error = null;
      try {
        if (!steps[m.want]) throw new Error(`the test has no step ${m.want}`);
        await steps[m.want]();
      } catch (e) {
        error = `step ${m.want}: ${e.message}`;
      }
      if (child.connected) child.send({ step: m.want, error }, () => {});
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

module.exports = { Account, startNotifier, runEngine, scanEnded, tempDir, quietLoopback, folderInfo, MARKER, ALL_RIGHTS };
