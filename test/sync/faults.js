'use strict';
// The fault sweep: every route and endpoint of the service in turn, each with every fault the
// double injects (a delay past the time-out, no answer, a connection reset, each error code the
// service answers on it, malformed JSON, a truncated body), each carried by a scenario of the
// table whose changes go through that route. The fault applies to the first request (or the
// first two) and is then lifted; the folder must settle with the property of the table.

const { scenarios, R } = require('./scenarios');

// Past the engine's 10 s wait for a task answer; past the 30 s request time-out of the session;
// past the 60 s time-out of a transfer.
const TASK_DELAY = 11000;
const SESSION_DELAY = 31000;
const HTTP_DELAY = 61000;

const TASK_ROUTES = [R.createDir, R.delete, R.rename, R.move, R.lock, R.unlock];
const SESSION_ROUTES = [R.mtime, R.fetch, R.completed];

// The service's answer codes per route. Those that state a fact about the server's tree (101
// the item is gone, 314 it has the name, 335 it is in the folder already) are not injected
// here, where the tree says otherwise: the table's result-code scenarios make the tree agree.
// The codes that end a sync folder (12 and 404 of the listing) have scenarios of their own.
const CODES = {
  [R.createDir]: [1, 12, 101, 330],
  [R.delete]: [1, 12, 330],
  [R.rename]: [1, 12, 330],
  [R.move]: [1, 12, 330],
  [R.lock]: [1, 12, 101, 330],
  [R.unlock]: [1, 12, 101],
  [R.mtime]: [1],
  [R.fetch]: [1],
  [R.completed]: [1],
  [R.originUrl]: [1, 2, 4, 101, 141],
  [R.preUpload]: [1, 2, 5, 7, 117, 138, 328],
  [R.secUpload]: [1, 2, 5, 7, 117, 328],
  [R.blockUpload]: [1, 2, 5, 7, 138],
  [R.batchCheck]: [1, 2, 5],
  [R.content]: [404, 500, 503],
  [R.upload]: [1, 2, 5, 7, 117, 138],
};

// The scenario each route is swept with: the lightest one whose changes take the route.
const CARRIER = {
  [R.createDir]: 'a new local folder with files: the folder is created first, its files go into it',
  [R.delete]: 'a local deletion of a file and of a folder removes them on the server',
  [R.rename]: 'a local rename of a file and of a folder keeps the server items',
  [R.move]: 'a local move of a file and of a folder keeps the server items',
  [R.lock]: 'a file open locally is locked on the server, uploaded once closed, then unlocked',
  [R.unlock]: 'a file open locally is locked on the server, uploaded once closed, then unlocked',
  [R.mtime]: 'new server files and folders are brought down',
  [R.fetch]: 'new server files and folders are brought down',
  [R.completed]: 'a new local folder with files: the folder is created first, its files go into it',
  [R.originUrl]: 'a new server version replaces the local content',
  [R.content]: 'a new server version replaces the local content',
  [R.preUpload]: 'a local change of a file goes up as a new version of the same item',
  [R.secUpload]: 'a new local folder with files: the folder is created first, its files go into it',
  [R.batchCheck]: 'a new local folder with files: the folder is created first, its files go into it',
  [R.blockUpload]: 'a 40 MiB file goes up in blocks',
  [R.upload]: 'a new local file is uploaded',
};

function faultsFor(name) {
  const pomelo = TASK_ROUTES.includes(name) || SESSION_ROUTES.includes(name);
  const delay = TASK_ROUTES.includes(name) ? TASK_DELAY : pomelo ? SESSION_DELAY : HTTP_DELAY;
  const out = [
    { kind: 'delay past the time-out', description: { delayMs: delay, times: 1 }, long: delay > TASK_DELAY },
    // Without an answer the request runs into its time-out.
    { kind: 'no answer', description: { noAnswer: true, times: 1 }, long: !TASK_ROUTES.includes(name) },
    { kind: 'connection reset', description: { reset: true, times: 1 } },
  ];
  for (const code of CODES[name] || []) out.push({ kind: `code ${code}`, description: { code, times: 1 } });
  if (name === R.content) {
    out.push({ kind: 'truncated body', description: { truncateAfterBytes: 3, times: 1 } });
  } else if (name === R.upload) {
    out.push({ kind: 'stalled content', description: { stallAfterBytes: 1, times: 1 }, long: true });
  } else {
    out.push({ kind: 'malformed JSON', description: { malformed: true, times: 1 } });
    if (!pomelo) out.push({ kind: 'truncated body', description: { body: '{"success": true, "u', times: 1 } });
  }
  return out;
}

// Engine faults the sweep finds, by the start of the run's name.
const OPEN_FAULTS = [
];

// Every run of the sweep: {name, scenario, fault: {name, description}, long, todo}.
function sweep() {
  const byName = new Map(scenarios.map((s) => [s.name, s]));
  const runs = [];
  for (const [route, carrier] of Object.entries(CARRIER)) {
    const sc = byName.get(carrier);
    if (!sc) throw new Error(`no scenario ${carrier}`);
    for (const f of faultsFor(route)) {
      const open = OPEN_FAULTS.find(([prefix, kinds]) => `${route} `.startsWith(prefix) && kinds(f.kind));
      runs.push({
        name: `${route} ${f.kind}: ${sc.name}`, scenario: sc, fault: { name: route, description: f.description },
        long: Boolean(f.long || sc.heavy), todo: open ? open[2] : undefined,
      });
    }
  }
  return runs;
}

// What the default test run sweeps: one of each kind of fault, on routes of each kind.
const REPRESENTATIVE = [
  `${R.rename} connection reset`,
  `${R.createDir} no answer`,
  `${R.delete} delay past the time-out`,
  `${R.move} code 1`,
  `${R.fetch} malformed JSON`,
  `${R.preUpload} code 1`,
  `${R.content} truncated body`,
  `${R.upload} connection reset`,
  `${R.originUrl} truncated body`,
  `${R.secUpload} code 1`,
  `${R.unlock} connection reset`,
];

module.exports = { sweep, REPRESENTATIVE };
