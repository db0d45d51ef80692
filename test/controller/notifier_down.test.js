'use strict';
// The script side's notification server may be gone (nothing listens on its port) or hung
// (it accepts and never answers). Reports then fail after their time-out, one after another
// on their own workers; the scan, the local events and the module calls go on as usual, and
// the host still ends with its own exit code.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');
const { Account, runEngine, folderInfo } = require('./helpers');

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
// timing the module calls; lingers `linger` ms before it exits with 0.
function body(local, linger) {
  const L = JSON.stringify(local);
  return `
    const L = ${L};
    await sleep(1500);  // the start-up scan
    fs.writeFileSync(path.join(L, 'late.txt'), 'l');
    fs.mkdirSync(path.join(L, 'newdir'));
    const begin = Date.now();
    v.createAnItem(path.join(L, 'late.txt'));
    v.createAnItem(path.join(L, 'newdir'));
    v.addASync(9, true, ${JSON.stringify(folderInfo(300, 'Remote', 0x3))}, path.join(L, 'newdir'), '', 5);
    v.stopSync();
    v.startSync();
    console.log('CALLS-MS:' + (Date.now() - begin));
    await sleep(${linger});
  `;
}

function checkRecorded(acc, r) {
  assert.strictEqual(r.status, 0, r.stderr.slice(-2000));
  const calls = Number(/CALLS-MS:(\d+)/.exec(r.stdout)?.[1]);
  assert.ok(calls < 1000, `the module calls took ${calls} ms`);
  const rows = acc.rows(1);
  for (const p of ['./Docs/a.txt', './Docs/late.txt', './Docs/newdir']) {
    assert.strictEqual(rows[p]?.l_status, LOCAL_NEW, p);
  }
}

test('with nothing listening on the notification port the engine goes on', async (t) => {
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'a.txt': 'a' });
  const r = await runEngine(acc, await deadPort(), body(local, 1500));
  if (r.noController) return t.skip('initialize does not start the controller in this build');
  checkRecorded(acc, r);
  assert.ok(r.ms < 15000, `the host took ${r.ms} ms to end`);
});

test('a notification server that never answers: reports time out one by one, the engine goes on', async (t) => {
  const hung = await hungServer();
  t.after(() => hung.close());
  const acc = new Account();
  const local = acc.addFolder(1, 'Docs', { 'a.txt': 'a' });
  const r = await runEngine(acc, hung.port, body(local, 12000));
  if (r.noController) return t.skip('initialize does not start the controller in this build');
  checkRecorded(acc, r);
  // The host ends on time although reports are still waiting for their answers.
  assert.ok(r.ms < 25000, `the host took ${r.ms} ms to end`);
  const timedOut = hung.connections.filter((c) => c.closed !== null && c.closed - c.opened < 12000);
  assert.ok(timedOut.length > 0, JSON.stringify(hung.connections));
  const first = timedOut[0];
  assert.ok(first.closed - first.opened >= 9000, `a report gave up after ${first.closed - first.opened} ms`);
  // The worker went on to the next report after the one that timed out.
  assert.ok(hung.connections.some((c) => c.opened >= first.closed),
    JSON.stringify(hung.connections.map((c) => [c.opened - first.opened, c.closed && c.closed - first.opened])));
});
