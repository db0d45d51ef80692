'use strict';
// Synchronous calls to the account-store child process (account_store_child.js).
//
// The calling thread cannot read a pipe synchronously, so a worker thread (this file, run as a
// worker) owns the child and its pipes: the caller posts { id, method, args } on a message port
// and blocks in Atomics.wait; the worker writes the request to the child as one JSON line, and
// for the child's answer line posts the answer back and wakes the caller, which takes it off the
// port with receiveMessageOnPort. The child ends when its standard input closes: when the store
// is closed, or when this process ends in any way.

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

class StoreProcess {
  constructor(dataFolder, schemaPath) {
    this._flag = new Int32Array(new SharedArrayBuffer(4));
    const { port1, port2 } = new MessageChannel();
    this._port = port1;
    this._worker = new Worker(__filename, {
      workerData: { role: ROLE, port: port2, flag: this._flag, dataFolder, schemaPath, child: CHILD },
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
      if (left <= 0) throw new Error(`the account store process did not answer ${method} within ${ANSWER_MS / 1000} s`);
      Atomics.wait(this._flag, 0, 0, left);
      Atomics.store(this._flag, 0, 0);
    }
  }

  close() {
    this._port.postMessage({ close: true });
    this._port.close();
  }
}

// ---- the worker ----

function relay({ port, flag, dataFolder, schemaPath, child: childPath }) {
  const { spawn } = require('child_process');
  const readline = require('readline');
  const pending = new Set();
  let ended = null;

  const answer = (msg) => {
    port.postMessage(msg);
    Atomics.store(flag, 0, 1);
    Atomics.notify(flag, 0);
  };
  const child = spawn(process.execPath, [childPath, dataFolder, schemaPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  const end = (why) => {
    if (ended) return;
    ended = `the account store process ${why}`;
    for (const id of pending) answer({ id, error: { message: ended } });
    pending.clear();
  };
  child.on('error', (err) => end(`could not start: ${err.message}`));
  child.on('exit', (code, signal) => end(`ended (${signal || `exit code ${code}`})`));
  child.stdin.on('error', () => {}); // a child gone shows through its exit
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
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
      child.stdin.end();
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
    child.stdin.write(`${line}\n`);
  });
}

if (!isMainThread && workerData && workerData.role === ROLE) relay(workerData);

module.exports = { StoreProcess };
