#!/usr/bin/env node
// A small Pomelo server over TLS for the session's own tests: it speaks the wire format
// through pomelo-protocol, reports what it receives as JSON lines on standard output and
// takes commands as JSON lines on standard input (answers, delays, drops, kicks, pushes,
// raw bytes). The service double serves the whole product; this one only exists to put
// the client under exact, scripted faults.
//
//   node pomelo_test_server.js --address 127.0.0.N [--port 3080] --dir DIR
//        [--cert good|wronghost|untrusted] [--heartbeat SECONDS] [--quiet 1]
//
// --quiet leaves out the lines for requests, notifies and heartbeats (for benchmarks).
// On start it makes a test CA and a server certificate with `openssl` in DIR, then prints
// {"ev":"ready","ca":"DIR/ca.pem"}.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const readline = require('node:readline');
const { execFileSync } = require('node:child_process');
const { Package, Message } = require('pomelo-protocol');

function parseArgs(argv) {
  const args = { port: 3080, cert: 'good', heartbeat: 0 };
  for (let i = 2; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  args.port = Number(args.port);
  args.heartbeat = Number(args.heartbeat);
  args.quiet = args.quiet === '1';
  if (!args.address || !args.dir) throw new Error('--address and --dir are required');
  return args;
}

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a leaf for `address`, or for another name, or from a CA that no one trusts.
function makeCertificates(dir, address, mode) {
  fs.mkdirSync(dir, { recursive: true });
  const file = (name) => path.join(dir, name);
  const makeCa = (name) => {
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', file(`${name}.key`), '-out', file(`${name}.pem`), '-days', '2',
      '-subj', `/CN=${name} test CA`);
  };
  makeCa('ca');
  let signer = 'ca';
  if (mode === 'untrusted') {
    makeCa('rogue');
    signer = 'rogue';
  }
  const san = mode === 'wronghost' ? 'IP:127.1.2.3,DNS:other.invalid' : `IP:${address}`;
  fs.writeFileSync(file('ext.cnf'), `subjectAltName=${san}\n`);
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', file('server.key'), '-out', file('server.csr'), '-subj', '/CN=pomelo test');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file(`${signer}.pem`),
    '-CAkey', file(`${signer}.key`), '-CAcreateserial', '-out', file('server.pem'),
    '-days', '2', '-extfile', file('ext.cnf'));
  return { key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')),
    ca: file('ca.pem') };
}

// `node --test test/` also runs every script under test/: without arguments, do nothing.
if (process.argv.length <= 2) process.exit(0);

const args = parseArgs(process.argv);
const certs = makeCertificates(args.dir, args.address, args.cert);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const report = args.quiet ? () => {} : say;

const dict = { 'zodOzuzu.fileHandler.rename': 1, onMessage: 2, 'test.compressed': 3 };
const state = {
  answers: new Map(),  // route -> { with, delayMs }
  handshakeCode: 200,
  heartbeat: args.heartbeat,
  answerHeartbeats: true,
  refuse: 0,
  nextConn: 1,
};
const sockets = new Set();

function defaultAnswer(route, body) {
  if (route === 'sconnector.entryHandler.connect') return { resultCode: 0 };
  return { resultCode: 0, route, body };
}

function sendPackage(socket, type, bodyBuffer) {
  if (!socket.destroyed) socket.write(Package.encode(type, bodyBuffer));
}

function respond(socket, id, answer) {
  const bytes = typeof answer === 'string' && answer.startsWith('raw:')
    ? Buffer.from(answer.slice(4)) : Buffer.from(JSON.stringify(answer));
  sendPackage(socket, Package.TYPE_DATA, Message.encode(id, Message.TYPE_RESPONSE, 0, null, bytes));
}

function onMessage(socket, buffer) {
  const msg = Message.decode(buffer);
  const route = msg.compressRoute ? Object.keys(dict).find((r) => dict[r] === msg.route) : msg.route;
  let body = null;
  try { body = JSON.parse(msg.body.toString()); } catch { body = msg.body.toString(); }
  if (msg.type === Message.TYPE_NOTIFY) {
    report({ ev: 'notify', conn: socket.conn, route, body });
    return;
  }
  report({ ev: 'request', conn: socket.conn, id: msg.id, route, compressed: !!msg.compressRoute, body });
  const rule = state.answers.get(route);
  const answer = rule ? rule.with : defaultAnswer(route, body);
  if (answer === null) return;  // never answered
  const delay = rule ? rule.delayMs || 0 : 0;
  if (delay > 0) setTimeout(() => respond(socket, msg.id, answer), delay);
  else respond(socket, msg.id, answer);
}

