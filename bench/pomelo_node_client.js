#!/usr/bin/env node
// The baseline of bench_pomelo: N sequential requests over TLS from a Node client built on
// pomelo-protocol. Prints {"ms": <time of the request loop>} once done.
//   node bench/pomelo_node_client.js --address A --ca CA_FILE --count N
'use strict';

const fs = require('node:fs');
const tls = require('node:tls');
const { Package, Message } = require('pomelo-protocol');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const count = Number(args.count || 10000);

const socket = tls.connect({ host: args.address, port: 3080, ca: fs.readFileSync(args.ca) });
let pending = Buffer.alloc(0);
let id = 0;
let remaining = count;
let started = 0n;

function sendRequest() {
  id += 1;
  const body = Buffer.from(JSON.stringify({ fid: String(id), newName: 'bench' }));
  socket.write(Package.encode(Package.TYPE_DATA,
    Message.encode(id, Message.TYPE_REQUEST, 0, 'bench.route', body)));
}

function onPackage(pkg) {
  if (pkg.type === Package.TYPE_HANDSHAKE) {
    socket.write(Package.encode(Package.TYPE_HANDSHAKE_ACK));
    started = process.hrtime.bigint();
    sendRequest();
  } else if (pkg.type === Package.TYPE_DATA) {
    const msg = Message.decode(pkg.body);
    JSON.parse(msg.body.toString());
    remaining -= 1;
    if (remaining > 0) {
      sendRequest();
    } else {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      process.stdout.write(JSON.stringify({ ms }) + '\n');
      socket.end();
    }
  }
}

socket.on('secureConnect', () => {
  const hello = { sys: { type: 'bench-node', version: '0.1.0' }, user: {} };
  socket.write(Package.encode(Package.TYPE_HANDSHAKE, Buffer.from(JSON.stringify(hello))));
});
socket.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4) {
    const length = (pending[1] << 16) | (pending[2] << 8) | pending[3];
    if (pending.length < 4 + length) break;
    const pkg = Package.decode(pending.subarray(0, 4 + length));
    pending = pending.subarray(4 + length);
    onPackage(pkg);
  }
});
socket.on('error', (err) => {
  process.stderr.write(`${err.message}\n`);
  process.exit(1);
});
