'use strict';
// The file server of the double, over HTTP and HTTPS (one handler for both).
//
// Endpoints: getOriginFileUrl.do and the content URL it hands out (range requests),
// filePreUpload.do, isFileCanSecUpload.do, preBlockUpload.do, the multipart content post
// (whole file or one block), batchUploadCheck.do. Every answer is JSON with "success" and,
// on refusal, "code" and "msg". The user is known by the session cookie; content posts also
// carry the session id as the form field "sid".
//
// Content is streamed between the sockets and the disk; digests are computed on the way.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { EventEmitter } = require('node:events');
const { Transform } = require('node:stream');
const busboy = require('busboy');

const C = require('./codes');
const { COOKIE_NAME } = require('./accounts');
const { TreeError, FILE, FOLDER, validName, isDecimalId } = require('./tree');
const { BlobStore, EMPTY_MD5 } = require('./blobs');
const { HashPool, SlotPool } = require('./hasher');

const TOKEN_TTL_MS = 60 * 60 * 1000;
const BLOCK_TTL_MS = 24 * 60 * 60 * 1000;
const STREAM_CHUNK = 1 << 20;
const MAX_SLOTS = 16;
const READ_BUFFERS_KEPT = 16;
// Tokens live for an hour; looking for stale ones once a second keeps that to the second
// without a walk over every token handed out at every request.
const SWEEP_MS = 1000;

const MESSAGES = {
  [C.FAILED]: '请求无效',
  [C.NOT_LOGGED_IN]: '未登录或会话已失效',
  [C.NO_DOWNLOAD]: '没有下载权限',
  [C.NO_UPLOAD]: '：没有上传权限',
  [C.NO_SPACE]: '当前用户空间不足',
  [C.NOT_FOUND]: '文件不存在',
  [C.INCOMPLETE]: '文件数据不完整',
  [C.LOCKED]: '文件已经被锁定',
  [C.DAILY_LIMIT]: '日下载流量受到限制',
  [C.OWNER_NO_SPACE]: '分享文件的拥有者存储空间不足，请联系分享人。',
  [C.REFUSED]: '操作被拒绝',
};

class Refusal extends Error {
  constructor(code, why) {
    super(why || MESSAGES[code] || 'refused');
    this.code = code;
  }
}

const refuse = (code, why) => {
  throw new Refusal(code, why);
};

function token() {
  return crypto.randomBytes(18).toString('base64url');
}

function cookieSid(req) {
  const header = req.headers.cookie;
  if (typeof header !== 'string') return null;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === COOKIE_NAME) return part.slice(eq + 1).trim();
  }
  return null;
}

