#!/usr/bin/env node
'use strict';
// node bench/transfer.js [SIZE_MIB] [ROUNDS]
//
// Download and upload of one file (1024 MiB unless told otherwise) through the service
// double over loopback, against curl with a static server on the same file: Python's
// http.server for the download, bench/transfer_sink.py (stores the POST body in a file)
// for the upload. curl is the client in both cases. Best of ROUNDS (3) interleaved rounds;
// prints the throughputs and the ratio double/static. Goal: at least 0.7 both ways.
// The double verifies the MD5 of every upload before it answers; a second upload baseline,
// the sink with --md5, does the same work, and its ratio is printed too. MD5 cannot be split
// over threads, so one stream of it bounds any upload that is digested on arrival: its speed
// here (Node's MD5 over the same amount of data in memory) is printed as the upload ceiling.

const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { startDouble } = require('../double');

const MiB = 1024 * 1024;
const sizeMiB = Number(process.argv[2] || 1024);
const rounds = Number(process.argv[3] || 3);

function randomAddress() {
  const b = crypto.randomBytes(3);
  return `127.${1 + (b[0] % 254)}.${b[1]}.${2 + (b[2] % 250)}`;
}

function makeFile(file, size) {
  const fd = fs.openSync(file, 'w');
  const chunk = crypto.randomBytes(MiB);
  for (let left = size, n = 0; left > 0; n++) {
    chunk.writeUInt32LE(n, 0);
    const k = Math.min(left, MiB);
    fs.writeSync(fd, chunk, 0, k);
    left -= k;
  }
  fs.closeSync(fd);
}

