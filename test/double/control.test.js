'use strict';
// The control interface, and the double's footing under garbage.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');

const { startDouble } = require('../../double');
const { TestPomeloClient } = require('./pomelo_client');
const { randomAddress, httpJson, request } = require('./helpers');
const { sleep } = require('../helpers/wait');

test('control interface and garbage', async (t) => {
  const address = randomAddress();
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const [me, alice] = d.accounts;
  const ctl = (method, p, body) => httpJson(method, `${d.controlUrl}${p}`, body);
  const op = async (name, body) => {
    const r = await ctl('POST', `/control/tree/${name}`, body);
    assert.equal(r.status, 200, `${name}: ${r.text}`);
    return r.json;
  };
  const c = new TestPomeloClient({ host: address, caFile: d.caFile });
  t.after(() => c.close());
  await c.connect();
  await c.request('sconnector.entryHandler.connect', { sid: `${me.sid}-1`, userId: me.userId, version: 14, hostname: address });
  const touched = (body) => c.request('zodOzuzu.fileHandler.getAllTouchedItemsByFolder', { sequence: '0', exIds: [], lastPath: '/0/', ...body });
  const home = d.tree.user(me.userId).rootId;

  await t.test('state names every port, the CA file and the accounts', async () => {
    const s = (await ctl('GET', '/control/state')).json;
    assert.deepEqual([s.pomeloPort, s.httpPort, s.httpsPort, s.caFile], [3080, d.httpPort, d.httpsPort, d.caFile]);
    assert.deepEqual(s.accounts.map((a) => a.userId), d.accounts.map((a) => a.userId));
    assert.equal(s.connections.length, 1);
  });

  await t.test('tree changes by another user: remove, restore, purge, actions, lock, unlock, rename, move', async () => {
    const root = (await op('mkdir', { parentId: home, name: 'ctl', as: me.userId })).item;
    const f = (await op('file', { parentId: root.id, name: 'f.bin', size: 5000, seed: 's' })).item;
    assert.equal(f.versions[0].size, 5000);
    const base = await touched({ folderId: root.id });
    await op('lock', { id: f.id });
    let r = await touched({ folderId: root.id, sequence: base.sequence });
    assert.equal(r.fileArr[0].lockedByUser, alice.userId);
    await op('unlock', { id: f.id });
    await op('actions', { id: f.id, userId: me.userId, actions: 0x1 });
    r = await touched({ folderId: root.id, sequence: r.sequence });
    assert.deepEqual([r.fileArr[0].lockedByUser, r.fileArr[0].actions], ['0', 0x1]);
    await op('actions', { id: f.id, userId: me.userId, actions: null });
    await op('remove', { id: f.id });
    r = await touched({ folderId: root.id, sequence: r.sequence });
    assert.deepEqual([r.fileArr[0].status, r.fileArr[0].actions], [1, 0xfff]);
    await op('restore', { id: f.id });
    await op('purge', { id: f.id });
    r = await touched({ folderId: root.id, sequence: r.sequence });
    assert.equal(r.fileArr[0].status, 2);
    // Rename and move as another user reach the client as changes of the item.
    const sub = (await op('mkdir', { parentId: root.id, name: 'sub' })).item;
    const g = (await op('file', { parentId: root.id, name: 'g.txt', content: 'g' })).item;
    const before = await touched({ folderId: root.id, sequence: r.sequence });
    await op('rename', { id: g.id, name: 'h.txt' });
    await op('move', { id: g.id, parentId: sub.id });
    const moved = await touched({ folderId: root.id, sequence: before.sequence });
    assert.deepEqual(moved.fileArr.map((x) => [x.fileId, x.fileName, x.parentId, x.status]), [[g.id, 'h.txt', sub.id, 0]]);
    r = moved;
    const item = (await ctl('GET', `/control/item?id=${f.id}`)).json;
    assert.deepEqual([item.item.status, item.info.status], [2, 2]);
    // Names the service refuses, for clients' tests, only on request.
    assert.equal((await ctl('POST', '/control/tree/mkdir', { parentId: root.id, name: '..' })).status, 400);
    const odd = (await op('mkdir', { parentId: root.id, name: '..', anyName: true })).item;
    r = await touched({ folderId: root.id, sequence: r.sequence });
    assert.deepEqual(r.fileArr.map((x) => [x.fileId, x.fileName]), [[odd.id, '..']]);
    const users = (await ctl('GET', '/control/users')).json.users;
    assert.ok(users.every((u) => typeof u.used === 'number' && u.rootId));
  });

  await t.test('tree changes pushed on onMessage when asked', async () => {
    await ctl('POST', '/control/pomelo/pushChanges', { on: true });
    const before = c.pushes.length;
    const dir = await op('mkdir', { parentId: home, name: 'pushed' });
    await c.waitFor(() => c.pushes.length > before);
    assert.deepEqual(JSON.parse(c.pushes.at(-1).text), { type: 'create', fileId: dir.item.id, parentId: home, status: 0 });
    await ctl('POST', '/control/pomelo/pushChanges', { on: false });
  });

  await t.test('faults are listed, counted and cleared', async () => {
    await ctl('POST', '/control/faults', { name: 'zodOzuzu.fileHandler.move', code: 330, times: 2 });
    await ctl('POST', '/control/faults', { name: '/file/filePreUpload.do', delayMs: 10 });
    let list = (await ctl('GET', '/control/faults')).json.faults;
    assert.deepEqual(list.map((f) => [f.name, f.times]), [['zodOzuzu.fileHandler.move', 2], ['/file/filePreUpload.do', null]]);
    const move = { fid: '1', destDirId: '2' };
    assert.equal((await c.request('zodOzuzu.fileHandler.move', move)).resultCode, 330);
    assert.equal((await c.request('zodOzuzu.fileHandler.move', move)).resultCode, 330);
    assert.equal((await c.request('zodOzuzu.fileHandler.move', move)).resultCode, 101);
    await ctl('DELETE', '/control/faults');
    list = (await ctl('GET', '/control/faults')).json.faults;
    assert.deepEqual(list, []);
  });

  await t.test('bad control requests are refused with 400 and change nothing', async () => {
    const cases = [
      ['POST', '/control/faults', { name: 'x' }],
      ['POST', '/control/faults', { name: 'x', delayMs: 'soon' }],
      ['POST', '/control/faults', '{nope'],
      ['POST', '/control/tree/mkdir', { parentId: '1', name: 'x', as: '777' }],
      ['POST', '/control/tree/rename', { id: home, name: 'a/b' }],
      ['POST', '/control/tree/file', { parentId: home, name: 'x' }],
      ['POST', '/control/pomelo/garbage', { kind: 'nonsense' }],
      ['POST', '/control/users/quota', { userId: me.userId, quota: -1 }],
    ];
    for (const [method, p, body] of cases) {
      const r = await ctl(method, p, body);
      assert.deepEqual([r.status, r.json.ok], [400, false], `${p} ${JSON.stringify(body)}`);
    }
    assert.equal((await ctl('GET', '/control/nothing')).status, 404);
  });

  // The short pauses before each connection is cut give the server some of the garbage to
  // read; what is checked is only that every channel answers afterwards.
  await t.test('garbage on every port leaves the double serving', async () => {
    const ca = fs.readFileSync(d.caFile);
    const hs = Buffer.from(JSON.stringify({ sys: { type: 't', version: '1' }, user: {} }));
    const pkg = (type, body) => Buffer.concat([Buffer.from([type, body.length >> 16, (body.length >> 8) & 0xff, body.length & 0xff]), body]);
    for (let i = 0; i < 60; i++) {
      const s = tls.connect({ host: address, port: 3080, ca });
      await new Promise((r) => s.once('secureConnect', r));
      s.on('error', () => {});
      // A good handshake and ack, then data packages of random bodies (short varints, bad
      // route lengths, request flags without ids), then random bytes.
      s.write(Buffer.concat([pkg(1, hs), pkg(2, Buffer.alloc(0))]));
      const flag = [0x00, 0x01, 0x02, 0x04, 0x06][i % 5];
      s.write(pkg(4, Buffer.concat([Buffer.from([flag]), crypto.randomBytes(i % 12)])));
      s.write(pkg(4, Buffer.from([0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01])));
      if (i % 3 === 0) s.write(crypto.randomBytes(200 + i * 10));
      await sleep(5);
      s.destroy();
    }
    for (const port of [d.httpPort, d.controlPort]) {
      const s = net.connect(port, address);
      s.on('error', () => {});
      await new Promise((r) => s.once('connect', r));
      s.write(crypto.randomBytes(500));
      s.write('\r\n\r\nGET /\0 HTTP/9\r\n\r\n');
      await sleep(20);
      s.destroy();
    }
    const raw = tls.connect({ host: address, port: 3080, ca });
    raw.on('error', () => {});
    await new Promise((r) => raw.once('secureConnect', r));
    raw.write('GET / HTTP/1.1\r\n\r\n');
    await sleep(20);
    raw.destroy();
    // Still answering on every channel.
    const again = new TestPomeloClient({ host: address, caFile: d.caFile });
    await again.connect();
    assert.equal((await again.request('sconnector.entryHandler.connect', { sid: `${me.sid}-1`, userId: me.userId, version: 14, hostname: address })).resultCode, 0);
    again.close();
    assert.equal((await ctl('GET', '/control/state')).status, 200);
    const r = await request(`http://${address}:${d.httpPort}/file/batchUploadCheck.do?folderId=${home}`, { cookie: `${d.cookieName}=${me.sid}` });
    assert.equal(JSON.parse(r.body.toString()).success, true);
  });

  await t.test('the request log masks session ids and the capabilities in URLs', async () => {
    const f = d.tree.addFile(home, 'cap.txt', d.tree.blobs.putBuffer(Buffer.from('c')), me.userId);
    const r = await request(`http://${address}:${d.httpPort}/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`, { cookie: `${d.cookieName}=${me.sid}` });
    const url = JSON.parse(r.body.toString()).url;
    const token = url.split('/').at(-1);
    const log = JSON.stringify((await ctl('GET', '/control/log')).json.entries);
    assert.ok(!log.includes(token));
    assert.ok(!log.includes(me.sid));
    assert.ok(log.includes('content/***'));
  });
});