function onPackage(socket, pkg) {
  switch (pkg.type) {
    case Package.TYPE_HANDSHAKE: {
      const body = JSON.parse(pkg.body.toString());
      say({ ev: 'handshake', conn: socket.conn, body });
      const sys = { heartbeat: state.heartbeat, useDict: true };
      if (!body.sys || body.sys.dictVersion !== 'v1') {
        sys.dict = dict;
        sys.dictVersion = 'v1';
      }
      const reply = state.handshakeCode === 200 ? { code: 200, sys } : { code: state.handshakeCode };
      sendPackage(socket, Package.TYPE_HANDSHAKE, Buffer.from(JSON.stringify(reply)));
      if (state.handshakeCode !== 200) socket.end();
      break;
    }
    case Package.TYPE_HANDSHAKE_ACK:
      socket.acked = true;
      say({ ev: 'ack', conn: socket.conn });
      break;
    case Package.TYPE_HEARTBEAT:
      report({ ev: 'heartbeat', conn: socket.conn });
      if (state.answerHeartbeats) sendPackage(socket, Package.TYPE_HEARTBEAT);
      break;
    case Package.TYPE_DATA:
      if (socket.acked) onMessage(socket, pkg.body);
      break;
    default:
      say({ ev: 'bad-package', conn: socket.conn, type: pkg.type });
  }
}

const server = tls.createServer({ key: certs.key, cert: certs.cert, minVersion: 'TLSv1.2' }, (socket) => {
  socket.conn = state.nextConn++;
  if (state.refuse > 0) {
    state.refuse -= 1;
    say({ ev: 'refused', conn: socket.conn });
    socket.destroy();
    return;
  }
  sockets.add(socket);
  say({ ev: 'connection', conn: socket.conn });
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const length = (pending[1] << 16) | (pending[2] << 8) | pending[3];
      if (pending.length < 4 + length) break;
      const pkg = Package.decode(pending.subarray(0, 4 + length));
      pending = pending.subarray(4 + length);
      onPackage(socket, pkg);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    sockets.delete(socket);
    say({ ev: 'close', conn: socket.conn });
  });
});
server.on('tlsClientError', (err) => say({ ev: 'tls-error', message: err.message }));

const commands = {
  answer(c) {
    if (c.with === undefined) state.answers.delete(c.route);
    else state.answers.set(c.route, { with: c.with, delayMs: c.delayMs || 0 });
  },
  drop() { for (const s of sockets) s.destroy(); },
  kick(c) {
    for (const s of sockets) {
      sendPackage(s, Package.TYPE_KICK, Buffer.from(JSON.stringify({ reason: c.reason || 'kick' })));
      s.end();
    }
  },
  push(c) {
    const route = c.compressed ? dict[c.route] : c.route;
    const body = c.raw !== undefined ? Buffer.from(c.raw) : Buffer.from(JSON.stringify(c.body || {}));
    for (const s of sockets) {
      sendPackage(s, Package.TYPE_DATA, Message.encode(0, Message.TYPE_PUSH, c.compressed ? 1 : 0, route, body));
    }
  },
  raw(c) {
    for (const s of sockets) {
      if (s.destroyed) continue;
      s.write(Buffer.from(c.hex, 'hex'));
      if (c.end) s.end();  // after the bytes, with TLS's close
    }
  },
  respond(c) { for (const s of sockets) respond(s, c.id, c.with); },
  handshake(c) { state.handshakeCode = c.code; },
  heartbeat(c) {
    if (c.seconds !== undefined) state.heartbeat = c.seconds;
    if (c.answer !== undefined) state.answerHeartbeats = c.answer;
  },
  refuse(c) { state.refuse = c.count; },
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  commands[c.cmd](c);
  say({ ev: 'done', cmd: c.cmd, seq: c.seq });
});
process.stdin.on('end', () => process.exit(0));

server.listen(args.port, args.address, () => say({ ev: 'ready', ca: certs.ca }));
