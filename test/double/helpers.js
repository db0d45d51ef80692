'use strict';
// Shared pieces of the double's tests.

const crypto = require('node:crypto');
const http = require('node:http');

// A loopback address of its own for each test run (the Pomelo port is fixed).
function randomAddress() {
  const b = crypto.randomBytes(3);
  return `127.${1 + (b[0] % 254)}.${b[1]}.${2 + (b[2] % 250)}`;
}

// A plain HTTP JSON request to the control interface or the file server.
function httpJson(method, url, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request(url, { method, headers: { ...headers, ...(data ? { 'Content-Length': data.length } : {}) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

module.exports = { randomAddress, httpJson };

const fs = require('node:fs');
const https = require('node:https');
const { PassThrough } = require('node:stream');

// A GET or POST whose answer body is streamed to `onData` (or collected); resolves with
// {status, headers, body (Buffer, when collected)}. opts: {cookie, headers, ca, body (a
// readable), length, signalAfter: bytes after which the request is destroyed}.
function request(url, opts = {}) {
  const mod = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const headers = { ...(opts.headers || {}) };
    if (opts.cookie) headers.Cookie = opts.cookie;
    if (opts.length !== undefined) headers['Content-Length'] = opts.length;
    const req = mod.request(url, { method: opts.method || 'GET', headers, ca: opts.ca }, (res) => {
      const chunks = [];
      let got = 0;
      res.on('data', (c) => {
        got += c.length;
        if (opts.onData) opts.onData(c);
        else chunks.push(c);
        if (opts.destroyAfter !== undefined && got >= opts.destroyAfter) {
          req.destroy();
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), got, destroyed: true });
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), got }));
      res.on('error', reject);
    });
    req.on('error', (e) => (opts.destroyAfter !== undefined ? undefined : reject(e)));
    if (opts.body) opts.body.pipe(req);
    else req.end();
  });
}

// A multipart form body as a stream, with its length. parts: [{name, value}] or
// {name, filename, path, start, length} (a slice of a file, streamed).
function multipart(parts) {
  const boundary = `----vorel${Math.random().toString(16).slice(2)}`;
  const pieces = [];
  for (const p of parts) {
    if (p.path) {
      pieces.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"; filename="${p.filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`));
      pieces.push({ path: p.path, start: p.start || 0, length: p.length });
      pieces.push(Buffer.from('\r\n'));
    } else {
      pieces.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"\r\n\r\n${p.value}\r\n`));
    }
  }
  pieces.push(Buffer.from(`--${boundary}--\r\n`));
  const length = pieces.reduce((n, p) => n + (Buffer.isBuffer(p) ? p.length : p.length), 0);
  const body = new PassThrough();
  (async () => {
    for (const p of pieces) {
      if (Buffer.isBuffer(p)) {
        if (!body.write(p)) await new Promise((r) => body.once('drain', r));
      } else if (p.length > 0) {
        for await (const c of fs.createReadStream(p.path, { start: p.start, end: p.start + p.length - 1 })) {
          if (!body.write(c)) await new Promise((r) => body.once('drain', r));
        }
      }
    }
    body.end();
  })().catch((e) => body.destroy(e));
  return { body, length, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` } };
}

module.exports.request = request;
module.exports.multipart = multipart;
