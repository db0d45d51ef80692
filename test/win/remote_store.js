'use strict';
// The account store of a host under wine, served from Linux. The script side's store runs on
// better-sqlite3, which has no Windows build here; the Windows host therefore reaches the
// store child of the Linux side (scriptside/account_store_child.js, one per connection) over a
// loopback TCP connection, with the child's own protocol: one JSON request a line, one answer a
// line. The account database itself is the same file the engine in the host opens.
//
//   Linux test:    const s = await serveAccountStore(dataFolder, address); ... s.close();
//   Windows host:  new ScriptSide({ store: new RemoteStore(`${address}:${s.port}`), ... })
//
// RemoteStore's calls are synchronous, as the store's are: a worker thread (this file, run as
// a worker) owns the connection; the caller posts { id, method, args } and blocks in
// Atomics.wait until the worker has posted the answer back.
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  Worker, MessageChannel, receiveMessageOnPort, isMainThread, workerData,
} = require('node:worker_threads');

const root = path.resolve(__dirname, '..', '..');
const CHILD = path.join(root, 'scriptside', 'account_store_child.js');
const SCHEMA = path.join(root, 'schema', 'account.sql');
// The methods a store offers; kept here so that the Windows host needs no better-sqlite3.
const METHODS = ['getSetting', 'setSetting', 'settings', 'getUserId', 'setUserId', 'addFolder', 'getFolder',
  'listFolders', 'setFolderStatus', 'bindPendingFolder', 'removeFolder'];
const ROLE = 'vorel-remote-store';
const ANSWER_MS = 30000;

// Linux side: a server on address whose every connection gets a store child of its own.
function serveAccountStore(dataFolder, address) {
  const children = new Set();
  const server = net.createServer((sock) => {
    const child = spawn(process.execPath, [CHILD, dataFolder, SCHEMA], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.add(child);
    child.on('exit', () => {
      children.delete(child);
      sock.destroy();
    });
    child.stdin.on('error', () => {});
    sock.on('error', () => {});
    sock.pipe(child.stdin);
    child.stdout.pipe(sock);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, address, () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => {
        for (const c of children) c.kill();
        server.close(() => done());
      }),
    }));
  });
}

// Windows side: the store's methods over the connection to "address:port".
class RemoteStore {
  constructor(where) {
    this._flag = new Int32Array(new SharedArrayBuffer(4));
    const { port1, port2 } = new MessageChannel();
    this._port = port1;
    this._worker = new Worker(__filename, {
      workerData: { role: ROLE, port: port2, flag: this._flag, where }, transferList: [port2],
    });
    this._worker.unref();
    this._port.unref();
    this._worker.on('error', () => {});
    this._nextId = 1;
  }

  call(method, args) {
    const id = this._nextId++;
    Atomics.store(this._flag, 0, 0);
    this._port.postMessage({ id, method, args });
    const deadline = Date.now() + ANSWER_MS;
    for (;;) {
      for (let got = receiveMessageOnPort(this._port); got; got = receiveMessageOnPort(this._port)) {
        if (got.message.id !== id) continue;
        if (got.message.error) throw new Error(got.message.error.message);
        return got.message.value;
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`the account store did not answer ${method} within ${ANSWER_MS / 1000} s`);
      Atomics.wait(this._flag, 0, 0, left);
      Atomics.store(this._flag, 0, 0);
    }
  }

  close() {
    this._port.postMessage({ close: true });
    this._port.close();
  }
}

for (const method of METHODS) {
  RemoteStore.prototype[method] = function call(...args) {
    return this.call(method, args);
  };
}

function relay({ port, flag, where }) {
  const readline = require('node:readline');
  const i = where.lastIndexOf(':');
  const sock = net.connect({ host: where.slice(0, i), port: Number(where.slice(i + 1)) });
  const pending = new Set();
  let ended = null;
  const answer = (msg) => {
    port.postMessage(msg);
    Atomics.store(flag, 0, 1);
    Atomics.notify(flag, 0);
  };
  const end = (why) => {
    if (ended) return;
    ended = `the account store connection ${why}`;
    for (const id of pending) answer({ id, error: { message: ended } });
    pending.clear();
  };
  sock.on('error', (err) => end(`failed: ${err.message}`));
  sock.on('close', () => end('closed'));
  readline.createInterface({ input: sock }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    pending.delete(msg.id);
    answer(msg);
  });
  port.on('message', (req) => {
    if (req.close) {
      sock.end();
      port.close();
      return;
    }
    if (ended) return answer({ id: req.id, error: { message: ended } });
    pending.add(req.id);
    sock.write(`${JSON.stringify({ id: req.id, method: req.method, args: req.args })}\n`);
  });
}

if (!isMainThread && workerData && workerData.role === ROLE) relay(workerData);

module.exports = { serveAccountStore, RemoteStore };
