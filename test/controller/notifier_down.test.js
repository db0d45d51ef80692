'use strict';
// The script side's notification server may be gone (nothing listens on its port) or hung
// (it accepts and never answers). Reports then fail after their time-out, one after another
// on their own workers; the scan, the local events and the module calls go on as usual, and
// the host still ends with its own exit code.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { Account, runEngine, folderInfo } = require('./helpers');
const { until } = require('../helpers/wait');

const LOCAL_NEW = 3;

// A port on 127.0.0.1 where nothing listens.
async function deadPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Accepts connections and never answers; records when each opened and when the client
// closed it.
async function hungServer() {
  const connections = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    const c = { opened: Date.now(), closed: null };
    connections.push(c);
    sockets.add(socket);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => { c.closed = Date.now(); sockets.delete(socket); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    connections,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

// Scans a folder, then records a file and a folder from events and provokes an error report,
// timing the module calls; then waits for the test's step 'ended' and exits with 0.
function body(local) {
  const L = JSON.stringify(local);
  return `
    const L = ${L};
    await step('scanned');
    fs.writeFileSync(path.join(L, 'late.txt'), 'l');
    fs.mkdirSync(path.join(L, 'newdir'));
    const begin = Date.now();
    v.createAnItem(path.join(L, 'late.txt'));
    v.createAnItem(path.join(L, 'newdir'));
    v.addASync(9, true, ${JSON.stringify(folderInfo(300, 'Remote', 0x3))}, path.join(L, 'newdir'), '', 5);
    v.stopSync();
    v.startSync();
    console.log('CALLS-MS:' + (Date.now() - begin));
    await step('ended');
  `;
}

// The start-up scan has recorded the folder's file: the walk is over (one transaction).
const scanned = (acc) => () => until(() => acc.rows(1)?.['./Docs/a.txt'], { what: 'the start-up scan' });

function checkRecorded(acc, r) {
  assert.strictEqual(r.status, 0, r.stderr.slice(-2000));
  const calls = Number(/CALLS-MS:(\d+)/.exec(r.stdout)?.[1]);
  assert.ok(calls < 1000, `the module calls took ${calls} ms`);
  const rows = acc.rows(1);
  for (const p of ['./Docs/a.txt', './Docs/late.txt', './Docs/newdir']) {
    assert.strictEqual(rows[p]?.l_status, LOCAL_NEW, p);
  }
}

test('with nothing listening on the notification port the engine goes on', async () => {
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'a.txt': 'a' });
  // Nothing here can see a refused report: the host ends right after the calls, with their
  // reports failing or still queued.
  const r = await runEngine(acc, await deadPort(), body(local), { steps: { scanned: scanned(acc), ended: async () => {} } });
  checkRecorded(acc, r);
  assert.ok(r.ms < 15000, `the host took ${r.ms} ms to end`);
});

// Takes more than 10 s: the reports time out after 10 s.
test('a notification server that never answers: reports time out one by one, the engine goes on', async (t) => {
  const hung = await hungServer();
  t.after(() => hung.close());
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'a.txt': 'a' });
  // The host lives until a report has timed out and the worker has gone on to the next one.
  const timedOut = () => hung.connections.filter((c) => c.closed !== null);
  const wentOn = () => timedOut().length > 0 && hung.connections.some((c) => c.opened >= timedOut()[0].closed - 200);
  let ending = 0;
  const r = await runEngine(acc, hung.port, body(local), { steps: {
    scanned: scanned(acc),
    ended: async () => {
      await until(wentOn, { what: 'a report to time out and the next one to start' });
      ending = Date.now();
    },
  } });
  const exitMs = Date.now() - ending;
  checkRecorded(acc, r);
  // The host ends at once although reports are still waiting for their answers.
  assert.ok(exitMs < 10000, `the host took ${exitMs} ms to end`);
  const first = timedOut()[0];
  assert.ok(first.closed - first.opened >= 9000, `a report gave up after ${first.closed - first.opened} ms`);
  // The worker went on to the next report after the one that timed out. The server sees the
  // close a little after the client has made it, and may accept the next connection first.
  assert.ok(hung.connections.some((c) => c.opened >= first.closed - 200),
    JSON.stringify(hung.connections.map((c) => [c.opened - first.opened, c.closed && c.closed - first.opened])));
});
