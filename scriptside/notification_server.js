'use strict';
// The script side's local HTTP server on 127.0.0.1: the engine reports through three kinds of
// GET request,
//   /setSyncStatus?task=<int>&text=<escaped>&syncing=true|false&failed=<int>
//   /alert?text=<escaped>&action=<word>&taskId=<int>
//   /handleError?err=<NAME>
// Each request is parsed strictly; one that does not parse is answered 400 and reported as
// 'malformed', and the server goes on. Parsed requests are emitted as 'status', 'alert' and
// 'errorReport' events.
//
// The server runs on a worker thread of its own. The engine sends some notifications
// synchronously from its threads (the status text of a poll) and waits for the answer, while
// the script thread may be inside a module call that waits for those same threads (stopping a
// sync folder joins its engine): answered from the script thread, such a request would stall
// both for the engine's ten-second time-out.

const http = require('http');
const path = require('path');
const { EventEmitter } = require('events');
const { Worker } = require('worker_threads');

class MalformedQuery extends Error {}

const INT32 = /^-?\d{1,10}$/;

function int32(value, name) {
  if (!INT32.test(value)) throw new MalformedQuery(`${name} is not an integer: ${JSON.stringify(value)}`);
  const n = Number(value);
  if (n < -2147483648 || n > 2147483647) throw new MalformedQuery(`${name} out of range: ${value}`);
  return n;
}

// Splits a query into decoded values. The engine escapes with libcurl, which never writes "+"
// for a blank, so "+" stays a plus sign here (URLSearchParams would turn it into a blank).
function parseQuery(query) {
  const out = new Map();
  if (query === '') return out;
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) throw new MalformedQuery(`bad parameter ${JSON.stringify(part)}`);
    const key = part.slice(0, eq);
    let value;
    try {
      value = decodeURIComponent(part.slice(eq + 1));
    } catch {
      throw new MalformedQuery(`bad escape in ${key}`);
    }
    if (out.has(key)) throw new MalformedQuery(`${key} given twice`);
    out.set(key, value);
  }
  return out;
}

function need(params, key) {
  if (!params.has(key)) throw new MalformedQuery(`${key} missing`);
  return params.get(key);
}

const PARSERS = {
  '/setSyncStatus': (p) => {
    const syncing = need(p, 'syncing');
    if (syncing !== 'true' && syncing !== 'false') throw new MalformedQuery(`syncing is ${JSON.stringify(syncing)}`);
    return ['status', {
      task: int32(need(p, 'task'), 'task'),
      text: need(p, 'text'),
      syncing: syncing === 'true',
      failed: int32(need(p, 'failed'), 'failed'),
    }];
  },
  '/alert': (p) => ['alert', {
    text: need(p, 'text'),
    action: need(p, 'action'),
    taskId: int32(need(p, 'taskId'), 'taskId'),
  }],
  '/handleError': (p) => {
    const err = need(p, 'err');
    if (!/^[A-Z_]+$/.test(err)) throw new MalformedQuery(`err is ${JSON.stringify(err)}`);
    return ['errorReport', { err }];
  },
};

// Parses one request target ("/alert?text=..."). Returns [kind, fields] or throws MalformedQuery;
// returns null for a path that is none of the three.
function parseNotification(target) {
  const q = target.indexOf('?');
  const pathname = q < 0 ? target : target.slice(0, q);
  const parser = PARSERS[pathname];
  if (!parser) return null;
  return parser(parseQuery(q < 0 ? '' : target.slice(q + 1)));
}

// The server itself, on whichever thread runs it.
class NotificationHttpServer extends EventEmitter {
  constructor() {
    super();
    this.server = http.createServer((req, res) => this._handle(req, res));
    // Garbage on the socket: answer 400 the way the HTTP layer does, and keep serving.
    this.server.on('clientError', (err, socket) => {
      this.emit('malformed', { url: null, reason: err.code || err.message });
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      else socket.destroy();
    });
  }

  // Listens on 127.0.0.1 only; port 0 picks a free one. Resolves with the port.
  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.server.off('error', reject);
        resolve(this.port);
      });
    });
  }

  get port() {
    const a = this.server.address();
    return a ? a.port : undefined;
  }

  close() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections?.();
    });
  }

  _answer(res, code, body) {
    res.writeHead(code, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }

  _handle(req, res) {
    let parsed;
    try {
      parsed = parseNotification(req.url);
    } catch (err) {
      // Whatever the request held, the server stays up for the next one.
      const malformed = err instanceof MalformedQuery;
      this.emit('malformed', { url: req.url, reason: malformed ? err.message : `unexpected: ${err.message}` });
      return this._answer(res, malformed ? 400 : 500, malformed ? `bad request: ${err.message}\n` : 'error\n');
    }
    if (parsed === null) {
      this.emit('malformed', { url: req.url, reason: 'unknown path' });
      return this._answer(res, 404, 'not found\n');
    }
    if (req.method !== 'GET') {
      this.emit('malformed', { url: req.url, reason: `method ${req.method}` });
      res.setHeader('Allow', 'GET');
      return this._answer(res, 405, 'GET only\n');
    }
    const [kind, fields] = parsed;
    // A listener's failure must not cost the engine its answer.
    try {
      this.emit(kind, fields);
    } catch (err) {
      this.emit('listenerError', err);
    }
    this._answer(res, 200, 'OK');
  }
}

const FORWARDED = ['status', 'alert', 'errorReport', 'malformed'];

// The server on its worker thread, seen from the script thread: the same events, emitted here
// in the order the requests came.
class NotificationServer extends EventEmitter {
  constructor() {
    super();
    this._port = undefined;
    this._worker = null;
    this._pending = new Map(); // op -> { resolve, reject }
  }

  _start() {
    const w = new Worker(path.join(__dirname, 'notification_worker.js'));
    w.on('message', (m) => this._onMessage(m));
    w.on('error', (err) => {
      for (const p of this._pending.values()) p.reject(err);
      this._pending.clear();
      this.emit('listenerError', err);
    });
    this._worker = w;
  }

  _request(op, msg, answer) {
    return new Promise((resolve, reject) => {
      this._pending.set(answer, { resolve, reject });
      this._worker.postMessage({ op, ...msg });
    });
  }

  _onMessage(m) {
    if (m.op === 'event') {
      // A listener's failure must not stop the events behind it.
      try {
        this.emit(m.kind, m.fields);
      } catch (err) {
        this.emit('listenerError', err);
      }
      return;
    }
    const p = this._pending.get(m.op === 'listenError' ? 'listening' : m.op);
    if (!p) return;
    this._pending.delete(m.op === 'listenError' ? 'listening' : m.op);
    if (m.op === 'listenError') p.reject(Object.assign(new Error(m.message), { code: m.code }));
    else p.resolve(m);
  }

  // Listens on 127.0.0.1 only; port 0 picks a free one. Resolves with the port.
  async listen(port = 0) {
    if (!this._worker) this._start();
    try {
      this._port = (await this._request('listen', { port }, 'listening')).port;
    } catch (err) {
      await this._stop();
      throw err;
    }
    return this._port;
  }

  get port() {
    return this._port;
  }

  async close() {
    if (!this._worker) return;
    await this._request('close', {}, 'closed').catch(() => {});
    await this._stop();
  }

  async _stop() {
    const w = this._worker;
    this._worker = null;
    this._port = undefined;
    if (w) await w.terminate();
  }
}

module.exports = { NotificationServer, NotificationHttpServer, parseNotification, MalformedQuery, FORWARDED };
