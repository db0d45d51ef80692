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

  // Rows of a folder database by stored path; null when the database does not exist.
  rows(id) {
    const file = path.join(this.data, `data${id}.sqlite`);
    if (!fs.existsSync(file)) return null;
    const db = new Database(file, { readonly: true, timeout: 5000 });
    const out = {};
    for (const r of db.prepare('select * from vorel_files order by path').all()) out[r.path] = r;
    db.close();
    return out;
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

// Runs body in a child with `v` initialized for account and notifier port; `initArgs` may
// replace the account id. Resolves { status, stdout, stderr, ms, noController }.
function runEngine(account, port, body, {
  accountId = '-1', sessionId = '', sessionHost = quietLoopback(), fileHost = '127.0.0.1',
  timeout = 60000, touch = true, env = {},
} = {}) {
  const script = `
const fs = require('fs'); const path = require('path');
const { VorelSync } = require(${JSON.stringify(root)});
const v = new VorelSync();
v.initialize(${JSON.stringify(accountId)}, ${JSON.stringify(sessionId)}, ${JSON.stringify(account.data)},
  ${JSON.stringify(MARKER)}, ${JSON.stringify(fileHost)}, ${JSON.stringify(sessionHost)}, 0, true,
  ${port}, 0, false, false);
if (!fs.existsSync(path.join(${JSON.stringify(account.data)}, 'trash'))) {
  console.log('NO-CONTROLLER'); process.exit(0);
}
${touch ? 'setInterval(() => v.touch(0), 2000);' : ''}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => { ${body}\n })().then(() => process.exit(0), (e) => { console.error(e); process.exit(99); });
`;
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, ['-e', script], {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ms: Date.now() - started,
        noController: stdout.includes('NO-CONTROLLER') });
    });
  });
}

module.exports = { Account, startNotifier, runEngine, tempDir, quietLoopback, folderInfo, MARKER, ALL_RIGHTS };
