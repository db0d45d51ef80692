'use strict';
// Lets CLI commands reach a running script side: the foreground process listens on 127.0.0.1
// and writes its port and a random token into a file in the data folder that only the user can
// read; a command carries the token, so other local users cannot drive the sync folders.

const fs = require('fs');
const path = require('path');
const http = require('http');
const crypto = require('crypto');

const RUN_FILE = 'scriptside.run';

class ControlServer {
  // handlers: { name: async (args) => result }
  constructor(dataFolder, handlers) {
    this.file = path.join(dataFolder, RUN_FILE);
    this.handlers = handlers;
    this.token = crypto.randomBytes(24).toString('hex');
    this.server = http.createServer((req, res) => this._handle(req, res));
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    const info = JSON.stringify({ pid: process.pid, port: this.server.address().port, token: this.token });
    // Written whole under a name of its own, then renamed into place: a command looking for the
    // running instance never reads a file that is still empty or half written.
    const written = `${this.file}.${process.pid}`;
    fs.writeFileSync(written, info, { mode: 0o600 });
    fs.chmodSync(written, 0o600);
    fs.renameSync(written, this.file);
  }

  close() {
    try {
      const info = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      if (info.pid === process.pid) fs.unlinkSync(this.file);
    } catch { /* already gone */ }
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  _handle(req, res) {
    const reply = (code, obj) => {
      const body = JSON.stringify(obj);
      res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    if (req.method !== 'POST' || req.url !== '/command') return reply(404, { error: 'not found' });
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => {
      body += d;
      if (body.length > 1 << 20) req.destroy();
    });
    req.on('end', async () => {
      let msg;
      try {
        msg = JSON.parse(body);
      } catch {
        return reply(400, { error: 'not JSON' });
      }
      const given = Buffer.from(String(msg.token || ''));
      const want = Buffer.from(this.token);
      if (given.length !== want.length || !crypto.timingSafeEqual(given, want)) return reply(403, { error: 'bad token' });
      const handler = Object.hasOwn(this.handlers, msg.cmd) ? this.handlers[msg.cmd] : undefined;
      if (!handler) return reply(400, { error: `unknown command ${msg.cmd}` });
      try {
        reply(200, { result: await handler(msg.args || {}) });
      } catch (err) {
        reply(200, { error: err.message });
      }
    });
  }
}

// The running instance of dataFolder, or null.
function findRunning(dataFolder) {
  let info;
  try {
    info = JSON.parse(fs.readFileSync(path.join(dataFolder, RUN_FILE), 'utf8'));
    process.kill(info.pid, 0);
  } catch {
    return null;
  }
  return info;
}

function sendCommand(info, cmd, args) {
  const body = JSON.stringify({ token: info.token, cmd, args });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: info.port, path: '/command', method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => {
        try {
          const r = JSON.parse(data);
          if (r.error) reject(new Error(r.error));
          else resolve(r.result);
        } catch (err) {
          reject(err);
        }
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

module.exports = { ControlServer, findRunning, sendCommand, RUN_FILE };
