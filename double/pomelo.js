'use strict';
// The Pomelo server of the double, over TLS.
//
// Wire handling follows the Pomelo framework's own server: handshake answered with the
// heartbeat interval and, when the client's dictVersion differs, the route dictionary; data
// before the handshake ack is dropped; the heartbeat timer is armed at the ack and re-armed
// only by the client's heartbeats, each answered with one; a client silent for twice the
// interval is dropped. Requests are handed to `handler(conn, route, body)`, which returns
// the answer object (or a promise of it). Faults and protocol garbage come from the control
// side through the methods at the end of each class.

const crypto = require('node:crypto');
const tls = require('node:tls');
const Protocol = require('pomelo-protocol');

// pomelo-protocol encodes string routes with the deprecated Buffer constructor.
Protocol.strencode = (s) => Buffer.from(String(s), 'utf8');
const { Package, Message } = Protocol;

const HEAD = 4;
const MAX_BODY = 0xffffff;
const FAILURE = 1;

const ROUTES = [
  'sconnector.entryHandler.connect',
  'zodOzuzu.fileHandler.createDir',
  'zodOzuzu.fileHandler.deleteByIds',
  'zodOzuzu.fileHandler.rename',
  'zodOzuzu.fileHandler.move',
  'zodOzuzu.fileHandler.lockFile',
  'zodOzuzu.fileHandler.unLockFile',
  'zodOzuzu.fileHandler.sendUploadsCompletedMessage',
  'zodOzuzu.fileExHandler.getRedisFileModifyTime',
  'zodOzuzu.fileHandler.getAllTouchedItemsByFolder',
  'onMessage',
];

function makeDictionary(routes = ROUTES) {
  const dict = {};
  const abbrs = {};
  routes.forEach((r, i) => {
    dict[r] = i + 1;
    abbrs[i + 1] = r;
  });
  const version = crypto.createHash('md5').update(JSON.stringify(dict)).digest('base64');
  return { dict, abbrs, version };
}

function pkg(type, body) {
  return Buffer.from(Package.encode(type, body ? Buffer.from(body) : null));
}

function jsonBytes(v) {
  return Buffer.from(typeof v === 'string' ? v : JSON.stringify(v), 'utf8');
}

class PomeloConnection {
  constructor(server, socket, id) {
    this.server = server;
    this.socket = socket;
    this.id = id;
    this.state = 'handshake';
    this.userId = null; // set by an accepted connect route
    this.muted = false; // sends nothing any more (a server that went silent)
    this.chunks = [];
    this.buffered = 0;
    this.hbTimer = null;
    this.remote = `${socket.remoteAddress}:${socket.remotePort}`;
    // A client has until twice the heartbeat interval (at least 10 s) to finish the handshake.
    this.hbTimer = setTimeout(() => {
      if (this.state === 'working') return;
      this.server.log.record({ channel: 'pomelo', what: 'handshake', error: 'not finished in time, closed' });
      this.close();
    }, Math.max(10000, server.heartbeatSec * 2000));
    socket.on('data', (d) => this.onData(d));
    socket.on('error', (e) => this.server.log.debug(`pomelo #${this.id} socket error: ${e.message}`));
    socket.on('close', () => this.onClose());
  }

  onData(chunk) {
    if (this.state === 'closed') return;
    this.chunks.push(chunk);
    this.buffered += chunk.length;
    if (this.buffered < HEAD) return;
    let buf = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
    let off = 0;
    while (buf.length - off >= HEAD && this.state !== 'closed') {
      const len = buf.readUIntBE(off + 1, 3);
      if (buf.length - off < HEAD + len) break;
      const type = buf[off];
      const body = buf.subarray(off + HEAD, off + HEAD + len);
      off += HEAD + len;
      try {
        this.onPackage(type, body);
      } catch (e) {
        this.protocolError(`package not handled: ${e.message}`);
      }
    }
    const rest = buf.subarray(off);
    this.chunks = rest.length ? [Buffer.from(rest)] : [];
    this.buffered = rest.length;
  }

  protocolError(what) {
    this.server.log.record({ channel: 'pomelo', what: 'protocol', user: this.userId, error: what });
    this.close();
  }

