'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { NotificationServer, parseNotification } = require('../../scriptside/notification_server');
const { until } = require('../helpers/wait');

// libcurl's escaping: everything but ALPHA / DIGIT / "-" / "." / "_" / "~" as %XX of the UTF-8 bytes.
const curlEscape = (s) => [...Buffer.from(s, 'utf8')].map((b) => {
  const c = String.fromCharCode(b);
  return /[A-Za-z0-9._~-]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
}).join('');

// Notifications reach the script thread from the server's own thread, after their answer,
// and in the order of their requests: a test waits for them with until().

function get(port, target, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the three notifications as the engine sends them', async (t) => {
  const status = '正在同步...... 待下载文件:2个    0.0M / 3.0M  ';
  const alert = 'C:/a b&c+d=e: 对不起，您没有下载该文件的权限。';
  const table = [
    [`/setSyncStatus?task=3&text=${curlEscape(status)}&syncing=true&failed=0`,
      ['status', { task: 3, text: status, syncing: true, failed: 0 }]],
    [`/setSyncStatus?task=-1&text=${curlEscape('已同步')}&syncing=false&failed=12`,
      ['status', { task: -1, text: '已同步', syncing: false, failed: 12 }]],
    [`/setSyncStatus?task=1&text=&syncing=false&failed=0`,
      ['status', { task: 1, text: '', syncing: false, failed: 0 }]],
    [`/alert?text=${curlEscape(alert)}&action=stop&taskId=7`, ['alert', { text: alert, action: 'stop', taskId: 7 }]],
    [`/alert?text=${curlEscape('881--Docs')}&action=syncUpReady&taskId=-1`,
      ['alert', { text: '881--Docs', action: 'syncUpReady', taskId: -1 }]],
    ['/alert?text=x&action=&taskId=2', ['alert', { text: 'x', action: '', taskId: 2 }]],
    ['/alert?text=a+b&action=&taskId=2', ['alert', { text: 'a+b', action: '', taskId: 2 }]],
    ['/handleError?err=CANT_NEWVERSION', ['errorReport', { err: 'CANT_NEWVERSION' }]],
  ];
  for (const [target, want] of table) {
    await t.test(target.slice(0, 60), () => assert.deepEqual(parseNotification(target), want));
  }
});

test('a malformed notification is answered 400 and the server goes on', async () => {
  const server = new NotificationServer();
  const port = await server.listen(0);
  const seen = [];
  const malformed = [];
  for (const kind of ['status', 'alert', 'errorReport']) server.on(kind, (f) => seen.push([kind, f]));
  server.on('malformed', (m) => malformed.push(m));
  try {
    const bad = [
      '/setSyncStatus?task=1&text=x&syncing=yes&failed=0', // syncing neither true nor false
      '/setSyncStatus?task=1&text=x&syncing=true', // failed missing
      '/setSyncStatus?task=1x&text=x&syncing=true&failed=0',
      '/setSyncStatus?task=99999999999&text=x&syncing=true&failed=0', // beyond 32 bits
      '/setSyncStatus?task=1&task=2&text=x&syncing=true&failed=0',
      '/setSyncStatus?task=1&text=%E4%B&syncing=true&failed=0', // escape cut off
      '/setSyncStatus?task=1&text=%FF%FE&syncing=true&failed=0', // not UTF-8
      '/alert?text=' + curlEscape('x'.repeat(1000)).slice(0, 1000), // a query cut at the sender's buffer
      '/alert?text=x&taskId=1',
      '/alert?text=x&action=&taskId=',
      '/handleError?err=cant_upload',
      '/handleError?err=',
      '/handleError',
      '/handleError?=x',
    ];
    for (const target of bad) {
      const r = await get(port, target);
      assert.equal(r.status, 400, target);
    }
    await until(() => malformed.length >= bad.length);
    assert.equal((await get(port, '/nothing?x=1')).status, 404);
    assert.equal((await get(port, '/handleError?err=CANT_UPLOAD', 'POST')).status, 405);

    // Garbage on a raw connection gets a 400 too.
    const raw = await new Promise((resolve, reject) => {
      const s = net.connect(port, '127.0.0.1', () => s.write('NOT HTTP AT ALL\r\n\r\n'));
      let data = '';
      s.on('data', (d) => { data += d; });
      s.on('end', () => resolve(data));
      s.on('error', reject);
    });
    assert.match(raw, /^HTTP\/1\.1 400/);

    const ok = await get(port, '/handleError?err=CANT_DELETE');
    assert.deepEqual(ok, { status: 200, body: 'OK' });
    // The good request came last: every event of the ones before it has come with it.
    await until(() => seen.length > 0);
    assert.deepEqual(seen, [['errorReport', { err: 'CANT_DELETE' }]], 'only the good request came through');
    assert.equal(malformed.length, bad.length + 3); // the unknown path, the POST and the garbage
  } finally {
    await server.close();
  }
});

