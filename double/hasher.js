'use strict';
// MD5 digests computed in worker threads, so that hashing an upload runs beside receiving,
// parsing and writing it instead of on the loop thread.
//
// Content travels in slots: buffers of SLOT bytes that are handed to the worker and back
// without a copy (their memory is transferred), so a byte is copied once, from the socket's
// chunk into a slot. A Digest is one running MD5 in one worker; update(slot, length, cb)
// gives the slot away and calls cb(slot) with it once the worker has read it. fork() starts
// a second digest from the current state (a block upload tries a block on a fork and keeps
// it only when the block is taken).

const { Worker } = require('node:worker_threads');

const SLOT = 1 << 20;

const WORKER = `
const { parentPort } = require('node:worker_threads');
const crypto = require('node:crypto');
const hashes = new Map();
parentPort.on('message', (m) => {
  if (m.op === 'open') hashes.set(m.id, m.from ? hashes.get(m.from).copy() : crypto.createHash('md5'));
  else if (m.op === 'update') {
    hashes.get(m.id).update(new Uint8Array(m.buf, 0, m.len));
    parentPort.postMessage({ id: m.id, ack: true, buf: m.buf }, [m.buf]);
  } else if (m.op === 'digest') {
    const h = hashes.get(m.id);
    hashes.delete(m.id);
    parentPort.postMessage({ id: m.id, md5: h.digest('hex') });
  } else if (m.op === 'drop') {
    hashes.delete(m.id);
    parentPort.postMessage({ id: m.id, dropped: true });
  }
});
`;

// Buffers of SLOT bytes, each with memory of its own (so that it can be transferred), kept
// for reuse (up to `keep` of them).
class SlotPool {
  constructor(keep = 32) {
    this.keep = keep;
    this.free = [];
  }

  acquire() {
    return this.free.pop() || Buffer.allocUnsafeSlow(SLOT);
  }

  release(slot) {
    if (this.free.length < this.keep) this.free.push(slot);
  }
}

class Digest {
  constructor(pool, worker, id) {
    this.pool = pool;
    this.worker = worker;
    this.id = id;
    this.acks = []; // callbacks of updates the worker has not read yet, in order
    this.done = false;
  }

  // Digests the first `length` bytes of slot (from SlotPool); the slot is unusable until
  // cb(slot) gives it back.
  update(slot, length, cb) {
    if (this.done) throw new Error('digest already finished');
    this.acks.push(cb);
    this.worker.postMessage({ op: 'update', id: this.id, buf: slot.buffer, len: length }, [slot.buffer]);
  }

  fork() {
    return this.pool.open(this);
  }

  // The hexadecimal MD5 of everything given; the digest is finished.
  digest() {
    this.done = true;
    return new Promise((resolve, reject) => {
      this.pool.waiting.set(this.id, { resolve, reject });
      this.worker.postMessage({ op: 'digest', id: this.id });
    });
  }

  // Ends the digest without a result; updates already given are still acknowledged.
  drop() {
    if (this.done) return;
    this.done = true;
    this.worker.postMessage({ op: 'drop', id: this.id });
  }
}

class HashPool {
  constructor(size = 2) {
    this.size = size;
    this.workers = [];
    this.next = 0;
    this.nextId = 1;
    this.digests = new Map();
    this.waiting = new Map();
  }

  worker() {
    if (this.workers.length < this.size) {
      const w = new Worker(WORKER, { eval: true });
      w.unref();
      w.on('message', (m) => this.onMessage(m));
      w.on('error', (e) => {
        for (const [id, p] of this.waiting) {
          if (this.digests.get(id)?.worker === w) p.reject(e);
        }
      });
      this.workers.push(w);
      return w;
    }
    this.next = (this.next + 1) % this.workers.length;
    return this.workers[this.next];
  }

  // A new digest, or one that continues from `from`'s state (same worker).
  open(from = null) {
    const worker = from ? from.worker : this.worker();
    const d = new Digest(this, worker, this.nextId++);
    this.digests.set(d.id, d);
    worker.postMessage({ op: 'open', id: d.id, from: from ? from.id : 0 });
    return d;
  }

  onMessage(m) {
    const d = this.digests.get(m.id);
    if (m.ack) {
      if (d) d.acks.shift()(Buffer.from(m.buf));
      return;
    }
    this.digests.delete(m.id);
    const p = this.waiting.get(m.id);
    this.waiting.delete(m.id);
    if (p) p.resolve(m.md5);
  }

  close() {
    const all = this.workers.splice(0);
    return Promise.all(all.map((w) => w.terminate()));
  }
}

module.exports = { HashPool, SlotPool };
