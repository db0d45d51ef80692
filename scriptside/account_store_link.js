'use strict';
// Synchronous calls to an account-store child process (account_store_child.js).
//
// The calling thread cannot read a pipe or a socket synchronously, so a worker thread (this
// file, run as a worker) owns the link and its streams: the caller posts { id, method, args } on
// a message port and blocks in Atomics.wait; the worker writes the request to the child as one
// JSON line, and for the child's answer line posts the answer back and wakes the caller, which
// takes it off the port with receiveMessageOnPort.
//
// The child is either the worker's own (StoreProcess: it ends when its standard input closes,
// when the store is closed or when this process ends in any way), or one reached over a TCP
// connection (StoreLink with an address: a host under wine, whose store is served from Linux,
// test/win/remote_store.js); both speak the same lines.

const path = require('path');
const {
  Worker, MessageChannel, receiveMessageOnPort, isMainThread, workerData,
} = require('worker_threads');

const CHILD = path.join(__dirname, 'account_store_child.js');
const ROLE = 'vorel-account-store-link';
// The child's connection waits up to 5 s for a lock; an answer later than this means it hangs.
const ANSWER_MS = 30000;

function toError(e) {
  const err = e.name === 'TypeError' ? new TypeError(e.message) : new Error(e.message);
  if (e.code !== undefined) err.code = e.code;
  return err;
}

class StoreLink {
  // where: { dataFolder, schemaPath } for a child of the link's own, or { address: "host:port" }
  // for a child that answers on that connection.
  constructor(where) {
    this._what = where.address ? 'the account store' : 'the account store process';
    this._flag = new Int32Array(new SharedArrayBuffer(4));
    const { port1, port2 } = new MessageChannel();
    this._port = port1;
    this._worker = new Worker(__filename, {
      workerData: { role: ROLE, port: port2, flag: this._flag, where: { child: CHILD, ...where } },
      transferList: [port2],
    });
    // Neither keeps this process alive: the store has no work of its own between calls.
    this._worker.unref();
    this._port.unref();
    // A failure of the worker itself shows as the error of the call waiting for it.
    this._worker.on('error', () => {});
    this._nextId = 1;
  }

  // Runs method(...args) of the child's AccountDb and returns its result, or throws its error.
  call(method, args) {
    const id = this._nextId++;
    Atomics.store(this._flag, 0, 0);
    this._port.postMessage({ id, method, args });
    const deadline = Date.now() + ANSWER_MS;
    for (;;) {
      for (let got = receiveMessageOnPort(this._port); got; got = receiveMessageOnPort(this._port)) {
        // Answers to calls given up on earlier are dropped.
        if (got.message.id !== id) continue;
        if (got.message.error) throw toError(got.message.error);
        return got.message.value;
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this._what} did not answer ${method} within ${ANSWER_MS / 1000} s`);
      Atomics.wait(this._flag, 0, 0, left);
      Atomics.store(this._flag, 0, 0);
    }
  }

  close() {
    this._port.postMessage({ close: true });
    this._port.close();
  }
}

// A link to a child of its own on dataFolder.
class StoreProcess extends StoreLink {
  constructor(dataFolder, schemaPath) {
    super({ dataFolder, schemaPath });
  }
}

// ---- the worker ----

// The child's streams: input (its answers), output (the requests) and how the link ends, as
// the child or the connection tells it (end(why)).
function openChild({ child: childPath, dataFolder, schemaPath }, end) {
  const { spawn } = require('child_process');
  const child = spawn(process.execPath, [childPath, dataFolder, schemaPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.on('error', (err) => end(`could not start: ${err.message}`));
  child.on('exit', (code, signal) => end(`ended (${signal || `exit code ${code}`})`));
  child.stdin.on('error', () => {}); // a child gone shows through its exit
  return { input: child.stdout, output: child.stdin };
}

function openConnection({ address }, end) {
  const net = require('net');
  const i = address.lastIndexOf(':');
  const sock = net.connect({ host: address.slice(0, i), port: Number(address.slice(i + 1)) });
  sock.on('error', (err) => end(`failed: ${err.message}`));
  sock.on('close', () => end('closed'));
  return { input: sock, output: sock };
}

function relay({ port, flag, where }) {
  const readline = require('readline');
  const pending = new Set();
  let ended = null;
  const what = where.address ? 'the account store connection' : 'the account store process';

  const answer = (msg) => {
    port.postMessage(msg);
    Atomics.store(flag, 0, 1);
    Atomics.notify(flag, 0);
  };
  const end = (why) => {
    if (ended) return;
    ended = `${what} ${why}`;
    for (const id of pending) answer({ id, error: { message: ended } });
    pending.clear();
  };
  const link = (where.address ? openConnection : openChild)(where, end);
  readline.createInterface({ input: link.input }).on('line', (line) => {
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
      link.output.end();
      port.close();
      return;
    }
    if (ended) return answer({ id: req.id, error: { message: ended } });
    let line;
    try {
      line = JSON.stringify({ id: req.id, method: req.method, args: req.args });
    } catch (err) {
      return answer({ id: req.id, error: { name: 'TypeError', message: `account store arguments: ${err.message}` } });
    }
    pending.add(req.id);
    link.output.write(`${line}\n`);
  });
}

if (!isMainThread && workerData && workerData.role === ROLE) relay(workerData);

module.exports = { StoreLink, StoreProcess };
