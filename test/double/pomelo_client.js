'use strict';
// A small Pomelo client for the double's tests, written on pomelo-protocol and kept apart
// from the double's own code: it reassembles the stream, does the handshake, sends
// heartbeats (unless told not to), and matches responses to requests by id.

const tls = require('node:tls');
const fs = require('node:fs');
const Protocol = require('pomelo-protocol');

Protocol.strencode = (s) => Buffer.from(String(s), 'utf8');
const { Package, Message } = Protocol;

class TestPomeloClient {
  constructor({ host, port = 3080, caFile, heartbeats = true, dictVersion } = {}) {
    this.host = host;
    this.port = port;
    this.ca = fs.readFileSync(caFile);
    this.heartbeats = heartbeats;
    this.dictVersion = dictVersion;
    this.nextId = 1;
    this.pending = new Map();
    this.pushes = [];
    this.packages = []; // every package received: {type, body}
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.kicked = null;
    this.waiters = [];
  }

  connect() {
    return new Promise((resolve, reject) => {
      this.socket = tls.connect({ host: this.host, port: this.port, ca: this.ca, servername: undefined });
      this.socket.once('secureConnect', () => {
        const hs = { sys: { type: 'test-client', version: '0.1' }, user: {} };
        if (this.dictVersion) hs.sys.dictVersion = this.dictVersion;
        this.socket.write(Buffer.from(Package.encode(Package.TYPE_HANDSHAKE, Buffer.from(JSON.stringify(hs)))));
      });
      this.handshakeDone = { resolve, reject };
      this.socket.on('data', (d) => this.onData(d));
      this.socket.on('error', (e) => {
        if (this.handshakeDone) this.handshakeDone.reject(e);
      });
      this.socket.on('close', () => {
        this.closed = true;
        clearInterval(this.hbTimer);
        for (const [, p] of this.pending) p.reject(new Error('connection closed'));
        this.pending.clear();
        if (this.handshakeDone) this.handshakeDone.reject(new Error('closed during handshake'));
        this.notify();
      });
    });
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    while (this.buf.length >= 4) {
      const len = this.buf.readUIntBE(1, 3);
      if (this.buf.length < 4 + len) break;
      const type = this.buf[0];
      const body = this.buf.subarray(4, 4 + len);
      this.buf = this.buf.subarray(4 + len);
      this.packages.push({ type, body: Buffer.from(body) });
      this.onPackage(type, body);
    }
    this.notify();
  }

  onPackage(type, body) {
    if (type === Package.TYPE_HANDSHAKE) {
      const res = JSON.parse(body.toString());
      this.handshake = res;
      if (res.code !== 200) {
        const h = this.handshakeDone;
        this.handshakeDone = null;
        return h && h.reject(Object.assign(new Error(`handshake refused ${res.code}`), { code: res.code }));
      }
      if (res.sys.dict) {
        this.dict = res.sys.dict;
        this.abbrs = Object.fromEntries(Object.entries(res.sys.dict).map(([k, v]) => [v, k]));
      }
      this.socket.write(Buffer.from(Package.encode(Package.TYPE_HANDSHAKE_ACK)));
      if (this.heartbeats) {
        this.hbTimer = setInterval(() => this.sendHeartbeat(), res.sys.heartbeat * 1000);
        this.hbTimer.unref();
      }
      const h = this.handshakeDone;
      this.handshakeDone = null;
      return h && h.resolve(res);
    }
    if (type === Package.TYPE_KICK) {
      this.kicked = JSON.parse(body.toString());
      return undefined;
    }
    if (type === Package.TYPE_DATA) {
      const m = Message.decode(body);
      const text = Buffer.from(m.body).toString('utf8');
      if (m.type === Message.TYPE_RESPONSE) {
        const p = this.pending.get(m.id);
        if (p) {
          this.pending.delete(m.id);
          p.resolve(text);
        } else {
          this.strayResponses = (this.strayResponses || 0) + 1;
        }
      } else if (m.type === Message.TYPE_PUSH) {
        const route = m.compressRoute ? this.abbrs && this.abbrs[m.route] : m.route;
        this.pushes.push({ route, text, compressed: !!m.compressRoute });
      }
    }
    return undefined;
  }

  sendHeartbeat() {
    if (!this.closed) this.socket.write(Buffer.from(Package.encode(Package.TYPE_HEARTBEAT)));
  }

  // Resolves with the raw response text.
  requestRaw(route, body, { compress = false } = {}) {
    const id = this.nextId++;
    const bytes = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const code = compress && this.dict ? this.dict[route] : undefined;
    const m = code ? Message.encode(id, Message.TYPE_REQUEST, 1, code, bytes)
      : Message.encode(id, Message.TYPE_REQUEST, 0, route, bytes);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(Buffer.from(Package.encode(Package.TYPE_DATA, Buffer.from(m))));
    });
  }

  async request(route, body, opts) {
    return JSON.parse(await this.requestRaw(route, body, opts));
  }

  notify() {
    const w = this.waiters;
    this.waiters = [];
    for (const fn of w) fn();
  }

  // Waits until pred() holds (checked after each arrival and every 20 ms), or fails after ms
  // (generous by default, for a machine under load).
  waitFor(pred, ms = 30000) {
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (fn, v) => {
        if (done) return;
        done = true;
        clearTimeout(t);
        clearInterval(poll);
        fn(v);
      };
      const t = setTimeout(() => finish(reject, new Error('waitFor timed out')), ms);
      const check = () => {
        if (done) return;
        let v;
        try {
          v = pred();
        } catch (e) {
          finish(reject, e);
          return;
        }
        if (v) finish(resolve, v);
        else this.waiters.push(check);
      };
      const poll = setInterval(check, 20);
      check();
    });
  }

  close() {
    clearInterval(this.hbTimer);
    if (this.socket) this.socket.destroy();
  }
}

module.exports = { TestPomeloClient };