function md5File(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('md5');
    fs.createReadStream(file, { highWaterMark: MiB }).on('data', (c) => h.update(c)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

function waitPort(host, port) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const attempt = () => {
      const s = net.connect(port, host, () => {
        s.destroy();
        resolve();
      });
      s.on('error', () => {
        s.destroy();
        if (Date.now() - t0 > 10000) reject(new Error(`nothing listens on ${host}:${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

function freePort(host) {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs curl; resolves with {seconds, body}.
function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-S', '--noproxy', '*', '-w', '\n%{time_total}', ...args], { maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`curl failed: ${stderr || err.message}`));
      const cut = stdout.lastIndexOf('\n');
      return resolve({ seconds: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) });
    });
  });
}

function getJson(url, cookie) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers: { Cookie: cookie } }, (res) => {
      let s = '';
      res.on('data', (c) => { s += c; });
      res.on('end', () => resolve(JSON.parse(s)));
    }).on('error', reject);
  });
}

async function main() {
  const size = sizeMiB * MiB;
  const address = randomAddress();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-bench-'));
  const children = [];
  let d = null;
  try {
    const file = path.join(tmp, 'payload.bin');
    process.stdout.write(`making ${sizeMiB} MiB in ${tmp}...\n`);
    makeFile(file, size);
    const hash = await md5File(file);

    const staticPort = await freePort(address);
    const sinkPort = await freePort(address);
    const md5SinkPort = await freePort(address);
    children.push(spawn('python3', ['-m', 'http.server', String(staticPort), '--bind', address, '--directory', tmp], { stdio: 'ignore' }));
    children.push(spawn('python3', [path.join(__dirname, 'transfer_sink.py'), address, String(sinkPort), path.join(tmp, 'sink.bin')], { stdio: 'ignore' }));
    await waitPort(address, staticPort);
    children.push(spawn('python3', [path.join(__dirname, 'transfer_sink.py'), address, String(md5SinkPort), path.join(tmp, 'sink.bin'), '--md5'], { stdio: 'ignore' }));
    await waitPort(address, sinkPort);
    await waitPort(address, md5SinkPort);

    d = await startDouble({ address, out: null });
    const me = d.account();
    d.tree.user(me.userId).quota = Number.MAX_SAFE_INTEGER;
    const folder = d.tree.mkdir(d.tree.user(me.userId).rootId, 'bench', me.userId);
    const item = d.tree.addFile(folder.id, 'payload.bin', await d.tree.blobs.putFile(file), me.userId);
    const cookie = `${d.cookieName}=${me.sid}`;
    const base = `http://${address}:${d.httpPort}`;

    const form = (name) => ['-H', 'Expect:', '-F', `file=@${file};filename=${name};type=application/octet-stream`,
      '-F', `fileId=${item.id}`, '-F', `fileName=${name}`, '-F', `fileHash=${hash}`, '-F', `folderId=${folder.id}`, '-F', `sid=${me.sid}`];
    const block = crypto.randomBytes(MiB);
    const runs = {
      'md5 in memory': async () => {
        const t0 = process.hrtime.bigint();
        const h = crypto.createHash('md5');
        for (let i = 0; i < sizeMiB; i++) h.update(block);
        h.digest();
        return Number(process.hrtime.bigint() - t0) / 1e9;
      },
      'download static': async () => (await curl(['-o', '/dev/null', `http://${address}:${staticPort}/payload.bin`])).seconds,
      'download double': async () => {
        const a = await getJson(`${base}/zodozuzu/getOriginFileUrl.do?fileId=${item.id}&version=1`, cookie);
        return (await curl(['-o', '/dev/null', a.url])).seconds;
      },
      'upload static': async () => (await curl(['-o', '/dev/null', ...form('payload.bin'), `http://${address}:${sinkPort}/upload`])).seconds,
      'upload md5 sink': async () => (await curl(['-o', '/dev/null', ...form('payload.bin'), `http://${address}:${md5SinkPort}/upload`])).seconds,
      'upload double': async () => {
        const pre = await getJson(`${base}/file/filePreUpload.do?fileHash=${hash}&fileName=payload.bin&fileSize=${size}&fileId=${item.id}&folderId=${folder.id}`, cookie);
        if (!pre.success) throw new Error(`pre-upload refused: ${JSON.stringify(pre)}`);
        const r = await curl(['--cookie', cookie, ...form('payload.bin'), pre.url]);
        const answer = JSON.parse(r.body);
        if (!answer.success) throw new Error(`upload refused: ${r.body}`);
        return r.seconds;
      },
    };
    const best = {};
    for (let i = 0; i < rounds; i++) {
      for (const [name, run] of Object.entries(runs)) {
        const s = await run();
        best[name] = Math.min(best[name] ?? Infinity, s);
        process.stdout.write(`round ${i + 1} ${name.padEnd(16)} ${(sizeMiB / s).toFixed(0).padStart(6)} MiB/s\n`);
      }
    }
    const mibs = (name) => sizeMiB / best[name];
    process.stdout.write('\nbest of each:\n');
    for (const dir of ['download', 'upload']) {
      const ratio = mibs(`${dir} double`) / mibs(`${dir} static`);
      process.stdout.write(`${dir.padEnd(9)} static ${mibs(`${dir} static`).toFixed(0).padStart(6)} MiB/s   double ${mibs(`${dir} double`).toFixed(0).padStart(6)} MiB/s   ratio double/static ${ratio.toFixed(2)} (goal >= 0.70)\n`);
    }
    const r = mibs('upload double') / mibs('upload md5 sink');
    process.stdout.write(`upload    md5 sink ${mibs('upload md5 sink').toFixed(0).padStart(4)} MiB/s   double ${mibs('upload double').toFixed(0).padStart(6)} MiB/s   ratio double/md5 sink ${r.toFixed(2)}\n`);
    const c = mibs('upload double') / mibs('md5 in memory');
    process.stdout.write(`upload    md5 alone ${mibs('md5 in memory').toFixed(0).padStart(3)} MiB/s   double ${mibs('upload double').toFixed(0).padStart(6)} MiB/s   ratio double/md5 alone ${c.toFixed(2)} (the ceiling of a digested upload)\n`);
    const it = d.tree.get(item.id);
    if (it.versions.some((v) => v.md5 !== hash)) throw new Error('a stored version has another digest');
  } finally {
    for (const c of children) c.kill();
    if (d) await d.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`bench failed: ${e.stack || e}\n`);
  process.exit(1);
});
