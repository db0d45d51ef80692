#!/usr/bin/env node
'use strict';
// node double/server.js [--address A] [--data DIR] [--http-port N] [--https-port N]
//                       [--control-port N] [--heartbeat S] [--verbose] [--json]
// Starts the service double and prints where it listens (one JSON line with --json).
// Without --data its data folder is $TMPDIR/vorel-double-ADDRESS, kept between runs.

const os = require('node:os');
const path = require('node:path');
const { startDouble } = require('./index');

function parseArgs(argv) {
  const o = { address: '127.0.0.1', httpPort: 3081, httpsPort: 3443, controlPort: 3099 };
  const num = (v, name) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name}: a port number`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--address') o.address = next();
    else if (a === '--data') o.dataDir = next();
    else if (a === '--http-port') o.httpPort = num(next(), a);
    else if (a === '--https-port') o.httpsPort = num(next(), a);
    else if (a === '--control-port') o.controlPort = num(next(), a);
    else if (a === '--heartbeat') o.heartbeatSec = num(next(), a) || 1;
    else if (a === '--verbose') o.quiet = false;
    else if (a === '--json') o.json = true;
    else if (a === '--help' || a === '-h') o.help = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\nusage: node double/server.js [--address 127.0.0.x] [--data DIR] [--http-port N] [--https-port N] [--control-port N] [--heartbeat S] [--verbose] [--json]\n`);
    process.exit(2);
  }
  if (o.help) {
    process.stdout.write('usage: node double/server.js [--address 127.0.0.x] [--data DIR] [--http-port N] [--https-port N] [--control-port N] [--heartbeat S] [--verbose] [--json]\n');
    return;
  }
  // One data folder per address unless told: a restart finds its tree again.
  const dataDir = o.dataDir || path.join(os.tmpdir(), `vorel-double-${o.address.replace(/:/g, '_')}`);
  const d = await startDouble({ ...o, dataDir, keepData: true, out: o.json ? null : process.stdout });
  const where = {
    address: d.address,
    pomeloPort: d.pomeloPort,
    httpPort: d.httpPort,
    httpsPort: d.httpsPort,
    controlPort: d.controlPort,
    dataDir: d.dataDir,
    caFile: d.caFile,
    accounts: d.accounts.map((a) => ({ userId: a.userId, name: a.name, sid: a.sid })),
    client: d.clientConfig(),
  };
  if (o.json) {
    process.stdout.write(`${JSON.stringify(where)}\n`);
  } else {
    const host = d.address;
    process.stdout.write([
      `service double on ${host}`,
      `  pomelo (TLS)  ${host}:${d.pomeloPort}`,
      d.httpPort !== undefined ? `  files         http://${host}:${d.httpPort}/  https://${host}:${d.httpsPort}/` : null,
      `  control       http://${host}:${d.controlPort}/control/state`,
      `  CA file       ${d.caFile}   (VOREL_CA_FILE)`,
      `  data          ${d.dataDir}`,
      `  accounts      ${d.accounts.map((a) => `${a.name}=${a.userId}`).join(' ')}  (session ids in ${d.dataDir}/accounts.json)`,
      '',
    ].filter((x) => x !== null).join('\n'));
  }
  // The double keeps serving whatever one request did; the fault is logged.
  process.on('uncaughtException', (e) => process.stderr.write(`[double] internal error: ${e.stack || e}\n`));
  process.on('unhandledRejection', (e) => process.stderr.write(`[double] internal error: ${e && e.stack ? e.stack : e}\n`));
  const stop = async () => {
    await d.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  process.stderr.write(`double: ${e.message}\n`);
  process.exit(1);
});
