'use strict';
// Content store: one file per distinct content, named by its MD5 and size, so that a
// content that is already held is found by its digest (instant upload) and versions that
// share a content share the file. Content always goes through streams and a temporary file;
// the digest is computed on the way in.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Transform } = require('node:stream');

const EMPTY_MD5 = 'd41d8cd98f00b204e9800998ecf8427e';

class BlobStore {
  constructor(dir) {
    this.dir = path.join(dir, 'blobs');
    this.tmpDir = path.join(dir, 'incoming');
    fs.mkdirSync(this.dir, { recursive: true });
    fs.rmSync(this.tmpDir, { recursive: true, force: true });
    fs.mkdirSync(this.tmpDir, { recursive: true });
    this.nextTmp = 1;
  }

  static key(md5, size) {
    return `${md5}-${size}`;
  }

  path(md5, size) {
    return path.join(this.dir, BlobStore.key(md5, size));
  }

  has(md5, size) {
    return /^[0-9a-f]{32}$/.test(md5) && Number.isSafeInteger(size) && fs.existsSync(this.path(md5, size));
  }

  tempPath(tag = 'part') {
    return path.join(this.tmpDir, `${process.pid}-${this.nextTmp++}.${tag}`);
  }

  // Moves a finished temporary file into the store (or drops it when the content is held:
  // through the thread pool, since freeing a large file takes a while and nobody waits for it).
  adopt(tmp, md5, size) {
    const target = this.path(md5, size);
    if (fs.existsSync(target)) fs.rm(tmp, { force: true }, () => {});
    else fs.renameSync(tmp, target);
    return { md5, size };
  }

  // Stores what the readable gives; resolves with {md5, size}.
  async putStream(readable) {
    const tmp = this.tempPath();
    const hash = crypto.createHash('md5');
    let size = 0;
    const tap = new Transform({
      transform(chunk, enc, cb) {
        hash.update(chunk);
        size += chunk.length;
        cb(null, chunk);
      },
    });
    try {
      await pipeline(readable, tap, fs.createWriteStream(tmp));
    } catch (e) {
      fs.rmSync(tmp, { force: true });
      throw e;
    }
    return this.adopt(tmp, hash.digest('hex'), size);
  }

  putBuffer(buf) {
    const md5 = crypto.createHash('md5').update(buf).digest('hex');
    const target = this.path(md5, buf.length);
    if (!fs.existsSync(target)) {
      const tmp = this.tempPath();
      fs.writeFileSync(tmp, buf);
      fs.renameSync(tmp, target);
    }
    return { md5, size: buf.length };
  }

  putFile(file) {
    return this.putStream(fs.createReadStream(file));
  }

  // `size` bytes of a repeating pattern made from seed, streamed (never whole in memory).
  putPattern(size, seed = 'vorel') {
    const block = Buffer.alloc(Math.min(Math.max(size, 1), 1 << 20));
    let x = crypto.createHash('md5').update(String(seed)).digest().readUInt32LE(0) || 1;
    for (let i = 0; i < block.length; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      block[i] = x & 0xff;
    }
    let left = size;
    const { Readable } = require('node:stream');
    const src = new Readable({
      read() {
        if (left <= 0) return this.push(null);
        const n = Math.min(left, block.length);
        left -= n;
        return this.push(block.subarray(0, n));
      },
    });
    return this.putStream(src);
  }

  remove(md5, size) {
    fs.rmSync(this.path(md5, size), { force: true });
  }

  list() {
    return fs.readdirSync(this.dir);
  }
}

module.exports = { BlobStore, EMPTY_MD5 };
