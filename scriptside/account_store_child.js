'use strict';
// The process that owns the account database's better-sqlite3 connection while the module's
// engine runs in its parent (see account_store.js). Usage: node account_store_child.js
// DATA_FOLDER SCHEMA_PATH. It reads one request per line on standard input,
// {"id":N,"method":"getFolder","args":[3]}, and answers each on standard output with
// {"id":N,"value":...} or {"id":N,"error":{"name","message","code"}}. It ends when its
// standard input closes.

const readline = require('readline');
const { AccountDb, METHODS } = require('./account_db');

const [dataFolder, schemaPath] = process.argv.slice(2);
const allowed = new Set(METHODS);

// Ctrl-C reaches the whole process group; the parent may still need the store while it stops.
process.on('SIGINT', () => {});

let db = null;
let openError = null;
try {
  db = new AccountDb(dataFolder, { schemaPath });
} catch (err) {
  openError = err;
}

function handle(req) {
  if (openError) throw openError;
  if (!allowed.has(req.method) || !Array.isArray(req.args)) throw new Error(`no account store operation ${req.method}`);
  return db[req.method](...req.args);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  let reply;
  try {
    reply = { id: req.id, value: handle(req) };
  } catch (err) {
    reply = { id: req.id, error: { name: err.name, message: err.message, code: err.code } };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
}).on('close', () => {
  if (db) db.close();
});