test('a failing listener neither costs the engine its answer nor stops later notifications', async () => {
  const server = new NotificationServer();
  const port = await server.listen(0);
  server.on('alert', () => { throw new Error('display broke'); });
  const errors = [];
  server.on('listenerError', (e) => errors.push(e.message));
  try {
    assert.equal((await get(port, '/alert?text=x&action=&taskId=1')).status, 200);
    await until(() => errors.length > 0);
    assert.deepEqual(errors, ['display broke']);
    assert.equal((await get(port, '/alert?text=y&action=&taskId=1')).status, 200);
    await until(() => errors.length > 1);
  } finally {
    await server.close();
  }
});

test('notifications are answered while the script thread is blocked in a module call', async () => {
  const { spawn } = require('child_process');
  const server = new NotificationServer();
  const port = await server.listen(0);
  const seen = [];
  server.on('status', (f) => seen.push(f));
  try {
    // Another process stands in for an engine thread that waits for its answer; it writes the
    // status into a file, which the blocked script thread looks for without leaving its call.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-notify-'));
    const result = path.join(dir, 'status');
    const child = spawn(process.execPath, ['-e', `
      require('http').get('http://127.0.0.1:${port}/setSyncStatus?task=1&text=x&syncing=true&failed=0', (res) => {
        res.resume();
        res.on('end', () => {
          const fs = require('fs');
          fs.writeFileSync(${JSON.stringify(result + '.part')}, String(res.statusCode));
          fs.renameSync(${JSON.stringify(result + '.part')}, ${JSON.stringify(result)});
        });
      });`], { stdio: ['ignore', 'ignore', 'inherit'] });
    const closed = new Promise((r) => child.on('close', r));
    // The blocked script thread: it waits in slices and only checks for the file in between.
    const slice = new Int32Array(new SharedArrayBuffer(4));
    const end = Date.now() + 30000;
    while (!fs.existsSync(result) && Date.now() < end) Atomics.wait(slice, 0, 0, 20);
    const answered = fs.existsSync(result);
    await closed;
    try {
      assert.ok(answered, 'no answer while the script thread was blocked');
      assert.equal(fs.readFileSync(result, 'utf8'), '200');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
    await until(() => seen.length === 1);
  } finally {
    await server.close();
  }
});

test('random request targets get 200, 400 or 404 and never stop the server', async () => {
  const server = new NotificationServer();
  const port = await server.listen(0);
  const events = [];
  for (const kind of ['status', 'alert', 'errorReport']) server.on(kind, (f) => events.push([kind, f]));
  let seed = 12345;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pick = (a) => a[rnd(a.length)];
  const paths = ['/setSyncStatus', '/alert', '/handleError', '/', '/alert/', '/ALERT', '//alert'];
  const keys = ['task', 'text', 'syncing', 'failed', 'action', 'taskId', 'err', '', 'x'];
  const values = ['1', '-1', '2147483648', 'true', 'false', '', '%', '%4', '%E4%BD%A0', '%C0%AF', '%00', 'a+b', 'CANT_UPLOAD', 'ü', '=', '&'];
  try {
    for (let i = 0; i < 300; i++) {
      const params = Array.from({ length: rnd(6) }, () => {
        const k = pick(keys);
        return rnd(8) === 0 ? k : `${k}=${pick(values)}`;
      });
      const target = `${pick(paths)}${rnd(5) ? `?${params.join('&')}` : ''}`;
      const { status } = await get(port, encodeURI(target).replace(/%25/g, '%'));
      assert.ok([200, 400, 404].includes(status), `${target} -> ${status}`);
    }
    events.length = 0;
    assert.equal(await get(port, '/handleError?err=CANT_RENAME').then((r) => r.status), 200);
    await until(() => events.length === 1);
    assert.deepEqual(events[0], ['errorReport', { err: 'CANT_RENAME' }]);
  } finally {
    await server.close();
  }
});
