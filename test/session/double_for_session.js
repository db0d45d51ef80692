#!/usr/bin/env node
// Runs the service double for the session's C++ tests with the same line protocol as
// pomelo_test_server.js: commands as JSON lines on standard input, what happens as JSON
// lines on standard output ({"ev":"log", ...} for every entry of the double's request log,
// "connection" and "close" for Pomelo connections, "done" after each command).
//
//   node double_for_session.js --address 127.0.0.N --dir DIR
//        [--cert good|wronghost|untrusted] [--heartbeat SECONDS]
//
// Prints {"ev":"ready","ca":FILE,"accounts":[{userId,name,sid}],"roots":{userId: rootId}}.
// wronghost: the double's certificate names another address; untrusted: the CA printed
// is not the one that signed it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startDouble } = require('../../double');
const { makeTestCa } = require('../../double/testca');

function parseArgs(argv) {
  const args = { cert: 'good', heartbeat: 10 };
  for (let i = 2; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  args.heartbeat = Number(args.heartbeat) || 10;
  if (!args.address || !args.dir) throw new Error('--address and --dir are required');
  return args;
}

const say = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

async function main() {
  const args = parseArgs(process.argv);
  const dataDir = path.join(args.dir, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  let tls;
  let trusted;
  if (args.cert === 'wronghost') {
    tls = makeTestCa({ hosts: ['127.1.2.3'], dir: path.join(args.dir, 'wronghost') });
    trusted = tls.caFile;
  } else if (args.cert === 'untrusted') {
    tls = makeTestCa({ hosts: [args.address], dir: path.join(args.dir, 'rogue') });
    trusted = makeTestCa({ hosts: [args.address], dir: path.join(args.dir, 'trusted') }).caFile;
  }
  const d = await startDouble({ address: args.address, dataDir, heartbeatSec: args.heartbeat, tls, out: null });
  if (!trusted) trusted = d.caFile;

  const record = d.log.record.bind(d.log);
  d.log.record = (entry) => {
    const e = record(entry);
    say({ ...e, ev: 'log' });
    return e;
  };
  d.pomelo.on('connection', (c) => say({ ev: 'connection', conn: c.id, at: Date.now() }));
  d.pomelo.on('close', (c) => say({ ev: 'close', conn: c.id, at: Date.now() }));

  const commands = {
    drop: () => d.pomelo.drop({}),
    kick: (c) => d.pomelo.kick(c.reason || 'kicked by the server', {}),
    push: (c) => d.pomelo.push(c.route || 'onMessage', c.body === undefined ? {} : c.body, {}),
    garbage: (c) => d.pomelo.garbage(c.kind, c, {}),
    fault: (c) => d.faults.set(c.name, c),
    clearFaults: () => d.faults.clear(),
    handshake: (c) => { d.pomelo.handshakeCode = c.code ?? null; },
    heartbeat: (c) => { d.pomelo.heartbeatSec = c.seconds; },
  };
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (!line.trim()) return;
    const c = JSON.parse(line);
    let error;
    try {
      commands[c.cmd](c);
    } catch (e) {
      error = e.message;
    }
    say({ ev: 'done', cmd: c.cmd, seq: c.seq, error });
  });
  const stop = async () => {
    await d.close();
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.on('SIGTERM', stop);

  const roots = {};
  for (const a of d.accounts) roots[a.userId] = d.tree.user(a.userId).rootId;
  say({ ev: 'ready', ca: trusted, accounts: d.accounts.map((a) => ({ userId: a.userId, name: a.name, sid: a.sid })), roots });
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