function sameSecret(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// Stores a part's content. Chunks are gathered into slots; each full slot goes to the hash
// worker and, when it comes back, is written to the file through the thread pool, so the
// loop thread only parses the body and copies each byte once. At most MAX_SLOTS slots are on
// their way; beyond that write() returns false and 'drain' follows.
class PartSink extends EventEmitter {
  constructor(file, flags, position, digest, slots) {
    super();
    this.fd = fs.openSync(file, flags);
    this.position = position;
    this.digest = digest;
    this.slots = slots;
    this.slot = null;
    this.fill = 0;
    this.inFlight = 0;
    this.wantDrain = false;
    this.error = null;
  }

  write(chunk) {
    for (let off = 0; off < chunk.length;) {
      if (!this.slot) this.slot = this.slots.acquire();
      const n = chunk.copy(this.slot, this.fill, off);
      off += n;
      this.fill += n;
      if (this.fill === this.slot.length) this.send();
    }
    if (this.inFlight < MAX_SLOTS) return true;
    this.wantDrain = true;
    return false;
  }

  send() {
    const { slot, fill } = this;
    this.slot = null;
    this.fill = 0;
    if (!slot) return;
    if (!fill) {
      this.slots.release(slot);
      return;
    }
    const at = this.position;
    this.position += fill;
    this.inFlight++;
    this.digest.update(slot, fill, (back) => {
      const done = () => {
        this.slots.release(back);
        this.inFlight--;
        if (this.wantDrain && this.inFlight < MAX_SLOTS) {
          this.wantDrain = false;
          this.emit('drain');
        }
        if (!this.inFlight) this.emit('idle');
      };
      // Positioned writes: the order in which they finish does not matter.
      const put = (buf, pos) => fs.write(this.fd, buf, 0, buf.length, pos, (e, n) => {
        if (e) {
          if (!this.error) this.error = e;
          return done();
        }
        // A short write: go on after the bytes that went out.
        if (n < buf.length) return put(buf.subarray(n), pos + n);
        return done();
      });
      put(back.subarray(0, fill), at);
    });
  }

  // Waits until everything sent is written and read, then closes the file. keep: send
  // what is gathered first. Rejects with the first write error.
  async close(keep = true) {
    if (keep && !this.error) this.send();
    else if (this.slot) {
      this.slots.release(this.slot);
      this.slot = null;
    }
    if (this.inFlight) await new Promise((resolve) => this.once('idle', resolve));
    fs.closeSync(this.fd);
    if (this.error) throw this.error;
  }
}

class FileServer {
  constructor({ address, tree, accounts, log, faults, key, cert }) {
    this.address = address;
    this.tree = tree;
    this.accounts = accounts;
    this.log = log;
    this.faults = faults;
    this.downloads = new Map(); // content token -> {userId, md5, size, itemId, version, at}
    this.uploads = new Map(); // upload session -> session
    this.batchTokens = new Map(); // batch token -> {userId, folderId, at}
    this.sockets = new Set();
    this.hashes = new HashPool(2);
    this.slots = new SlotPool();
    this.readBuffers = [];
    const handler = (secure) => (req, res) => this.handle(req, res, secure).catch((e) => {
      this.log.record({ channel: 'http', what: req.url.split('?')[0], error: `handler failed: ${e.stack || e}` });
      if (!res.headersSent) this.json(res, { success: false, code: C.FAILED, msg: MESSAGES[C.FAILED] });
      else res.destroy();
    });
    this.http = http.createServer(handler(false));
    this.https = https.createServer({ key, cert, minVersion: 'TLSv1.2' }, handler(true));
    for (const s of [this.http, this.https]) {
      s.on('connection', (sock) => {
        this.sockets.add(sock);
        sock.on('close', () => this.sockets.delete(sock));
      });
      s.keepAliveTimeout = 30000;
      s.requestTimeout = 0; // long uploads; stalls are the client's to detect
    }
  }

  async listen(httpPort, httpsPort) {
    const one = (server, port) => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, this.address, () => {
        server.off('error', reject);
        resolve(server.address().port);
      });
    });
    this.ports = { http: await one(this.http, httpPort), https: await one(this.https, httpsPort) };
    return this.ports;
  }

  // Closes every connection of the file server (as a server does that finds its clients gone).
  dropConnections() {
    const n = this.sockets.size;
    for (const s of this.sockets) s.destroy();
    return n;
  }

  close() {
    for (const s of this.sockets) s.destroy();
    for (const u of this.uploads.values()) if (u.partFile) fs.rmSync(u.partFile, { force: true });
    return Promise.all([...[this.http, this.https].map((s) => new Promise((r) => s.close(() => r()))), this.hashes.close()]);
  }

  // ---- plumbing ----

  json(res, obj, status = 200) {
    const body = typeof obj === 'string' ? obj : JSON.stringify(obj);
    res.writeHead(status, { 'Content-Type': 'application/json;charset=UTF-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }

  refusal(res, code, msg) {
    this.json(res, { success: false, code, msg: msg || MESSAGES[code] || 'refused' });
  }

  base(req, secure) {
    const host = typeof req.headers.host === 'string' && /^[A-Za-z0-9.\-:[\]]{1,300}$/.test(req.headers.host)
      ? req.headers.host : `${this.address}:${secure ? this.ports.https : this.ports.http}`;
    return `${secure ? 'https' : 'http'}://${host}`;
  }

  userOf(req) {
    const sid = cookieSid(req);
    if (!sid) return null;
    const a = this.accounts.find((x) => sameSecret(x.sid, sid));
    return a ? a.userId : null;
  }

  expire() {
    const now = Date.now();
    if (now - (this.lastSweep || 0) < SWEEP_MS) return;
    this.lastSweep = now;
    for (const [k, v] of this.downloads) if (now - v.at > TOKEN_TTL_MS) this.downloads.delete(k);
    for (const [k, v] of this.batchTokens) if (now - v.at > TOKEN_TTL_MS) this.batchTokens.delete(k);
    for (const [k, v] of this.uploads) {
      if (!v.busy && now - v.at > (v.mode === 'block' ? BLOCK_TTL_MS : TOKEN_TTL_MS)) {
        if (v.partFile) fs.rmSync(v.partFile, { force: true });
        if (v.hash) v.hash.drop();
        this.uploads.delete(k);
      }
    }
  }

  // Applies an endpoint fault before the request is handled; true when it took the request.
  async applyFault(name, req, res) {
    const f = this.faults.take(name);
    if (!f) return { fault: null };
    if (f.delayMs) await new Promise((r) => setTimeout(r, f.delayMs));
    const entry = { channel: 'http', what: name, fault: Object.keys(f).filter((k) => k !== 'times' && k !== 'after').join(',') };
    if (f.reset) {
      this.log.record(entry);
      const s = req.socket;
      if (typeof s.resetAndDestroy === 'function' && !s.encrypted) s.resetAndDestroy();
      else s.destroy();
      return { taken: true };
    }
    if (f.noAnswer) {
      this.log.record(entry);
      req.resume();
      return { taken: true };
    }
    if (f.status !== undefined) {
      this.log.record({ ...entry, result: { status: f.status } });
      req.resume();
      const page = `<html><body><h1>${f.status}</h1></body></html>`;
      res.writeHead(f.status, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(page) });
      res.end(page);
      return { taken: true };
    }
    if (f.code !== undefined) {
      this.log.record({ ...entry, result: { code: f.code } });
      req.resume();
      // Content has no JSON answer: the code is its HTTP status (500 unless it is one).
      if (name === 'content') this.json(res, { success: false, code: f.code }, f.code >= 400 && f.code < 600 ? f.code : 500);
      else this.refusal(res, f.code);
      return { taken: true };
    }
    return { fault: f };
  }

  async handle(req, res, secure) {
    this.expire();
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    const q = url.searchParams;
    const routes = {
      '/zodozuzu/getOriginFileUrl.do': () => this.originUrl(req, q, secure),
      '/file/filePreUpload.do': () => this.preUpload(req, q, secure, 'simple'),
      '/file/preBlockUpload.do': () => this.preUpload(req, q, secure, 'block'),
      '/file/isFileCanSecUpload.do': () => this.preUpload(req, q, secure, 'sec'),
      '/file/batchUploadCheck.do': () => this.batchCheck(req, q),
    };
    if (p.startsWith('/zodozuzu/content/')) {
      const { taken, fault } = await this.applyFault('content', req, res);
      if (taken) return undefined;
      return this.content(req, res, p.slice('/zodozuzu/content/'.length), fault);
    }
    if (p === '/file/upload.do') {
      const { taken, fault } = await this.applyFault('upload', req, res);
      if (taken) return undefined;
      return this.upload(req, res, q, fault);
    }
    const fn = routes[p];
    if (!fn) {
      req.resume();
      this.log.record({ channel: 'http', what: p, error: 'no such endpoint' });
      return this.json(res, { success: false, code: C.FAILED, msg: 'no such endpoint' }, 404);
    }
    const { taken, fault } = await this.applyFault(p, req, res);
    if (taken) return undefined;
    req.resume();
    const query = Object.fromEntries(q.entries());
    let answer;
    try {
      if (req.method !== 'GET') refuse(C.FAILED, 'GET only');
      answer = { success: true, ...fn() };
      this.log.record({ channel: 'http', what: p, user: this.userOf(req), body: query, result: answer });
    } catch (e) {
      if (!(e instanceof Refusal || e instanceof TreeError)) throw e;
      answer = { success: false, code: e.code, msg: MESSAGES[e.code] || e.message };
      const malformed = e.code === C.FAILED || e.code === C.NOT_LOGGED_IN;
      this.log.record({ channel: 'http', what: p, user: this.userOf(req), body: query, result: answer, ...(malformed ? { error: e.message } : {}) });
    }
    if (fault && fault.malformed) return this.json(res, '{"success": true, "url": ');
    if (fault && fault.body !== undefined) return this.json(res, fault.body);
    if (fault && fault.url !== undefined && answer.success) answer.url = fault.url;
    return this.json(res, answer);
  }

  needUser(req) {
    const u = this.userOf(req);
    if (!u) refuse(C.NOT_LOGGED_IN, 'no valid session cookie');
    return u;
  }

  // A present item in the user's reach, else 101.
  liveItem(user, id) {
    if (!isDecimalId(id)) refuse(C.FAILED, 'an id must be decimal');
    const it = this.tree.get(String(BigInt(id)));
    if (!it || !this.tree.alive(it) || !this.tree.reaches(user, it)) refuse(C.NOT_FOUND, `no item ${id}`);
    return it;
  }

  // ---- downloads ----

  originUrl(req, q, secure) {
    const user = this.needUser(req);
    const version = q.get('version');
    if (!/^[0-9]{1,9}$/.test(version || '')) refuse(C.FAILED, 'version must be a number');
    const it = this.liveItem(user, q.get('fileId'));
    if (it.type !== FILE) refuse(C.NOT_FOUND, 'not a file');
    const v = this.tree.version(it, Number(version));
    if (!v) refuse(C.NOT_FOUND, 'no such version');
    if (!this.tree.can(user, it, C.ACT_DOWNLOAD)) refuse(C.NO_DOWNLOAD);
    const limit = this.tree.user(user).dailyDownloadLimit;
    if (limit !== null && this.tree.downloadedToday(user) >= limit) refuse(C.DAILY_LIMIT);
    const t = token();
    this.downloads.set(t, { userId: user, md5: v.md5, size: v.size, itemId: it.id, version: v.version, at: Date.now() });
    // The content's digest and size let a client check what it received.
    return { url: `${this.base(req, secure)}/zodozuzu/content/${t}`, md5: v.md5, size: v.size };
  }

  content(req, res, t, fault) {
    const d = this.downloads.get(t);
    if (!d || (req.method !== 'GET' && req.method !== 'HEAD')) {
      req.resume();
      this.log.record({ channel: 'http', what: 'content', error: d ? 'method' : 'unknown content token' });
      return this.json(res, { success: false, code: C.NOT_FOUND, msg: MESSAGES[C.NOT_FOUND] }, 404);
    }
    d.at = Date.now();
    if (fault && fault.redirect !== undefined) {
      req.resume();
      this.log.record({ channel: 'http', what: 'content', user: d.userId, result: { status: 302 } });
      res.writeHead(302, { Location: fault.redirect, 'Content-Length': 0 });
      return res.end();
    }
    const file = this.tree.blobs.path(d.md5, d.size);
    if (!fs.existsSync(file)) return this.json(res, { success: false, code: C.NOT_FOUND, msg: MESSAGES[C.NOT_FOUND] }, 404);
    let start = 0;
    let end = d.size - 1;
    let status = 200;
    const range = /^bytes=(\d+)-(\d*)$/.exec(String(req.headers.range || '').trim());
    if (range) {
      start = Number(range[1]);
      if (range[2] !== '') end = Math.min(end, Number(range[2]));
      if (start >= d.size || start > end) {
        this.log.record({ channel: 'http', what: 'content', user: d.userId, result: { status: 416, start, size: d.size } });
        res.writeHead(416, { 'Content-Range': `bytes */${d.size}`, 'Content-Length': 0 });
        return res.end();
      }
      status = 206;
    }
    const length = end - start + 1;
    const extra = fault && Number.isInteger(fault.extraBytes) ? fault.extraBytes : 0;
    const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': length + extra, 'Accept-Ranges': 'bytes' };
    if (status === 206) headers['Content-Range'] = `bytes ${start}-${end}/${d.size}`;
    res.writeHead(status, headers);
    this.log.record({ channel: 'http', what: 'content', user: d.userId, result: { status, start, length } });
    if (req.method === 'HEAD' || length === 0) return res.end();
    const stallAt = fault && Number.isInteger(fault.stallAfterBytes) ? fault.stallAfterBytes : null;
    const cutAt = fault && Number.isInteger(fault.truncateAfterBytes) ? fault.truncateAfterBytes : null;
    const limitAt = stallAt !== null ? stallAt : cutAt;
    const last = limitAt === null ? end : Math.min(end, start + limitAt - 1);
    let fd;
    try {
      fd = fs.openSync(file, 'r');
    } catch {
      res.destroy();
      return undefined;
    }
    // Reads in the loop thread: blob files are mostly in the page cache, and a read there
    // costs less than a round trip through the thread pool per chunk.
    let pos = start;
    let sent = 0;
    let closed = false;
    const finish = () => {
      if (closed) return;
      closed = true;
      fs.closeSync(fd);
      this.tree.countDownload(d.userId, sent);
    };
    res.on('close', finish);
    const pump = () => {
      try {
        while (pos <= last && !res.destroyed) {
          // Buffers come back once the socket has taken them; one that is used again is
          // already mapped, which makes the read into it cheaper than into a fresh one.
          const buf = this.readBuffers.pop() || Buffer.allocUnsafeSlow(STREAM_CHUNK);
          const n = fs.readSync(fd, buf, 0, Math.min(STREAM_CHUNK, last - pos + 1), pos);
          if (n <= 0) throw new Error('content file ended early');
          pos += n;
          sent += n;
          const back = () => {
            if (this.readBuffers.length < READ_BUFFERS_KEPT) this.readBuffers.push(buf);
          };
          if (!res.write(buf.subarray(0, n), back)) {
            res.once('drain', pump);
            return;
          }
        }
      } catch (e) {
        this.log.record({ channel: 'http', what: 'content', user: d.userId, error: e.message });
        res.destroy();
        return;
      }
      // After a stall point nothing more is sent; the connection stays open until the
      // client gives up.
      if (cutAt !== null && last < end) {
        res.socket.end();  // the body ends early: the connection closes
        return;
      }
      if (stallAt !== null) return;
      if (extra > 0) res.write(Buffer.alloc(extra, 0x78));
      res.end();
    };
    pump();
    return undefined;
  }

  // ---- uploads ----

  // Checks of a new file or a new version of `target`, from the current tree.
  checkUpload(user, folder, target, size) {
    const tree = this.tree;
    if (target) {
      if (!tree.can(user, target, C.ACT_NEW_VERSION)) refuse(C.NO_UPLOAD, '：您没有权限上传该文件的新版本');
      if (tree.lockedByOther(target, user)) refuse(C.LOCKED);
    } else if (!tree.can(user, folder, C.ACT_UPLOAD)) refuse(C.NO_UPLOAD, '：您没有权限上传文件');
    const owner = (target || folder).ownerId;
    const u = tree.user(owner);
    if (tree.usedBytes(owner) + size > u.quota) refuse(owner === user ? C.NO_SPACE : C.OWNER_NO_SPACE);
  }

  // The item a content goes to: fileId's item, or a present file of that name in the folder
  // (the upload becomes its new version), or none (a new file).
  targetOf(user, folder, fileId, name) {
    if (fileId !== null) {
      const it = this.liveItem(user, fileId);
      if (it.type !== FILE) refuse(C.NOT_FOUND, 'not a file');
      return it;
    }
    const same = this.tree.childNamed(folder, name);
    if (same && same.type !== FILE) refuse(C.REFUSED, 'a folder of that name is there');
    return same;
  }

  preUpload(req, q, secure, kind) {
    const user = this.needUser(req);
    const md5 = String(q.get('fileHash') || '').toLowerCase();
    const name = q.get('fileName');
    const sizeText = q.get('fileSize') || '';
    if (!/^[0-9a-f]{32}$/.test(md5)) refuse(C.FAILED, 'fileHash must be an MD5 in hex');
    if (!validName(name)) refuse(C.FAILED, 'fileName is not a usable name');
    if (!/^[0-9]{1,16}$/.test(sizeText) || !Number.isSafeInteger(Number(sizeText))) refuse(C.FAILED, 'fileSize must be a decimal');
    const size = Number(sizeText);
    let folder;
    let fileId = null;
    let batchFolderId = null;
    if (kind === 'sec') {
      const b = this.batchTokens.get(q.get('uploadToken') || '');
      if (!b || b.userId !== user) refuse(C.FAILED, 'unknown upload token');
      folder = this.liveItem(user, b.folderId);
      batchFolderId = folder.id;
    } else {
      folder = this.liveItem(user, q.get('folderId'));
      if (q.has('fileId')) fileId = q.get('fileId');
    }
    if (folder.type !== FOLDER) refuse(C.NOT_FOUND, 'folderId is not a folder');
    const target = this.targetOf(user, folder, fileId, name);
    this.checkUpload(user, folder, target, size);
    if (size > 0 && md5 === EMPTY_MD5) refuse(C.INCOMPLETE, 'the digest of no data for a file with data');

    const held = kind === 'sec' && this.tree.blobs.has(md5, size);
    const session = {
      id: token(), userId: user, folderId: folder.id, batchFolderId, fileId: target ? target.id : null, name, md5, size,
      mode: kind === 'block' ? 'block' : held ? 'instant' : 'simple', at: Date.now(), busy: false,
    };
    if (kind === 'block') {
      // One block session per file and content: asking again resumes it.
      const key = `${user}|${folder.id}|${session.fileId}|${name}|${md5}|${size}`;
      const open = [...this.uploads.values()].find((u) => u.key === key);
      if (open) {
        open.at = Date.now();
        return { url: `${this.base(req, secure)}/file/upload.do?s=${open.id}`, code: 0, start: open.received, uploadToken: open.blockToken };
      }
      Object.assign(session, { key, blockToken: token(), received: 0, hash: this.hashes.open(), partFile: this.tree.blobs.tempPath('block') });
      fs.writeFileSync(session.partFile, '');
    }
    this.uploads.set(session.id, session);
    const url = `${this.base(req, secure)}/file/upload.do?s=${session.id}`;
    if (kind === 'block') return { url, code: 0, start: 0, uploadToken: session.blockToken };
    return { url, code: held ? C.HELD : 0 };
  }

  batchCheck(req, q) {
    const user = this.needUser(req);
    const folder = this.liveItem(user, q.get('folderId'));
    if (folder.type !== FOLDER) refuse(C.NOT_FOUND, 'not a folder');
    if (!this.tree.can(user, folder, C.ACT_UPLOAD)) refuse(C.NO_UPLOAD, '：您没有权限上传文件');
    const t = token();
    this.batchTokens.set(t, { userId: user, folderId: folder.id, at: Date.now() });
    return { uploadToken: t };
  }

  upload(req, res, q, fault) {
    const s = this.uploads.get(q.get('s') || '');
    const fields = {};
    let part = null; // {tmp, hash, bytes, done: Promise, tooLong, filename}
    // The form as it arrived (secrets are masked by the log), for tests of the client's form.
    const formSeen = () => ({ ...fields, ...(part ? { file: { filename: part.filename, bytes: part.bytes } } : {}) });
    const answer = (obj, error) => {
      this.log.record({ channel: 'http', what: '/file/upload.do', user: s ? s.userId : null, body: formSeen(), result: obj, ...(error ? { error } : {}) });
      if (fault && fault.malformed) return this.json(res, '{"success": true, "fileId": ');
      if (fault && fault.body !== undefined) return this.json(res, fault.body);
      return this.json(res, obj);
    };
    const refuseNow = (code, why) => {
      req.resume();
      return answer({ success: false, code, msg: MESSAGES[code] }, why);
    };
    if (req.method !== 'POST') return refuseNow(C.FAILED, 'POST only');
    if (!s) return refuseNow(C.FAILED, 'unknown upload session');
    if (s.busy) return refuseNow(C.REFUSED, 'a content post of this upload is running');
    if (this.userOf(req) !== s.userId) return refuseNow(C.NOT_LOGGED_IN, 'no valid session cookie');
    let bb;
    try {
      bb = busboy({ headers: req.headers, defParamCharset: 'utf8', highWaterMark: STREAM_CHUNK, fileHwm: STREAM_CHUNK, limits: { files: 1, fields: 20, fieldSize: 4096 } });
    } catch (e) {
      return refuseNow(C.FAILED, `not a multipart form: ${e.message}`);
    }
    s.busy = true;
    s.at = Date.now();

    const offset = s.mode === 'block' ? s.received : 0;
    const room = s.size - offset;
    bb.on('field', (name, value) => { fields[name] = value; });
    bb.on('file', (name, stream, info) => {
      if (name !== 'file' || part) {
        stream.resume();
        return;
      }
      const hash = s.mode === 'block' ? s.hash.fork() : this.hashes.open();
      const tmp = s.mode === 'block' ? s.partFile : this.tree.blobs.tempPath();
      const p = { tmp, hash, bytes: 0, tooLong: false, error: null, filename: info && info.filename };
      part = p;
      let sink = null;
      try {
        sink = new PartSink(tmp, s.mode === 'block' ? 'r+' : 'w', offset, hash, this.slots);
      } catch (e) {
        p.error = e;
      }
      let settle;
      p.done = new Promise((resolve) => { settle = resolve; });
      let over = false;
      // Ends the part once: what is gathered is written, the file closed.
      p.end = (e) => {
        if (over) return;
        over = true;
        if (e && !p.error) p.error = e;
        if (!sink) {
          settle();
          return;
        }
        sink.close(!p.error).catch((e2) => {
          if (!p.error) p.error = e2;
        }).finally(settle);
      };
      stream.on('data', (chunk) => {
        p.bytes += chunk.length;
        if (p.bytes > room) {
          p.tooLong = true;
          return;
        }
        if (p.error || sink.error) return;
        // Writing and hashing pace the body when they fall behind.
        if (!sink.write(chunk)) {
          stream.pause();
          sink.once('drain', () => stream.resume());
        }
      });
      stream.on('end', () => p.end());
      stream.on('error', (e) => p.end(e));
    });

    let source = req;
    if (fault && Number.isInteger(fault.stallAfterBytes)) {
      // Takes the first bytes of the body, then reads nothing more.
      let seen = 0;
      const limit = fault.stallAfterBytes;
      source = req.pipe(new Transform({
        transform(chunk, enc, cb) {
          if (seen >= limit) return undefined; // never calls back: the request stalls
          const n = Math.min(chunk.length, limit - seen);
          seen += n;
          if (n < chunk.length) return cb(null, chunk.subarray(0, n)); // and then stalls
          return cb(null, chunk);
        },
      }));
    }

    const finish = async (err) => {
      if (part) await part.done;
      s.busy = false;
      s.at = Date.now();
      try {
        const result = await this.completeUpload(s, fields, part, offset, err);
        return answer(result, result.success ? undefined : result.error);
      } catch (e) {
        if (!(e instanceof Refusal || e instanceof TreeError)) throw e;
        return answer({ success: false, code: e.code, msg: MESSAGES[e.code] || e.message }, e.code === C.FAILED ? e.message : undefined);
      }
    };
    let finished = false;
    const sock = req.socket;
    // The client went away in the middle of the body (or with a body read in full but held
    // back by a stall): what arrived of it is dropped.
    const gone = () => {
      if (finished) return;
      finished = true;
      const cleanup = () => {
        s.busy = false;
        if (!part) return;
        part.hash.drop();
        try {
          if (s.mode === 'block') fs.truncateSync(s.partFile, s.received);
          else fs.rmSync(part.tmp, { force: true });
        } catch (e) {
          this.log.record({ channel: 'http', what: '/file/upload.do', error: `cleanup failed: ${e.message}` });
        }
      };
      if (part) {
        part.end(new Error('client went away'));
        part.done.then(cleanup);
      } else cleanup();
      this.log.record({ channel: 'http', what: '/file/upload.do', user: s.userId, error: 'client went away during the content' });
    };
    const once = (err) => {
      if (finished) return;
      finished = true;
      sock.off('close', gone);
      finish(err).catch((e) => {
        this.log.record({ channel: 'http', what: '/file/upload.do', error: `handler failed: ${e.stack || e}` });
        if (!res.headersSent) this.refusal(res, C.FAILED);
      });
    };
    bb.on('close', () => once(null));
    bb.on('error', (e) => {
      source.unpipe(bb);
      req.resume();
      once(e);
    });
    req.on('close', () => {
      if (!req.complete) gone();
    });
    sock.once('close', gone);
    source.pipe(bb);
    return undefined;
  }

  // Judges a finished content post; returns the answer object.
  async completeUpload(s, fields, part, offset, err) {
    const dropPart = () => {
      if (!part) return;
      part.hash.drop();
      if (s.mode === 'block') fs.truncateSync(s.partFile, s.received);
      else fs.rmSync(part.tmp, { force: true });
    };
    const no = (code, why) => {
      dropPart();
      return { success: false, code, msg: MESSAGES[code], error: why };
    };
    if (err) return no(C.FAILED, `bad multipart body: ${err.message}`);
    if (part && part.error) return no(C.FAILED, `content not stored: ${part.error.message}`);
    const account = this.accounts.find((a) => a.userId === s.userId);
    if (!sameSecret(fields.sid, account.sid)) return no(C.NOT_LOGGED_IN, 'form field sid does not name the session');
    if (fields.fileHash !== undefined && fields.fileHash.toLowerCase() !== s.md5) return no(C.FAILED, 'fileHash differs from the pre-upload');
    if (part && part.tooLong) return no(C.INCOMPLETE, 'more bytes than the file has');

    const tree = this.tree;
    let folderId = s.folderId;
    if (s.batchFolderId && fields.folderId !== undefined && fields.folderId !== s.batchFolderId) {
      const f = tree.get(fields.folderId);
      if (!f || f.type !== FOLDER || !tree.isBelow(f, s.batchFolderId)) return no(C.NOT_FOUND, 'folderId is no folder of the batch');
      folderId = f.id;
    }
    const folder = tree.get(folderId);
    if (!folder || !tree.alive(folder)) return no(C.NOT_FOUND, 'the folder is gone');
    let target = s.fileId ? tree.get(s.fileId) : tree.childNamed(folder, s.name);
    if (target && (target.type !== FILE || !tree.alive(target))) {
      if (s.fileId) return no(C.NOT_FOUND, 'the file is gone');
      target = null;
    }
    try {
      this.checkUpload(s.userId, folder, target, s.size);
    } catch (e) {
      // The client shows this message after the file name (no right) or alone (quota).
      if (e instanceof Refusal) return { ...no(e.code, e.message), msg: e.message };
      throw e;
    }

    let blob;
    if (s.mode === 'block') {
      if (!part) return no(C.FAILED, 'a block post without content');
      if (!sameSecret(fields.uploadToken, s.blockToken)) return no(C.FAILED, 'uploadToken does not name this block upload');
      const start = fields.start;
      if (start === undefined || String(s.received) !== start) {
        // The block is not where the upload stands: say where it does.
        dropPart();
        return { success: true, start: s.received };
      }
      s.received += part.bytes;
      s.hash.drop();
      s.hash = part.hash;
      if (s.received < s.size) return { success: true, start: s.received };
      const md5 = await s.hash.digest();
      this.uploads.delete(s.id);
      if (md5 !== s.md5) {
        fs.rmSync(s.partFile, { force: true });
        return { success: false, code: C.INCOMPLETE, msg: MESSAGES[C.INCOMPLETE], error: 'content digest differs' };
      }
      blob = tree.blobs.adopt(s.partFile, md5, s.size);
    } else if (part) {
      const md5 = await part.hash.digest();
      if (part.bytes !== s.size || md5 !== s.md5) return no(C.INCOMPLETE, 'content size or digest differs');
      this.uploads.delete(s.id);
      blob = tree.blobs.adopt(part.tmp, md5, s.size);
    } else {
      // No content part: only a content that is held already will do.
      if (!tree.blobs.has(s.md5, s.size)) return no(C.INCOMPLETE, 'no content and none held');
      this.uploads.delete(s.id);
      blob = { md5: s.md5, size: s.size };
    }
    const it = target ? tree.newVersion(target.id, blob, s.userId) : tree.addFile(folder.id, s.name, blob, s.userId);
    return { success: true, fileId: it.id, version: it.currentVersion };
  }
}

module.exports = { FileServer, BlobStore };
