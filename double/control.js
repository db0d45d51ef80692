'use strict';
// The control interface: a small HTTP JSON API on the double's loopback address, for tests
// and demos. Every answer is {"ok": true, ...} or {"ok": false, "error": text} with 400.
// The routes are listed in double/README.md.

const http = require('node:http');

const MAX_BODY = 1 << 20;

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('control body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (!text.trim()) return resolve({});
      try {
        const v = JSON.parse(text);
        if (!v || typeof v !== 'object' || Array.isArray(v)) return reject(new Error('control body must be a JSON object'));
        return resolve(v);
      } catch {
        return reject(new Error('control body is not JSON'));
      }
    });
    req.on('error', reject);
  });
}

function send(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// routes: Map of "METHOD /path" to async (body, query) => result object.
function createControlServer({ address, port, routes, log }) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://control');
    const key = `${req.method} ${url.pathname}`;
    const fn = routes.get(key);
    if (!fn) return send(res, 404, { ok: false, error: `no control route ${key}` });
    try {
      const body = req.method === 'GET' ? {} : await readJson(req);
      const query = Object.fromEntries(url.searchParams.entries());
      const result = await fn(body, query);
      return send(res, 200, { ok: true, ...(result || {}) });
    } catch (e) {
      log.debug(`control ${key} failed: ${e.message}`);
      return send(res, 400, { ok: false, error: e.message });
    }
  });
  return {
    server,
    listen() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, address, () => {
          server.off('error', reject);
          resolve(server.address().port);
        });
      });
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { createControlServer };