  onPackage(type, body) {
    switch (type) {
      case Package.TYPE_HANDSHAKE:
        return this.onHandshake(body);
      case Package.TYPE_HANDSHAKE_ACK:
        if (this.state !== 'waitAck') return this.server.log.debug(`pomelo #${this.id} stray handshake ack`);
        this.state = 'working';
        clearTimeout(this.hbTimer);
        this.server.emitEvent('ready', this);
        return this.heartbeat();
      case Package.TYPE_HEARTBEAT:
        if (this.state === 'working') this.heartbeat();
        return undefined;
      case Package.TYPE_DATA:
        if (this.state !== 'working') {
          this.server.log.record({ channel: 'pomelo', what: 'data before handshake ack', error: 'dropped' });
          return undefined;
        }
        return this.onMessage(body);
      case Package.TYPE_KICK:
        return this.protocolError('a client sent a kick package');
      default:
        return this.protocolError(`unknown package type ${type}`);
    }
  }

  onHandshake(body) {
    if (this.state !== 'handshake') return this.protocolError('second handshake');
    let hs = null;
    try {
      hs = JSON.parse(body.toString('utf8'));
    } catch {
      hs = null;
    }
    const forced = this.server.handshakeCode;
    if (!hs || typeof hs !== 'object' || !hs.sys || typeof hs.sys !== 'object' || (forced && forced !== 200)) {
      const code = forced && forced !== 200 ? forced : 500;
      this.server.log.record({ channel: 'pomelo', what: 'handshake', body: hs, error: `answered ${code}` });
      this.rawSend(pkg(Package.TYPE_HANDSHAKE, jsonBytes({ code })));
      return this.close();
    }
    const { dict, abbrs, version } = this.server.dictionary;
    const sys = { heartbeat: this.server.heartbeatSec, useDict: true, dictVersion: version };
    if (hs.sys.dictVersion !== version) {
      sys.dict = dict;
      sys.routeToCode = dict;
      sys.codeToRoute = abbrs;
    }
    this.state = 'waitAck';
    this.server.log.record({ channel: 'pomelo', what: 'handshake', body: hs.sys, result: { code: 200, dictSent: !!sys.dict } });
    this.rawSend(pkg(Package.TYPE_HANDSHAKE, jsonBytes({ code: 200, sys })));
  }

  heartbeat() {
    this.rawSend(pkg(Package.TYPE_HEARTBEAT));
    clearTimeout(this.hbTimer);
    this.hbTimer = setTimeout(() => {
      this.server.log.record({ channel: 'pomelo', what: 'heartbeat', user: this.userId, error: 'client silent, dropped' });
      this.close();
    }, this.server.heartbeatSec * 2000);
  }

  onMessage(body) {
    let msg;
    try {
      msg = Message.decode(body);
    } catch (e) {
      return this.protocolError(`undecodable message: ${e.message}`);
    }
    if (msg.type !== Message.TYPE_REQUEST && msg.type !== Message.TYPE_NOTIFY) {
      this.server.log.record({ channel: 'pomelo', what: `message type ${msg.type}`, error: 'not a request, dropped' });
      return undefined;
    }
    let route = msg.route;
    if (msg.compressRoute) route = this.server.dictionary.abbrs[route];
    const id = msg.type === Message.TYPE_REQUEST ? msg.id : null;
    // Ids run from 1 to 2^31-1; anything else (a varint cut short, an overflow) is not
    // a request that can be answered.
    if (id !== null && !(Number.isInteger(id) && id >= 1 && id <= 0x7fffffff)) {
      return this.protocolError(`request id out of range: ${id}`);
    }
    if (typeof route !== 'string' || !route) {
      this.server.log.record({ channel: 'pomelo', what: `route code ${msg.route}`, error: 'unknown route' });
      if (id !== null) this.respond(id, { resultCode: FAILURE });
      return undefined;
    }
    const text = Buffer.from(msg.body).toString('utf8');
    let parsed;
    try {
      parsed = text.length ? JSON.parse(text) : {};
    } catch {
      parsed = undefined;
    }
    return this.server.dispatch(this, id, route, parsed, text).catch((e) => {
      this.server.log.record({ channel: 'pomelo', what: route, error: `dispatch failed: ${e && e.stack ? e.stack : e}` });
    });
  }

  respond(id, answer) {
    const bytes = Buffer.isBuffer(answer) ? answer : jsonBytes(answer);
    this.rawSend(pkg(Package.TYPE_DATA, Message.encode(id, Message.TYPE_RESPONSE, 0, null, bytes)));
  }

