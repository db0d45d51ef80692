'use strict';
// MD5 digests computed in worker threads, so that hashing an upload runs beside receiving,
// parsing and writing it instead of after each chunk on the loop thread.
//
// A Digest is one running MD5 in one worker. Data goes over in batches of about 1 MiB
// (copied once into a buffer that is then transferred); at most LIMIT bytes are in flight
// per digest, beyond that update() returns false and 'drain' follows. fork() starts a second
// digest from the current state (a block upload tries a block on a fork and keeps it only
// when the block is taken).

const { EventEmitter } = require('node:events');
const { Worker } = require('node:worker_threads');

const BATCH = 1 << 20;
const LIMIT = 16 << 20;

const WORKER = `
const { parentPort } = require('node:worker_threads');
const crypto = require('node:crypto');
const hashes = new Map();
parentPort.on('message', (m) => {
  if (m.op === 'open') hashes.set(m.id, m.from ? hashes.get(m.from).copy() : crypto.createHash('md5'));
  else if (m.op === 'update') {
    hashes.get(m.id).update(new Uint8Array(m.buf));
    parentPort.postMessage({ id: m.id, ack: m.buf.byteLength });
  } else if (m.op === 'digest') {
    const h = hashes.get(m.id);
    hashes.delete(m.id);
    parentPort.postMessage({ id: m.id, md5: h.digest('hex') });
  } else if (m.op === 'drop') hashes.delete(m.id);
});
`;

class Digest extends EventEmitter {
  constructor(pool, worker, id) {
    super();
    this.pool = pool;
    this.worker = worker;
    this.id = id;
    this.chunks = [];
    this.queued = 0;
    this.inFlight = 0;
    this.done = false;
  }

  update(chunk) {
    if (this.done) throw new Error('digest already finished');
    if (!chunk.length) return true;
    this.chunks.push(chunk);
    this.queued += chunk.length;
    if (this.queued >= BATCH) this.flush();
    return this.inFlight < LIMIT;
  }

  flush() {
    if (!this.queued) return;
    const buf = Buffer.allocUnsafeSlow(this.queued);
    let off = 0;
    for (const c of this.chunks) {
      c.copy(buf, off);
      off += c.length;
    }
    this.chunks = [];
    this.inFlight += this.queued;
    this.queued = 0;
    this.worker.postMessage({ op: 'update', id: this.id, buf: buf.buffer }, [buf.buffer]);
  }

  onAck(n) {
    const was = this.inFlight >= LIMIT;
    this.inFlight -= n;
    if (was && this.inFlight < LIMIT) this.emit('drain');
  }

  fork() {
    this.flush();
    return this.pool.open(this);
  }

  // The hexadecimal MD5 of everything given; the digest is finished.
  digest() {
    this.flush();
    this.done = true;
    return new Promise((resolve, reject) => {
      this.pool.waiting.set(this.id, { resolve, reject });
      this.worker.postMessage({ op: 'digest', id: this.id });
    });
  }

  drop() {
    if (this.done) return;
    this.done = true;
    this.chunks = [];
    this.pool.digests.delete(this.id);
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
    if (m.ack !== undefined) {
      if (d) d.onAck(m.ack);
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

module.exports = { HashPool };
