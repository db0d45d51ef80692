'use strict';
// A host process as the desktop client is one: it loads the module, runs the reference script
// side on the account in DATA (its watcher reports the local changes, touch keeps the engine
// alive) and stays until it is killed or its parent goes. Status reports go to the parent
// over the IPC channel; the engine's own output goes wherever this process's stdout does.
//
//   node test/sync/host.js DATA
//
// Under wine (node.exe, its parent a Linux process) there is no IPC channel and no
// better-sqlite3: VOREL_HOST_LINK=ADDRESS:PORT sends the reports over a TCP connection to the
// parent instead, one JSON object a line each way; VOREL_HOST_STORE=ADDRESS:PORT takes the
// account store served there (test/win/remote_store.js).
const net = require('node:net');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const { VorelSync } = require(root);
const { ScriptSide } = require(path.join(root, 'scriptside'));
const { onJsonLines } = require('../helpers/json_lines');

const dataFolder = process.argv[2];
if (!dataFolder) {
  process.stderr.write('usage: node test/sync/host.js DATA\n');
  process.exit(2);
}

const split = (where) => ({ host: where.slice(0, where.lastIndexOf(':')), port: Number(where.slice(where.lastIndexOf(':') + 1)) });

// { send(m), onMessage(fn) }; the host ends when the channel to its parent closes, however it
// ended: without a parent there is nobody to serve.
function parentLink() {
  if (!process.env.VOREL_HOST_LINK) {
    process.on('disconnect', () => process.exit(0));
    return { send: (m) => { if (process.connected) process.send(m); }, onMessage: (fn) => process.on('message', fn) };
  }
  const sock = net.connect(split(process.env.VOREL_HOST_LINK));
  sock.on('error', () => process.exit(0));
  sock.on('close', () => process.exit(0));
  const handlers = [];
  onJsonLines(sock, (m) => {
    for (const fn of handlers) fn(m);
  });
  return { send: (m) => sock.write(`${JSON.stringify(m)}\n`), onMessage: (fn) => handlers.push(fn) };
}

const link = parentLink();
const tell = (m) => link.send(m);
const store = process.env.VOREL_HOST_STORE
  ? new (require(path.join(root, 'test', 'win', 'remote_store.js')).RemoteStore)(process.env.VOREL_HOST_STORE)
  : undefined;
// VOREL_HOST_TOUCH_MS: another pace of touch than the script side's own.
const touch = process.env.VOREL_HOST_TOUCH_MS ? { touchIntervalMs: Number(process.env.VOREL_HOST_TOUCH_MS) } : {};
const side = new ScriptSide({ dataFolder, createModule: () => new VorelSync(), store, ...touch });
side.on('status', (f) => tell({ status: f }));
side.on('alert', (f) => tell({ alert: { action: f.action, text: f.text, taskId: f.taskId } }));
side.on('errorReport', (f) => tell({ errorReport: f }));
side.on('warning', (w) => tell({ warning: String(w) }));
// What the watcher reported, in the engine's output between its own lines: a change that never
// reached the engine shows as missing here.
side.on('reported', (id, op, paths) => process.stdout.write(`watcher ${id}: ${op} ${paths.join(' -> ')}\n`));
link.onMessage((m) => {
  if (m && m.memory) tell({ memory: process.memoryUsage() });
  // What the control port's "live" command gives: each folder's last status and its watcher.
  if (m && m.live) tell({ answer: m.id, value: side.liveView() });
  // A method of the running module, as a script side calls it: { call, args, id }.
  if (m && m.call) {
    try {
      if (!side.module) throw new Error('the module is not running');
      tell({ answer: m.id, value: side.module[m.call](...(m.args || [])) });
    } catch (err) {
      tell({ answer: m.id, error: err.message });
    }
  }
});
side.start().then((port) => tell({ started: port }), (err) => {
  process.stderr.write(`host start failed: ${err.stack}\n`);
  process.exit(1);
});