  push(route, body, { compress = this.server.compressPush } = {}) {
    const code = this.server.dictionary.dict[route];
    const bytes = Buffer.isBuffer(body) ? body : jsonBytes(body);
    const m = compress && code ? Message.encode(0, Message.TYPE_PUSH, 1, code, bytes)
      : Message.encode(0, Message.TYPE_PUSH, 0, route, bytes);
    this.rawSend(pkg(Package.TYPE_DATA, m));
  }

  kick(reason = 'kicked by the server') {
    this.rawSend(pkg(Package.TYPE_KICK, jsonBytes({ reason })));
    this.server.log.record({ channel: 'pomelo', what: 'kick', user: this.userId, result: { reason } });
    this.close();
  }

  rawSend(buf) {
    if (this.state === 'closed' || this.muted || this.socket.destroyed) return;
    this.socket.write(buf);
  }

  // Ends the connection after what was written has gone out.
  close() {
    if (this.state === 'closed') return;
    this.state = 'closed';
    clearTimeout(this.hbTimer);
    this.socket.end();
    setTimeout(() => this.socket.destroy(), 1000).unref();
  }

  // Ends the connection at once, with a reset where the transport allows it.
  reset() {
    this.state = 'closed';
    clearTimeout(this.hbTimer);
    try {
      if (typeof this.socket.resetAndDestroy === 'function') this.socket.resetAndDestroy();
      else this.socket.destroy();
    } catch {
      this.socket.destroy();
    }
  }

  onClose() {
    this.state = 'closed';
    clearTimeout(this.hbTimer);
    this.server.connections.delete(this);
    this.server.emitEvent('close', this);
  }

  // Protocol faults for client tests. kind:
  //   wrongLength  a push whose header gives a length 4 bytes short of its body
  //   truncated    a package whose header promises more than is sent; then silence
  //   unknownType  a package of type 7
  //   oversized    a data package of the largest length (or opts.length), sent in full
  //   invalidJson  a push on "onMessage" whose body is not JSON
  //   unknownId    a response to a request id that was never used (opts.id)
  //   silence      sends nothing more, heartbeats included, and keeps the connection
  //   raw          the bytes of opts.hex
  sendGarbage(kind, opts = {}) {
    const write = (b) => { if (!this.socket.destroyed) this.socket.write(b); };
    switch (kind) {
      case 'wrongLength': {
        // The header leaves out the body's last 4 bytes, which then read as a package
        // header of type 15 with no body.
        const m = Buffer.from(Message.encode(0, Message.TYPE_PUSH, 0, 'onMessage', jsonBytes({ garbage: 'wrongLength' })));
        const b = pkg(Package.TYPE_DATA, Buffer.concat([m, Buffer.from([15, 0, 0, 0])]));
        b.writeUIntBE(m.length, 1, 3);
        write(b);
        break;
      }
      case 'truncated': {
        const b = pkg(Package.TYPE_DATA, Buffer.from(Message.encode(0, Message.TYPE_PUSH, 0, 'onMessage', jsonBytes({ a: 1 }))));
        b.writeUIntBE(b.length - HEAD + 100, 1, 3);
        write(b);
        this.muted = true;
        break;
      }
      case 'unknownType':
        write(pkg(7, jsonBytes({ garbage: 'unknownType' })));
        break;
      case 'oversized': {
        const len = Math.min(MAX_BODY, Number.isInteger(opts.length) ? opts.length : MAX_BODY);
        const head = Buffer.from([Package.TYPE_DATA, (len >> 16) & 0xff, (len >> 8) & 0xff, len & 0xff]);
        write(head);
        const block = Buffer.alloc(Math.min(len, 1 << 20), 0x20);
        let left = len;
        while (left > 0) {
          const n = Math.min(left, block.length);
          write(block.subarray(0, n));
          left -= n;
        }
        break;
      }
      case 'invalidJson':
        this.push('onMessage', Buffer.from('{"garbage": invalid', 'utf8'));
        break;
      case 'unknownId':
        this.respond(Number.isInteger(opts.id) ? opts.id : 0x7ffffff0, { resultCode: 0 });
        break;
      case 'silence':
        this.muted = true;
        break;
      case 'raw':
        write(Buffer.from(String(opts.hex || ''), 'hex'));
        break;
      default:
        throw new Error(`unknown garbage kind: ${kind}`);
    }
    this.server.log.record({ channel: 'pomelo', what: 'garbage', user: this.userId, result: { kind } });
  }
}

