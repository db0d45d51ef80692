'use strict';
// The double's file server through plain HTTP(S) requests.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startDouble } = require('../../double');
const { Tree } = require('../../double/tree');
const { randomAddress, httpJson, request, multipart } = require('./helpers');
const { until } = require('../helpers/wait');

const MiB = 1024 * 1024;

function md5(buf) {
  return crypto.createHash('md5').update(buf).digest('hex');
}

function md5File(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('md5');
    fs.createReadStream(file).on('data', (c) => h.update(c)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// A file of `size` pseudo-random bytes, written in pieces.
function makeFile(file, size, seed = 1) {
  const fd = fs.openSync(file, 'w');
  let block = crypto.createHash('sha512').update(String(seed)).digest();
  const chunk = Buffer.alloc(MiB);
  for (let i = 0; i < chunk.length; i += 64) {
    block = crypto.createHash('sha512').update(block).digest();
    block.copy(chunk, i);
  }
  for (let left = size, n = 0; left > 0; n++) {
    const k = Math.min(left, chunk.length);
    chunk[0] = n & 0xff;
    chunk[1] = (n >> 8) & 0xff;
    fs.writeSync(fd, chunk, 0, k);
    left -= k;
  }
  fs.closeSync(fd);
}

test('file server', async (t) => {
  const address = randomAddress();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-fs-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const d = await startDouble({ address, out: null });
  t.after(() => d.close());
  const { tree } = d;
  const [me, alice] = d.accounts;
  const cookie = (a = me) => `${d.cookieName}=${a.sid}`;
  const http = `http://${address}:${d.httpPort}`;
  const home = tree.user(me.userId).rootId;
  const get = async (p, a = me, base = http) => {
    const r = await request(`${base}${p}`, { cookie: a && cookie(a), ca: fs.readFileSync(d.caFile) });
    return { ...r, json: JSON.parse(r.body.toString()) };
  };
  const q = (o) => new URLSearchParams(o).toString();
  const post = (url, parts, a = me) => {
    const m = multipart(parts);
    return request(url, { method: 'POST', cookie: a && cookie(a), headers: m.headers, length: m.length, body: m.body }).then((r) => ({ ...r, json: JSON.parse(r.body.toString()) }));
  };
  const fields = (o) => Object.entries(o).map(([name, value]) => ({ name, value: String(value) }));
  // A request's outcome so far: 'pending' until it is answered or fails.
  const track = (p) => {
    const out = { state: 'pending' };
    p.then(() => { out.state = 'answered'; }, () => { out.state = 'failed'; });
    return out;
  };
  // Waits until the server has taken a request under a noAnswer fault on `name` (it logs it)
  // and has answered one more request after it: an answer to the first would have come by then.
  const takenUnanswered = async (name, since) => {
    await until(() => d.log.since(since).some((e) => e.what === name && e.fault === 'noAnswer'), { what: `the ${name} request` });
    await request(`${http}/file/batchUploadCheck.do?folderId=${home}`, { cookie: cookie() });
  };

  const text = Buffer.from('the quick brown fox jumps over the lazy dog\n'.repeat(1000));
  const docs = tree.mkdir(home, 'dl', me.userId);
  const f = tree.addFile(docs.id, 'fox.txt', tree.blobs.putBuffer(text), me.userId);

  await t.test('the cookie file text names the session cookie for the host', () => {
    const line = d.cookieFile().split('\n').find((l) => l && !l.startsWith('#'));
    assert.deepEqual(line.split('\t'), [address, 'FALSE', '/', 'FALSE', '0', d.cookieName, me.sid]);
  });

  await t.test('download: content URL, whole and ranged, over HTTP and HTTPS', async () => {
    for (const base of [http, `https://${address}:${d.httpsPort}`]) {
      const a = await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`, me, base);
      assert.equal(a.json.success, true);
      assert.ok(a.json.url.startsWith(`${base}/`));
      const ca = fs.readFileSync(d.caFile);
      const whole = await request(a.json.url, { ca });
      assert.equal(whole.status, 200);
      assert.equal(md5(whole.body), md5(text));
      const part = await request(a.json.url, { ca, headers: { Range: 'bytes=1000-' } });
      assert.equal(part.status, 206);
      assert.equal(part.headers['content-range'], `bytes 1000-${text.length - 1}/${text.length}`);
      assert.deepEqual(part.body, text.subarray(1000));
      const past = await request(a.json.url, { ca, headers: { Range: `bytes=${text.length}-` } });
      assert.equal(past.status, 416);
      assert.equal(past.headers['content-range'], `bytes */${text.length}`);
    }
  });

  await t.test('range resume: an interrupted download completes from its offset', async () => {
    const bigBlob = await tree.blobs.putPattern(4 * MiB, 'resume');
    const big = tree.addFile(docs.id, 'big.bin', bigBlob, me.userId);
    const a = await get(`/zodozuzu/getOriginFileUrl.do?fileId=${big.id}&version=1`);
    const first = await request(a.json.url, { destroyAfter: 10000 });
    assert.ok(first.destroyed);
    const have = first.body;
    const rest = await request(a.json.url, { headers: { Range: `bytes=${have.length}-` } });
    assert.equal(rest.status, 206);
    assert.ok(have.length < 4 * MiB);
    assert.equal(md5(Buffer.concat([have, rest.body])), bigBlob.md5);
  });

  await t.test('download refusals come from the tree', async () => {
    const noRight = tree.addFile(docs.id, 'secret.txt', tree.blobs.putBuffer(Buffer.from('s')), me.userId);
    tree.setActions(noRight.id, me.userId, 0x1);
    const gone = tree.addFile(docs.id, 'gone.txt', tree.blobs.putBuffer(Buffer.from('g')), me.userId);
    tree.remove(gone.id);
    const cases = [
      [`fileId=${f.id}&version=1`, null, 2, 'no cookie'],
      [`fileId=${f.id}&version=x`, me, 1, 'version not a number'],
      [`fileId=${f.id}&version=9`, me, 101, 'no such version'],
      [`fileId=${gone.id}&version=1`, me, 101, 'removed'],
      [`fileId=${f.id}&version=1`, alice, 101, "not in alice's reach"],
      [`fileId=${noRight.id}&version=1`, me, 4, 'no download right'],
    ];
    for (const [query, who, code, why] of cases) {
      const r = await get(`/zodozuzu/getOriginFileUrl.do?${query}`, who);
      assert.deepEqual([r.status, r.json.success, r.json.code], [200, false, code], why);
    }
    // The daily limit counts what was served.
    await httpJson('POST', `${d.controlUrl}/control/users/dailyDownloadLimit`, { userId: me.userId, bytes: tree.downloadedToday(me.userId) + 100 });
    const ok = await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`);
    const before = tree.downloadedToday(me.userId);
    await request(ok.json.url);
    // The server counts a download when its response has closed.
    await until(() => tree.downloadedToday(me.userId) >= before + text.length, { what: 'the download to be counted' });
    const limited = await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`);
    assert.equal(limited.json.code, 141);
    await httpJson('POST', `${d.controlUrl}/control/users/dailyDownloadLimit`, { userId: me.userId, bytes: null });
  });

  const upload = async ({ folder, name, content, fileId, who = me }) => {
    const file = path.join(tmp, `up-${crypto.randomBytes(4).toString('hex')}`);
    fs.writeFileSync(file, content);
    const pre = await get(`/file/filePreUpload.do?${q({ fileHash: md5(content), fileName: name, fileSize: content.length, ...(fileId ? { fileId } : {}), folderId: folder })}`, who);
    if (!pre.json.success) return pre;
    const parts = [{ name: 'file', filename: name, path: file, length: content.length }, ...fields({ ...(fileId ? { fileId } : {}), fileName: name, fileHash: md5(content), folderId: folder, sid: who.sid })];
    return post(pre.json.url, parts, who);
  };

  await t.test('answers carry the members the client reads, with its JSON types', async () => {
    const kinds = {
      true: (v) => v === true,
      false: (v) => v === false,
      string: (v) => typeof v === 'string' && v.length > 0,
      id: (v) => typeof v === 'string' && /^[0-9]+$/.test(v),
      int: (v) => Number.isInteger(v),
    };
    const check = (answer, table, what) => {
      for (const [key, kind] of Object.entries(table)) {
        assert.ok(kinds[kind](answer[key]), `${what}: "${key}" should be ${kind}, is ${JSON.stringify(answer[key])}`);
      }
    };
    const refusal = { success: 'false', code: 'int', msg: 'string' };
    const up = tree.mkdir(home, 'types', me.userId);
    const content = Buffer.from('0123456789');
    const file = path.join(tmp, 'types.bin');
    fs.writeFileSync(file, content);
    const facts = { fileHash: md5(content), fileName: 't.bin', fileSize: content.length, folderId: up.id };

    check((await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`)).json, { success: 'true', url: 'string' }, 'origin url');
    check((await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=9`)).json, refusal, 'origin url refused');
    const batch = (await get(`/file/batchUploadCheck.do?folderId=${up.id}`)).json;
    check(batch, { success: 'true', uploadToken: 'string' }, 'batch token');
    check((await get(`/file/batchUploadCheck.do?folderId=424242`)).json, refusal, 'batch token refused');
    const secQ = q({ fileHash: facts.fileHash, fileName: facts.fileName, fileSize: facts.fileSize, uploadToken: batch.uploadToken });
    check((await get(`/file/isFileCanSecUpload.do?${secQ}`)).json, { success: 'true', url: 'string', code: 'int' }, 'instant upload');
    check((await get(`/file/filePreUpload.do?${q({ ...facts, folderId: '424242' })}`)).json, refusal, 'pre-upload refused');

    // Blocks of 4 bytes, the fields in the client's order.
    const pre = (await get(`/file/preBlockUpload.do?${q(facts)}`)).json;
    check(pre, { success: 'true', url: 'string', code: 'int', start: 'int', uploadToken: 'string' }, 'block pre-upload');
    const block = (start) => post(pre.url, [{ name: 'file', filename: 't.bin', path: file, start, length: Math.min(4, content.length - start) },
      ...fields({ uploadToken: pre.uploadToken, start, fileName: 't.bin', fileHash: facts.fileHash, folderId: up.id, sid: me.sid })]);
    const first = (await block(0)).json;
    check(first, { success: 'true', start: 'int' }, 'block taken');
    assert.equal(first.start, 4);
    await block(4);
    const done = (await block(8)).json;
    check(done, { success: 'true', fileId: 'id', version: 'int' }, 'last block');

    // A whole file as a new version, and a refused one.
    const small = (await get(`/file/filePreUpload.do?${q({ ...facts, fileId: done.fileId })}`)).json;
    check(small, { success: 'true', url: 'string', code: 'int' }, 'pre-upload');
    const parts = (sid) => [{ name: 'file', filename: 't.bin', path: file, length: content.length },
      ...fields({ fileId: done.fileId, fileName: 't.bin', fileHash: facts.fileHash, folderId: up.id, sid })];
    check((await post(small.url, parts(me.sid))).json, { success: 'true', fileId: 'id', version: 'int' }, 'content');
    const again = (await get(`/file/filePreUpload.do?${q({ ...facts, fileId: done.fileId })}`)).json;
    check((await post(again.url, parts('wrong'))).json, refusal, 'content refused');
  });

  await t.test('upload of a small file and of a new version keeps the MD5 of each version', async () => {
    const up = tree.mkdir(home, 'up', me.userId);
    const a = await upload({ folder: up.id, name: 'new file ü.txt', content: Buffer.from('first') });
    assert.equal(a.json.success, true, a.body.toString());
    assert.equal(a.json.version, 1);
    const it = tree.get(a.json.fileId);
    assert.equal(it.name, 'new file ü.txt');
    const b = await upload({ folder: up.id, name: it.name, content: Buffer.from('second!'), fileId: it.id });
    assert.deepEqual([b.json.success, b.json.fileId, b.json.version], [true, it.id, 2]);
    assert.deepEqual(it.versions.map((v) => [v.version, v.size, v.md5]), [[1, 5, md5(Buffer.from('first'))], [2, 7, md5(Buffer.from('second!'))]]);
    const url = (await get(`/zodozuzu/getOriginFileUrl.do?fileId=${it.id}&version=1`)).json.url;
    assert.equal((await request(url)).body.toString(), 'first');
  });

  await t.test('an upload without a file id finds the file of its name after renames and moves', async () => {
    const here = tree.mkdir(home, 'names', me.userId);
    const there = tree.mkdir(home, 'names2', me.userId);
    const a = tree.addFile(here.id, 'a.txt', tree.blobs.putBuffer(Buffer.from('a')), me.userId);
    const put = async (folder, name) => (await upload({ folder: folder.id, name, content: Buffer.from(`${name} in ${folder.name}`) })).json;
    tree.rename(a.id, 'b.txt');
    // [folder, name, a new version of a (else a new file)]
    const cases = [[here, 'b.txt', true], [here, 'a.txt', false], ['move'], [here, 'b.txt', false], [there, 'b.txt', true]];
    for (const [folder, name, ofA] of cases) {
      if (folder === 'move') {
        tree.move(a.id, there.id);
        continue;
      }
      const answer = await put(folder, name);
      assert.equal(answer.success, true, JSON.stringify(answer));
      assert.equal(answer.fileId === a.id, ofA, `${name} in ${folder.name}`);
      assert.equal(tree.get(answer.fileId).name, name);
    }
  });

  await t.test('upload refusals: permission, quota, share owner quota, lock, incomplete data', async () => {
    const up = tree.mkdir(home, 'refuse', me.userId);
    const ro = tree.mkdir(up.id, 'ro', me.userId);
    tree.setActions(ro.id, me.userId, 0x21);
    const locked = tree.addFile(up.id, 'locked.txt', tree.blobs.putBuffer(Buffer.from('l')), me.userId);
    tree.lock(locked.id, alice.userId);
    const aliceShare = tree.mkdir(tree.user(alice.userId).rootId, 'share', alice.userId);
    tree.setActions(aliceShare.id, me.userId, 0xfff);
    const pre = (o, who = me) => get(`/file/filePreUpload.do?${q({ fileHash: md5(Buffer.from('x')), fileName: 'x.txt', fileSize: 1, ...o })}`, who);

    const cases = [
      [{ folderId: ro.id }, 5, 'no upload right'],
      [{ folderId: up.id, fileId: locked.id, fileName: 'locked.txt' }, 138, 'locked by another user'],
      [{ folderId: up.id, fileHash: 'd41d8cd98f00b204e9800998ecf8427e' }, 117, 'empty digest for data'],
      [{ folderId: '424242' }, 101, 'no folder'],
      [{ folderId: up.id, fileHash: 'zz' }, 1, 'bad digest'],
      [{ folderId: up.id, fileSize: '-1' }, 1, 'bad size'],
      [{ folderId: up.id, fileName: '..' }, 1, 'bad name'],
    ];
    for (const [o, code, why] of cases) assert.equal((await pre(o)).json.code, code, why);

    await httpJson('POST', `${d.controlUrl}/control/users/quota`, { userId: me.userId, quota: tree.usedBytes(me.userId) });
    assert.equal((await pre({ folderId: up.id })).json.code, 7);
    await httpJson('POST', `${d.controlUrl}/control/users/quota`, { userId: alice.userId, quota: tree.usedBytes(alice.userId) });
    assert.equal((await pre({ folderId: aliceShare.id })).json.code, 328);
    await httpJson('POST', `${d.controlUrl}/control/users/quota`, { userId: me.userId, quota: 1 << 30 });
    await httpJson('POST', `${d.controlUrl}/control/users/quota`, { userId: alice.userId, quota: 1 << 30 });

    // Content that does not match the pre-upload's digest is refused as incomplete.
    const p = await pre({ folderId: up.id });
    const file = path.join(tmp, 'wrong');
    fs.writeFileSync(file, 'y');
    const r = await post(p.json.url, [{ name: 'file', filename: 'x.txt', path: file, length: 1 }, ...fields({ fileName: 'x.txt', fileHash: md5(Buffer.from('x')), folderId: up.id, sid: me.sid })]);
    assert.deepEqual([r.json.success, r.json.code, typeof r.json.msg], [false, 117, 'string']);
    // A lock taken between pre-upload and content is seen at the content.
    const later = await pre({ folderId: up.id, fileName: 'late.txt' });
    const target = tree.addFile(up.id, 'late.txt', tree.blobs.putBuffer(Buffer.from('z')), me.userId);
    tree.lock(target.id, alice.userId);
    fs.writeFileSync(file, 'x');
    const r2 = await post(later.json.url, [{ name: 'file', filename: 'late.txt', path: file, length: 1 }, ...fields({ fileName: 'late.txt', fileHash: md5(Buffer.from('x')), folderId: up.id, sid: me.sid })]);
    assert.equal(r2.json.code, 138);
    // A wrong sid field.
    const p3 = await pre({ folderId: up.id, fileName: 'sid.txt' });
    const r3 = await post(p3.json.url, [{ name: 'file', filename: 'sid.txt', path: file, length: 1 }, ...fields({ fileName: 'sid.txt', fileHash: md5(Buffer.from('x')), folderId: up.id, sid: 'nope' })]);
    assert.equal(r3.json.code, 2);
    // A right taken between pre-upload and content: the message says what is refused.
    const p4 = await pre({ folderId: up.id, fileName: 'right.txt' });
    tree.setActions(up.id, me.userId, 0x21);
    const r4 = await post(p4.json.url, [{ name: 'file', filename: 'right.txt', path: file, length: 1 }, ...fields({ fileName: 'right.txt', fileHash: md5(Buffer.from('x')), folderId: up.id, sid: me.sid })]);
    tree.setActions(up.id, me.userId, null);
    assert.deepEqual([r4.json.code, r4.json.msg], [5, '：您没有权限上传文件']);
  });

  await t.test('the bytes a user holds follow new files and versions, moves to another owner, purges and a reload', async () => {
    // What every quota check compares with: the versions of every file the user owns.
    const walked = (t2, user) => {
      let n = 0;
      for (const it of t2.items.values()) if (it.ownerId === user && it.type === 1) for (const v of it.versions) n += v.size;
      return n;
    };
    const both = (t2 = tree) => [t2.usedBytes(me.userId), t2.usedBytes(alice.userId)];
    const expected = (t2 = tree) => [walked(t2, me.userId), walked(t2, alice.userId)];
    const top = tree.mkdir(home, 'used', me.userId);
    const inner = tree.mkdir(top.id, 'inner', me.userId);
    const aliceHome = tree.user(alice.userId).rootId;
    const steps = [
      ['a new file', () => tree.addFile(inner.id, 'a.bin', tree.blobs.putBuffer(Buffer.alloc(300, 1)), me.userId)],
      ['a new version', () => tree.newVersion(tree.childNamed(inner, 'a.bin').id, tree.blobs.putBuffer(Buffer.alloc(700, 2)), me.userId)],
      ['a file of the other user', () => tree.addFile(aliceHome, 'b.bin', tree.blobs.putBuffer(Buffer.alloc(50, 3)), alice.userId)],
      ['a folder moved to the other owner', () => tree.move(inner.id, aliceHome)],
      ['a removal keeps the bytes', () => tree.remove(inner.id)],
      ['a purge frees them', () => tree.purge(inner.id)],
    ];
    for (const [what, step] of steps) {
      const before = both();
      step();
      assert.deepEqual(both(), expected(), what);
      if (what !== 'a removal keeps the bytes') assert.notDeepEqual(both(), before, `${what} changed nothing`);
    }
    tree.addFile(top.id, 'c.bin', tree.blobs.putBuffer(Buffer.alloc(20, 4)), me.userId);
    tree.flush();
    const again = new Tree({ dataDir: d.dataDir, accounts: d.accounts, log: d.log });
    assert.deepEqual(both(again), expected(again), 'read back from disk');
    assert.deepEqual(both(again), both());
  });

  await t.test('content posts that do not match their pre-upload are refused, stored nowhere, and leave no file behind', async () => {
    const up = tree.mkdir(home, 'mismatch', me.userId);
    const content = Buffer.from('mismatched content');
    const hash = md5(content);
    const incoming = () => new Set(fs.readdirSync(tree.blobs.tmpDir));
    const filePart = (bytes) => {
      const file = path.join(tmp, `mm-${crypto.randomBytes(4).toString('hex')}`);
      fs.writeFileSync(file, bytes);
      return { name: 'file', filename: 'm.bin', path: file, length: bytes.length };
    };
    const form = (o = {}) => fields({ fileName: 'm.bin', fileHash: hash, folderId: up.id, sid: me.sid, ...o });
    const cases = [
      ['more bytes than announced', [filePart(Buffer.concat([content, Buffer.from('!')])), ...form()], 117],
      ['fewer bytes than announced', [filePart(content.subarray(1)), ...form()], 117],
      ['fileHash field other than the pre-upload', [filePart(content), ...form({ fileHash: md5(Buffer.from('other')) })], 1],
      ['no content part, content not held', form(), 117],
      ['form cut before its closing boundary', 'cut', 1],
    ];
    for (const [why, parts, code] of cases) {
      const pre = await get(`/file/filePreUpload.do?${q({ fileHash: hash, fileName: 'm.bin', fileSize: content.length, folderId: up.id })}`);
      const before = incoming();
      let r;
      if (parts === 'cut') {
        const { PassThrough } = require('node:stream');
        const body = new PassThrough();
        const text = `--b0undary\r\nContent-Disposition: form-data; name="file"; filename="m.bin"\r\nContent-Type: application/octet-stream\r\n\r\n${content}`;
        body.end(text);
        r = await request(pre.json.url, { method: 'POST', cookie: cookie(), headers: { 'Content-Type': 'multipart/form-data; boundary=b0undary' }, length: text.length, body });
        r.json = JSON.parse(r.body.toString());
      } else r = await post(pre.json.url, parts);
      assert.deepEqual([r.json.success, r.json.code], [false, code], why);
      assert.equal(tree.childNamed(up, 'm.bin'), null, why);
      assert.deepEqual([...incoming()].filter((n) => !before.has(n)), [], `${why}: a temporary file is left`);
    }
    // The matching content goes through afterwards.
    const pre = await get(`/file/filePreUpload.do?${q({ fileHash: hash, fileName: 'm.bin', fileSize: content.length, folderId: up.id })}`);
    const ok = await post(pre.json.url, [filePart(content), ...form()]);
    assert.equal(ok.json.success, true, ok.body.toString());
    assert.equal(tree.get(ok.json.fileId).versions[0].md5, hash);
  });

  await t.test('instant upload: a held content needs no content part (code 19)', async () => {
    const up = tree.mkdir(home, 'instant', me.userId);
    const batch = await get(`/file/batchUploadCheck.do?folderId=${up.id}`);
    assert.equal(batch.json.success, true);
    const token = batch.json.uploadToken;
    const held = await get(`/file/isFileCanSecUpload.do?${q({ fileHash: md5(text), fileName: 'copy.txt', fileSize: text.length, uploadToken: token })}`);
    assert.deepEqual([held.json.success, held.json.code], [true, 19]);
    const r = await post(held.json.url, fields({ uploadToken: token, fileName: 'copy.txt', fileHash: md5(text), folderId: up.id, sid: me.sid }));
    assert.equal(r.json.success, true, r.body.toString());
    const it = tree.get(r.json.fileId);
    assert.deepEqual([it.parentId, it.versions[0].md5, it.versions[0].size], [up.id, md5(text), text.length]);
    // One token serves a new subtree: each post names its own folder, which must lie below the
    // token's folder.
    const sub = tree.mkdir(up.id, 'sub', me.userId);
    const outside = tree.mkdir(home, 'outside', me.userId);
    for (const [folderId, where] of [[sub.id, sub.id], [outside.id, null], [home, null]]) {
      const pre = await get(`/file/isFileCanSecUpload.do?${q({ fileHash: md5(text), fileName: 'deep.txt', fileSize: text.length, uploadToken: token })}`);
      const p = await post(pre.json.url, fields({ uploadToken: token, fileName: 'deep.txt', fileHash: md5(text), folderId, sid: me.sid }));
      if (where) assert.equal(tree.get(p.json.fileId).parentId, where, p.body.toString());
      else assert.deepEqual([p.json.success, p.json.code], [false, 101], `a post into ${folderId} outside the batch`);
    }
    assert.equal(tree.childNamed(outside, 'deep.txt'), null);
    const fresh = Buffer.from('never seen before');
    const notHeld = await get(`/file/isFileCanSecUpload.do?${q({ fileHash: md5(fresh), fileName: 'n.txt', fileSize: fresh.length, uploadToken: token })}`);
    assert.deepEqual([notHeld.json.success, notHeld.json.code], [true, 0]);
    assert.equal((await get(`/file/isFileCanSecUpload.do?${q({ fileHash: md5(fresh), fileName: 'n.txt', fileSize: 1, uploadToken: 'forged' })}`)).json.code, 1);
    const ro = tree.mkdir(up.id, 'ro', me.userId);
    tree.setActions(ro.id, me.userId, 0x21);
    assert.equal((await get(`/file/batchUploadCheck.do?folderId=${ro.id}`)).json.code, 5);
  });

  await t.test('a batch token covers its folder\'s subtree: the content post names the folder', async () => {
    const top = tree.mkdir(home, 'batch top', me.userId);
    const sub = tree.mkdir(top.id, 'sub', me.userId);
    const deep = tree.mkdir(sub.id, 'deep', me.userId);
    const elsewhere = tree.mkdir(home, 'elsewhere', me.userId);
    const token = (await get(`/file/batchUploadCheck.do?folderId=${top.id}`)).json.uploadToken;
    const cases = [
      { name: 'into the batch folder', folderId: top.id, lands: top.id },
      { name: 'into a subfolder', folderId: sub.id, lands: sub.id },
      { name: 'two levels down', folderId: deep.id, lands: deep.id },
      { name: 'outside the batch', folderId: elsewhere.id, code: 101 },
      { name: 'no such folder', folderId: '999999', code: 101 },
    ];
    for (const [i, c] of cases.entries()) {
      const content = Buffer.from(`batch case ${i}`);
      const fileName = `f${i}.txt`;
      const pre = await get(`/file/isFileCanSecUpload.do?${q({ fileHash: md5(content), fileName, fileSize: content.length, uploadToken: token })}`);
      assert.equal(pre.json.code, 0, c.name);
      const file = path.join(tmp, `batch-${i}`);
      fs.writeFileSync(file, content);
      const r = await post(pre.json.url, [{ name: 'file', filename: fileName, path: file, length: content.length },
        ...fields({ uploadToken: token, fileName, fileHash: md5(content), folderId: c.folderId, sid: me.sid })]);
      if (c.code) {
        assert.deepEqual([r.json.success, r.json.code], [false, c.code], c.name);
        assert.equal(tree.childNamed(elsewhere, fileName), null, c.name);
      } else {
        assert.equal(r.json.success, true, `${c.name}: ${r.body}`);
        assert.equal(tree.get(r.json.fileId).parentId, c.lands, c.name);
      }
    }
  });

  await t.test('block upload of a 40 MiB file, resumed after its first block', async () => {
    const size = 40 * MiB;
    const block = 16 * MiB;
    const file = path.join(tmp, 'big.bin');
    makeFile(file, size, 7);
    const hash = await md5File(file);
    const up = tree.mkdir(home, 'blocks', me.userId);
    const preQ = q({ fileHash: hash, fileName: 'big.bin', fileSize: size, folderId: up.id });
    const pre = await get(`/file/preBlockUpload.do?${preQ}`);
    assert.deepEqual([pre.json.success, pre.json.code, pre.json.start], [true, 0, 0]);
    assert.equal(typeof pre.json.uploadToken, 'string');
    const sendBlock = (url, start, blockToken, claimed = start) => post(url, [
      { name: 'file', filename: 'big.bin', path: file, start, length: Math.min(block, size - start) },
      ...fields({ uploadToken: blockToken, start: claimed, fileName: 'big.bin', fileHash: hash, folderId: up.id, sid: me.sid })]);
    const r1 = await sendBlock(pre.json.url, 0, pre.json.uploadToken);
    assert.deepEqual(r1.json, { success: true, start: block });

    // Asked again, the server resumes where it stands.
    const again = await get(`/file/preBlockUpload.do?${preQ}`);
    assert.deepEqual([again.json.start, again.json.uploadToken], [block, pre.json.uploadToken]);
    // A block that claims another offset is not taken; the answer names the right one.
    const wrong = await sendBlock(again.json.url, 2 * block, again.json.uploadToken);
    assert.deepEqual(wrong.json, { success: true, start: block });
    const r2 = await sendBlock(again.json.url, block, again.json.uploadToken);
    assert.deepEqual(r2.json, { success: true, start: 2 * block });
    const r3 = await sendBlock(again.json.url, 2 * block, again.json.uploadToken);
    assert.equal(r3.json.success, true, r3.body.toString());
    assert.equal(r3.json.version, 1);
    const it = tree.get(r3.json.fileId);
    assert.deepEqual([it.versions[0].size, it.versions[0].md5], [size, hash]);
    assert.equal(await md5File(tree.blobs.path(hash, size)), hash);
  });

  await t.test('a block cut off in the middle is dropped; the upload goes on from the last whole block, over HTTPS', async () => {
    const size = 3 * MiB;
    const block = MiB;
    const file = path.join(tmp, 'cut.bin');
    makeFile(file, size, 11);
    const hash = await md5File(file);
    const up = tree.mkdir(home, 'cut', me.userId);
    const https = `https://${address}:${d.httpsPort}`;
    const ca = fs.readFileSync(d.caFile);
    const preQ = q({ fileHash: hash, fileName: 'cut.bin', fileSize: size, folderId: up.id });
    const pre = (await get(`/file/preBlockUpload.do?${preQ}`, me, https)).json;
    assert.ok(pre.url.startsWith(https));
    const blockParts = (start, blockToken) => multipart([
      { name: 'file', filename: 'cut.bin', path: file, start, length: Math.min(block, size - start) },
      ...fields({ uploadToken: blockToken, start, fileName: 'cut.bin', fileHash: hash, folderId: up.id, sid: me.sid })]);
    const send = (start, blockToken) => {
      const m = blockParts(start, blockToken);
      return request(pre.url, { method: 'POST', ca, cookie: cookie(), headers: m.headers, length: m.length, body: m.body }).then((r) => JSON.parse(r.body.toString()));
    };
    assert.deepEqual(await send(0, pre.uploadToken), { success: true, start: block });
    // The second block: half of it, then the connection goes.
    const m = blockParts(block, pre.uploadToken);
    let sent = 0;
    const halfway = new Promise((resolve) => {
      m.body.on('data', (c) => {
        sent += c.length;
        if (sent > block / 2) resolve();
      });
    });
    const req = request(pre.url, { method: 'POST', ca, cookie: cookie(), headers: m.headers, length: m.length, body: m.body }).catch(() => 'cut');
    await halfway;
    for (const sock of d.fileServer.sockets) sock.destroy();
    await req;
    // The server drops the cut block once it has seen the connection go.
    await until(() => [...d.fileServer.uploads.values()].every((u) => !u.busy), { what: 'the cut block to be dropped' });
    const again = (await get(`/file/preBlockUpload.do?${preQ}`, me, https)).json;
    assert.equal(again.start, block);
    assert.deepEqual(await send(block, again.uploadToken), { success: true, start: 2 * block });
    const last = await send(2 * block, again.uploadToken);
    assert.equal(last.success, true, JSON.stringify(last));
    assert.equal(tree.get(last.fileId).versions[0].md5, hash);
    assert.equal(await md5File(tree.blobs.path(hash, size)), hash);
  });

  await t.test('endpoint faults: code, malformed, delay, no answer, reset, stalls', async () => {
    const setFault = (name, fault) => httpJson('POST', `${d.controlUrl}/control/faults`, { name, times: 1, ...fault });
    const origin = `/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`;
    await setFault('/zodozuzu/getOriginFileUrl.do', { code: 141 });
    assert.equal((await get(origin)).json.code, 141);
    await setFault('/zodozuzu/getOriginFileUrl.do', { malformed: true });
    const m = await request(`${http}${origin}`, { cookie: cookie() });
    assert.throws(() => JSON.parse(m.body.toString()));
    await setFault('/zodozuzu/getOriginFileUrl.do', { delayMs: 300 });
    const t0 = Date.now();
    assert.equal((await get(origin)).json.success, true);
    assert.ok(Date.now() - t0 >= 280);
    await setFault('/zodozuzu/getOriginFileUrl.do', { reset: true });
    await assert.rejects(request(`${http}${origin}`, { cookie: cookie() }));
    await setFault('/zodozuzu/getOriginFileUrl.do', { noAnswer: true });
    const since = d.log.entries.at(-1).id;
    const lost = track(request(`${http}${origin}`, { cookie: cookie() }));
    await takenUnanswered('/zodozuzu/getOriginFileUrl.do', since);
    assert.equal(lost.state, 'pending');

    // A code on the content is its HTTP status; on a content post it is the refusal's code.
    const url = (await get(origin)).json.url;
    await setFault('content', { code: 503 });
    assert.equal((await request(url)).status, 503);
    assert.equal((await request(url)).status, 200, 'the fault was taken once');
    const pre7 = await get(`/file/filePreUpload.do?${q({ fileHash: md5(text), fileName: 'fault.txt', fileSize: text.length, folderId: docs.id })}`);
    await setFault('upload', { code: 7 });
    const refused = await post(pre7.json.url, fields({ fileName: 'fault.txt', fileHash: md5(text), folderId: docs.id, sid: me.sid }));
    assert.deepEqual([refused.json.success, refused.json.code], [false, 7]);

    // A download that stops after its first bytes and keeps the connection open.
    await setFault('content', { stallAfterBytes: 5000 });
    let got = 0;
    const stalled = request(url, { onData: (c) => { got += c.length; } });
    await until(() => got >= 5000, { what: 'the first bytes' });
    // A whole download of the same content after it: the rest of the first would have come.
    assert.equal(md5((await request(url)).body), md5(text));
    assert.equal(got, 5000);
    d.fileServer.sockets.forEach((s) => s.destroy());
    await stalled.catch(() => {});

    // An upload whose body the server stops reading.
    const big = path.join(tmp, 'stall.bin');
    makeFile(big, 8 * MiB, 3);
    const hash = await md5File(big);
    const up = tree.mkdir(home, 'stall', me.userId);
    const pre = await get(`/file/filePreUpload.do?${q({ fileHash: hash, fileName: 's.bin', fileSize: 8 * MiB, folderId: up.id })}`);
    await setFault('upload', { stallAfterBytes: MiB });
    const mp = multipart([{ name: 'file', filename: 's.bin', path: big, length: 8 * MiB }, ...fields({ fileName: 's.bin', fileHash: hash, folderId: up.id, sid: me.sid })]);
    let sent = 0;
    mp.body.on('data', (c) => { sent += c.length; });
    const posting = request(pre.json.url, { method: 'POST', cookie: cookie(), headers: mp.headers, length: mp.length, body: mp.body }).catch(() => 'closed');
    // Wait until the sending stops (the socket buffers are full) for a whole second, then check
    // that it stays so.
    let last = -1;
    let still = Date.now();
    await until(() => {
      if (sent !== last) {
        last = sent;
        still = Date.now();
      }
      return Date.now() - still >= 1000;
    }, { what: 'the sending to stop' });
    assert.ok(sent < 8 * MiB, 'the body was not taken whole');
    d.fileServer.sockets.forEach((s) => s.destroy());
    await posting;
    // The server has seen the connection go and ended the content post.
    await until(() => [...d.fileServer.uploads.values()].every((u) => !u.busy), { what: 'the stalled post to end' });
    assert.equal(tree.childNamed(up, 's.bin'), null);
    // The same upload goes through afterwards.
    const again = await get(`/file/filePreUpload.do?${q({ fileHash: hash, fileName: 's.bin', fileSize: 8 * MiB, folderId: up.id })}`);
    const ok = await post(again.json.url, [{ name: 'file', filename: 's.bin', path: big, length: 8 * MiB }, ...fields({ fileName: 's.bin', fileHash: hash, folderId: up.id, sid: me.sid })]);
    assert.equal(ok.json.success, true);
  });

  await t.test('faults on the content and the content post: reset, no answer, delay, malformed answer', async () => {
    const setFault = (name, fault) => httpJson('POST', `${d.controlUrl}/control/faults`, { name, times: 1, ...fault });
    const up = tree.mkdir(home, 'faulty', me.userId);
    const content = Buffer.from('fault me');
    const file = path.join(tmp, 'faulty.bin');
    fs.writeFileSync(file, content);
    const download = async () => request((await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`)).json.url);
    const uploadPost = async () => {
      const pre = await get(`/file/filePreUpload.do?${q({ fileHash: md5(content), fileName: 'u.bin', fileSize: content.length, folderId: up.id })}`);
      const m = multipart([{ name: 'file', filename: 'u.bin', path: file, length: content.length }, ...fields({ fileName: 'u.bin', fileHash: md5(content), folderId: up.id, sid: me.sid })]);
      return request(pre.json.url, { method: 'POST', cookie: cookie(), headers: m.headers, length: m.length, body: m.body });
    };
    const silent = async (name, p, since) => {
      const lost = track(p);
      await takenUnanswered(name, since);
      assert.equal(lost.state, 'pending');
    };
    const cases = [
      ['content', { reset: true }, download, async (p) => assert.equal(await p.then(() => 'answered', () => 'failed'), 'failed')],
      ['content', { noAnswer: true }, download, (p, t0, since) => silent('content', p, since)],
      ['content', { delayMs: 300 }, download, async (p, t0) => {
        assert.equal(md5((await p).body), md5(text));
        assert.ok(Date.now() - t0 >= 280);
      }],
      ['upload', { reset: true }, uploadPost, async (p) => assert.equal(await p.then(() => 'answered', () => 'failed'), 'failed')],
      ['upload', { noAnswer: true }, uploadPost, (p, t0, since) => silent('upload', p, since)],
      ['upload', { malformed: true }, uploadPost, async (p) => {
        const r = await p;
        assert.throws(() => JSON.parse(r.body.toString()));
      }],
    ];
    for (const [name, fault, run, check] of cases) {
      const what = `${name} ${Object.keys(fault)[0]}`;
      await setFault(name, fault);
      const since = d.log.entries.at(-1).id;
      const t0 = Date.now();
      const p = run();
      p.catch(() => {});
      await check(p, t0, since).catch((e) => assert.fail(`${what}: ${e.message}`));
      d.fileServer.sockets.forEach((sock) => sock.destroy());
      assert.deepEqual((await httpJson('GET', `${d.controlUrl}/control/faults`)).json.faults, [], `${what} was taken`);
    }
    // With the faults used up, both directions work again.
    assert.equal(md5((await download()).body), md5(text));
    assert.equal(JSON.parse((await uploadPost()).body.toString()).success, true);
  });

  await t.test('malformed requests get failure answers and are logged; the server goes on', async () => {
    const since = d.log.entries.at(-1).id;
    const cases = [
      ['GET', '/file/filePreUpload.do', 1],
      ['GET', '/zodozuzu/getOriginFileUrl.do?fileId=1%00&version=1', 1],
      ['GET', '/file/batchUploadCheck.do?folderId=', 1],
      ['POST', '/file/upload.do?s=nope', 1],
      ['GET', '/no/such/thing', 1],
    ];
    for (const [method, p, code] of cases) {
      const r = await request(`${http}${p}`, { method, cookie: cookie() });
      assert.equal(JSON.parse(r.body.toString()).code, code, p);
    }
    // A content post that is not multipart.
    const up = tree.mkdir(home, 'bad', me.userId);
    const pre = await get(`/file/filePreUpload.do?${q({ fileHash: md5(Buffer.from('x')), fileName: 'x', fileSize: 1, folderId: up.id })}`);
    const { PassThrough } = require('node:stream');
    const raw = new PassThrough();
    raw.end('not a form');
    const r = await request(pre.json.url, { method: 'POST', cookie: cookie(), headers: { 'Content-Type': 'text/plain' }, length: 10, body: raw });
    assert.equal(JSON.parse(r.body.toString()).code, 1);
    const logged = d.log.since(since).filter((e) => e.channel === 'http' && e.error);
    assert.ok(logged.length >= cases.length);
    assert.equal((await get(`/zodozuzu/getOriginFileUrl.do?fileId=${f.id}&version=1`)).json.success, true);
  });
});
