'use strict';
// A host process as the desktop client is one: it loads the module, runs the reference script
// side on the account in DATA (its watcher reports the local changes, touch keeps the engine
// alive) and stays until it is killed or its parent goes. Status reports go to the parent
// over the IPC channel; the engine's own output goes wherever this process's stdout does.
//
//   node test/sync/host.js DATA
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const { VorelSync } = require(root);
const { ScriptSide } = require(path.join(root, 'scriptside'));

const dataFolder = process.argv[2];
if (!dataFolder) {
  process.stderr.write('usage: node test/sync/host.js DATA\n');
  process.exit(2);
}

const tell = (m) => { if (process.connected) process.send(m); };
// VOREL_HOST_TOUCH_MS: another pace of touch than the script side's own.
const touch = process.env.VOREL_HOST_TOUCH_MS ? { touchIntervalMs: Number(process.env.VOREL_HOST_TOUCH_MS) } : {};
const side = new ScriptSide({ dataFolder, createModule: () => new VorelSync(), ...touch });
side.on('status', (f) => tell({ status: f }));
side.on('alert', (f) => tell({ alert: { action: f.action, text: f.text, taskId: f.taskId } }));
side.on('errorReport', (f) => tell({ errorReport: f }));
side.on('warning', (w) => tell({ warning: String(w) }));
process.on('message', (m) => {
  if (m && m.memory) tell({ memory: process.memoryUsage() });
});
// Without a parent there is nobody to serve: end with it, however it ended.
process.on('disconnect', () => process.exit(0));
side.start().then((port) => tell({ started: port }), (err) => {
  process.stderr.write(`host start failed: ${err.stack}\n`);
  process.exit(1);
});