class PomeloServer {
  // opts: {address, port, key, cert, heartbeatSec, handler, log, faults}
  constructor(opts) {
    this.address = opts.address;
    this.port = opts.port ?? 3080;
    this.heartbeatSec = opts.heartbeatSec ?? 10;
    this.handler = opts.handler;
    this.log = opts.log;
    this.faults = opts.faults;
    this.dictionary = makeDictionary(opts.routes);
    this.compressPush = opts.compressPush ?? true;
    this.handshakeCode = null; // 500 or 501 to refuse every handshake
    this.connections = new Set();
    this.listeners = new Map();
    this.nextConnId = 1;
    this.tls = tls.createServer({ key: opts.key, cert: opts.cert, minVersion: 'TLSv1.2' }, (socket) => {
      socket.setNoDelay(true);
      const c = new PomeloConnection(this, socket, this.nextConnId++);
      this.connections.add(c);
      this.emitEvent('connection', c);
    });
    this.tls.on('tlsClientError', (e) => this.log.debug(`pomelo TLS error: ${e.message}`));
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.tls.once('error', reject);
      this.tls.listen(this.port, this.address, () => {
        this.tls.off('error', reject);
        this.port = this.tls.address().port;
        resolve(this.port);
      });
    });
  }

  on(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event).delete(fn);
  }

  emitEvent(event, conn) {
    for (const fn of this.listeners.get(event) || []) fn(conn);
  }

  async dispatch(conn, id, route, body, text) {
    const fault = this.faults ? this.faults.take(route) : null;
    const entry = { channel: 'pomelo', what: route, user: conn.userId, body: body === undefined ? text.slice(0, 200) : body };
    if (fault && fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault && fault.reset) {
      this.log.record({ ...entry, fault: 'reset' });
      return conn.reset();
    }
    if (fault && fault.noAnswer) return this.log.record({ ...entry, fault: 'noAnswer' });
    if (fault && fault.code !== undefined) {
      this.log.record({ ...entry, fault: 'code', result: { resultCode: fault.code } });
      return id !== null ? conn.respond(id, { resultCode: fault.code }) : undefined;
    }
    let answer;
    if (body === undefined || body === null || typeof body !== 'object' || Array.isArray(body)) {
      this.log.record({ ...entry, error: 'body is not a JSON object' });
      answer = { resultCode: FAILURE };
    } else {
      try {
        answer = await this.handler(conn, route, body);
        this.log.record({ ...entry, result: answer });
      } catch (e) {
        this.log.record({ ...entry, error: `handler failed: ${e && e.stack ? e.stack : e}` });
        answer = { resultCode: FAILURE };
      }
    }
    if (id === null) return undefined;
    if (fault && fault.malformed) return conn.respond(id, Buffer.from('{"resultCode": 0, "malformed', 'utf8'));
    return conn.respond(id, answer);
  }

  // Control side.
  list() {
    return [...this.connections].map((c) => ({ id: c.id, state: c.state, userId: c.userId, remote: c.remote }));
  }

  select(filter = {}) {
    return [...this.connections].filter((c) => c.state !== 'closed'
      && (filter.userId === undefined || String(c.userId) === String(filter.userId))
      && (filter.id === undefined || c.id === filter.id));
  }

  push(route, body, filter) {
    const targets = this.select(filter).filter((c) => c.state === 'working');
    for (const c of targets) c.push(route, body);
    return targets.length;
  }

  kick(reason, filter) {
    const targets = this.select(filter);
    for (const c of targets) c.kick(reason);
    return targets.length;
  }

  drop(filter) {
    const targets = this.select(filter);
    for (const c of targets) c.reset();
    return targets.length;
  }

  garbage(kind, opts, filter) {
    const targets = this.select(filter);
    for (const c of targets) c.sendGarbage(kind, opts);
    return targets.length;
  }

  close() {
    for (const c of this.connections) c.reset();
    return new Promise((resolve) => this.tls.close(() => resolve()));
  }
}

module.exports = { PomeloServer, makeDictionary, ROUTES };
