'use strict';
// The double's Pomelo layer, seen through an independent client.

const test = require('node:test');
const assert = require('node:assert/strict');
const tls = require('node:tls');
const fs = require('node:fs');
const Protocol = require('pomelo-protocol');

const { startDouble } = require('../../double');
const { TestPomeloClient } = require('./pomelo_client');
const { randomAddress, httpJson } = require('./helpers');
const { until } = require('../helpers/wait');

const CONNECT = 'sconnector.entryHandler.connect';

test('pomelo server', async (t) => {
  const address = randomAddress();
  const d = await startDouble({ address, heartbeatSec: 1, out: null });
  t.after(() => d.close());
  const clients = [];
  const client = async (opts = {}) => {
    const c = new TestPomeloClient({ host: address, caFile: d.caFile, ...opts });
    clients.push(c);
    await c.connect();
    return c;
  };
  t.afterEach(() => {
    for (const c of clients.splice(0)) c.close();
    d.faults.clear();
    d.pomelo.handshakeCode = null;
  });
  const me = d.account();
  const connectBody = (sid = `${me.sid}-${Math.floor(Date.now() / 1000)}`, userId = me.userId) => ({ sid, userId, version: 14, hostname: address });
  const online = async (opts) => {
    const c = await client(opts);
    assert.deepEqual(await c.request(CONNECT, connectBody()), { resultCode: 0 });
    return c;
  };

  await t.test('listens on the given address and port 3080 only', () => {
    assert.equal(d.pomeloPort, 3080);
    assert.equal(d.pomelo.tls.address().address, address);
  });

  await t.test('handshake sends the dictionary only when the client has another version', async () => {
    const a = await client();
    const sys = a.handshake.sys;
    assert.equal(a.handshake.code, 200);
    assert.equal(sys.heartbeat, 1);
    assert.equal(sys.useDict, true);
    assert.equal(typeof sys.dictVersion, 'string');
    assert.equal(typeof sys.dict[CONNECT], 'number');
    const b = await client({ dictVersion: sys.dictVersion });
    assert.equal(b.handshake.sys.dict, undefined);
    assert.equal(b.handshake.sys.dictVersion, sys.dictVersion);
    const c = await client({ dictVersion: 'stale' });
    assert.deepEqual(c.handshake.sys.dict, sys.dict);
  });

  await t.test('connect route checks session id and user id', async () => {
    const cases = [
      { name: 'good', body: connectBody(), code: 0 },
      { name: 'negative time', body: connectBody(`${me.sid}--5`), code: 0 },
      { name: 'wrong sid', body: connectBody(`x${me.sid.slice(1)}-1`), code: 401 },
      { name: 'no time part', body: connectBody(me.sid), code: 401 },
      { name: 'other user', body: connectBody(undefined, d.accounts[1].userId), code: 401 },
      { name: 'unknown user', body: connectBody(undefined, '999'), code: 401 },
      { name: 'userId not a string', body: { ...connectBody(), userId: 1001 }, code: 1 },
    ];
    const c = await client();
    for (const k of cases) {
      assert.deepEqual(await c.request(CONNECT, k.body), { resultCode: k.code }, k.name);
    }
  });

  await t.test('requests before an accepted connect are refused; compressed routes work', async () => {
    const c = await client();
    const r = await c.request('zodOzuzu.fileHandler.rename', { fid: '1', newName: 'x' });
    assert.equal(r.resultCode, 401);
    assert.deepEqual(await c.request(CONNECT, connectBody(), { compress: true }), { resultCode: 0 });
  });

  await t.test('heartbeats answered; a silent client is dropped after twice the interval', async () => {
    const live = await online();
    const silent = await online({ heartbeats: false });
    const t0 = Date.now();
    await silent.waitFor(() => silent.closed);
    const took = Date.now() - t0;
    // Twice the interval of 1 s; the upper limit leaves room for a loaded machine.
    assert.ok(took >= 1500 && took < 5000, `dropped after ${took} ms`);
    // The live client, older than the silent one, still gets heartbeats after that.
    const beats = () => live.packages.filter((p) => p.type === 3).length;
    const atDrop = beats();
    await live.waitFor(() => live.closed || (beats() > atDrop && beats() >= 2));
    assert.equal(live.closed, false);
  });

  await t.test('data before the handshake ack is dropped', async () => {
    const since = d.log.entries.at(-1).id;
    const socket = tls.connect({ host: address, port: 3080, ca: fs.readFileSync(d.caFile) });
    await new Promise((r) => socket.once('secureConnect', r));
    const got = [];
    socket.on('data', (b) => got.push(b));
    const { Package, Message } = Protocol;
    socket.write(Buffer.from(Package.encode(1, Buffer.from(JSON.stringify({ sys: { type: 't', version: '1' }, user: {} })))));
    const req = Message.encode(1, Message.TYPE_REQUEST, 0, CONNECT, Buffer.from(JSON.stringify(connectBody())));
    socket.write(Buffer.from(Package.encode(Package.TYPE_DATA, Buffer.from(req))));
    // The handshake answer, and the server's record that it dropped the request.
    const arrived = () => {
      const b = Buffer.concat(got);
      return b.length >= 4 && b.length >= 4 + b.readUIntBE(1, 3);
    };
    await until(arrived, { what: 'the handshake answer' });
    await until(() => d.log.since(since).some((e) => e.what === 'data before handshake ack' && e.error === 'dropped'),
      { what: 'the request to be dropped' });
    const all = Buffer.concat(got);
    assert.equal(all[0], 1);
    assert.equal(all.length, 4 + all.readUIntBE(1, 3), 'only the handshake answer came');
    socket.destroy();
  });

  await t.test('a handshake that is not JSON is answered 500 and closed; forced 501', async () => {
    const socket = tls.connect({ host: address, port: 3080, ca: fs.readFileSync(d.caFile) });
    await new Promise((r) => socket.once('secureConnect', r));
    const got = [];
    socket.on('data', (b) => got.push(b));
    socket.write(Buffer.from(Protocol.Package.encode(1, Buffer.from('{nope'))));
    await new Promise((r) => socket.once('close', r));
    const all = Buffer.concat(got);
    assert.deepEqual(JSON.parse(all.subarray(4).toString()), { code: 500 });
    d.pomelo.handshakeCode = 501;
    await assert.rejects(client(), (e) => e.code === 501);
  });

  await t.test('pushes on onMessage, compressed or by name; kick', async () => {
    const c = await online();
    assert.equal((await httpJson('POST', `${d.controlUrl}/control/pomelo/push`, { body: { n: 1 } })).json.count, 1);
    d.pomelo.compressPush = false;
    d.pomelo.push('onMessage', { n: 2 });
    d.pomelo.compressPush = true;
    await c.waitFor(() => c.pushes.length === 2);
    assert.deepEqual(c.pushes.map((p) => [p.route, JSON.parse(p.text).n, p.compressed]), [['onMessage', 1, true], ['onMessage', 2, false]]);
    await httpJson('POST', `${d.controlUrl}/control/pomelo/kick`, { reason: 'maintenance', userId: me.userId });
    await c.waitFor(() => c.closed);
    assert.deepEqual(c.kicked, { reason: 'maintenance' });
  });

  await t.test('drop all connections', async () => {
    const a = await online();
    const b = await client();
    const r = await httpJson('POST', `${d.controlUrl}/control/pomelo/drop`, {});
    assert.equal(r.json.count, 2);
    await a.waitFor(() => a.closed && b.closed);
  });

  await t.test('route faults: delay, no answer, reset, code, malformed', async () => {
    const c = await online();
    const route = 'zodOzuzu.fileHandler.rename';
    const set = (fault) => httpJson('POST', `${d.controlUrl}/control/faults`, { name: route, times: 1, ...fault });

    await set({ delayMs: 400 });
    const t0 = Date.now();
    await c.request(route, { fid: '1', newName: 'x' });
    assert.ok(Date.now() - t0 >= 380);

    await set({ code: 330 });
    assert.deepEqual(await c.request(route, { fid: '1', newName: 'x' }), { resultCode: 330 });

    await set({ malformed: true });
    const text = await c.requestRaw(route, { fid: '1', newName: 'x' });
    assert.throws(() => JSON.parse(text));

    await set({ noAnswer: true });
    let answered = false;
    c.request(route, { fid: '1', newName: 'x' }).then(() => { answered = true; }, () => {});
    // The fault was used once: the next request is answered, and the connection answers in
    // order, so the first would have been answered before it.
    const next = await c.request(route, { fid: '1', newName: 'x' });
    assert.equal(typeof next.resultCode, 'number');
    assert.equal(answered, false);

    await set({ reset: true });
    await assert.rejects(c.request(route, { fid: '1', newName: 'x' }), /closed/);
  });

  await t.test('protocol garbage reaches the client', async () => {
    const kinds = [
      { kind: 'unknownType', check: (c) => c.packages.some((p) => p.type === 7) },
      { kind: 'invalidJson', check: (c) => c.pushes.some((p) => p.text.startsWith('{"garbage": invalid')) },
      { kind: 'unknownId', check: (c) => c.strayResponses === 1 },
      { kind: 'wrongLength', check: (c) => c.packages.some((p) => p.type === 15) && c.pushes.some((p) => p.text.includes('wrongLength')) },
      { kind: 'oversized', length: 100000, check: (c) => c.packages.some((p) => p.type === 4 && p.body.length === 100000) },
      { kind: 'raw', hex: '0900000178', check: (c) => c.packages.some((p) => p.type === 9 && p.body.toString() === 'x') },
    ];
    for (const k of kinds) {
      const c = await online();
      const r = await httpJson('POST', `${d.controlUrl}/control/pomelo/garbage`, k);
      assert.equal(r.json.count, 1, k.kind);
      await c.waitFor(() => k.check(c)).catch(() => assert.fail(`${k.kind} did not arrive`));
      c.close();
      await c.waitFor(() => d.pomelo.list().length === 0);
    }
    // silence: nothing more arrives, heartbeats included, while a connection opened after the
    // silence gets two heartbeats (the silent one sends its own all the while).
    const c = await online();
    await httpJson('POST', `${d.controlUrl}/control/pomelo/garbage`, { kind: 'silence' });
    const other = await online();
    const beats = () => other.packages.filter((p) => p.type === 3).length;
    await other.waitFor(() => beats() >= 1);
    const before = c.packages.length;
    const from = beats();
    await other.waitFor(() => beats() >= from + 2);
    assert.equal(c.packages.length, before);
    assert.equal(c.closed, false);
  });

  await t.test('bad input is answered with a failure and logged, the server goes on', async () => {
    const c = await online();
    const since = d.log.entries.length ? d.log.entries[d.log.entries.length - 1].id : 0;
    assert.deepEqual(await c.request('no.such.route', {}), { resultCode: 1 });
    assert.deepEqual(JSON.parse(await c.requestRaw('zodOzuzu.fileHandler.rename', '{not json')), { resultCode: 1 });
    assert.deepEqual(JSON.parse(await c.requestRaw('zodOzuzu.fileHandler.rename', '[1,2]')), { resultCode: 1 });
    const log = (await httpJson('GET', `${d.controlUrl}/control/log?since=${since}`)).json.entries;
    assert.ok(log.some((e) => e.what === 'zodOzuzu.fileHandler.rename' && /JSON object/.test(e.error)));
    // An unknown package type from a client closes that connection only.
    c.socket.write(Buffer.from([9, 0, 0, 0]));
    await c.waitFor(() => c.closed);
    const again = await online();
    assert.equal(again.closed, false);
  });

  await t.test('session ids never appear in the request log', async () => {
    const text = JSON.stringify(d.log.entries);
    for (const a of d.accounts) assert.ok(!text.includes(a.sid));
  });
});
