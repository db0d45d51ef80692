#!/usr/bin/env node
'use strict';
// node bench/first_sync.js [FILES] [SIZE]
//
// The first synchronisation of FILES small files (10,000 of 4096 bytes unless told otherwise)
// through the whole engine (a host process with the module and the reference script side)
// against the service double on a loopback address, both ways:
//   - remote: the files are on the server (in 20 folders), the local folder is empty;
//   - local: the files are in the local folder, the server folder is empty.
// Baseline: curl --parallel --parallel-max 6 making the same file-server requests to the same
// double (download: the content-URL request and the content; upload: the pre-upload and the
// content post), timed the same way. Prints files per second of both and the ratio
// engine/curl (goal: at least 0.8), and the peak resident memory of the host during each
// synchronisation (goal: under 150 MB) against the host's own with an empty sync folder.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { World } = require('../test/sync/world');
const { until } = require('../test/helpers/wait');

const FILES = Number(process.argv[2] || 10000);
const SIZE = Number(process.argv[3] || 4096);
const FOLDERS = 20;
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

function content(n) {
  const b = crypto.randomBytes(SIZE);
  b.write(`file ${n}\n`);
  return b;
}

function peakRssMb(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(s)[1]) / 1024;
}

function curl(args, cwd) {
  return new Promise((resolve, reject) => {
    const c = spawn('curl', ['--parallel', '--parallel-max', '6', '-sS', ...args], { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    c.stderr.on('data', (d) => { err += d; });
    c.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`curl ended with ${code}: ${err.slice(-500)}`))));
  });
}

// Config values for curl -K, quoted.
const q = (s) => `"${String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

function countFiles(dir) {
  let n = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.name.startsWith('.')) continue;
    if (e.isDirectory()) n += countFiles(path.join(dir, e.name));
    else if (e.isFile() && !e.name.endsWith('.voreltemp')) n += 1;
  }
  return n;
}

function serverFileCount(tree, id) {
  let n = 0;
  for (const c of tree.get(id).children) {
    const it = tree.get(c);
    if (it.status !== 0) continue;
    n += it.type === 2 ? serverFileCount(tree, it.id) : 1;
  }
  return n;
}

async function timedSync(w, folder, done) {
  const t0 = process.hrtime.bigint();
  const host = await w.startHost();
  let peak = 0;
  await until(() => {
    peak = Math.max(peak, peakRssMb(host.child.pid));
    const s = w.lastStatus(folder.syncId);
    return done() && s && s.text === '已同步';
  }, { timeout: 1800000, interval: 50, what: 'the first synchronisation' });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  peak = Math.max(peak, peakRssMb(host.child.pid));
  const off = w.disagreement(folder).lines;
  if (off.length) throw new Error(`the folder did not converge:\n${off.slice(0, 20).join('\n')}`);
  await w.killHost();
  return { seconds, peak };
}

async function main() {
  const w = await World.create({ heartbeatSec: 10, engineLog: '/dev/null' });
  const tree = w.tree;
  const me = w.user.userId;
  const cookieFile = path.join(w.base, 'cookies.txt');
  fs.writeFileSync(cookieFile, w.double.cookieFile(me));
  const host = `https://${w.address}:${w.double.httpsPort}`;
  // Per transfer: "next" in a config file starts a transfer without the options before it.
  const each = `cacert = ${q(w.double.caFile)}\ncookie = ${q(cookieFile)}\nfail\n`;
  try {
    // The host alone, with one empty folder: its own peak memory.
    const empty = await w.addFolder('Empty');
    const idle = await w.startHost();
    await until(() => w.lastStatus(empty.syncId)?.text === '已同步', { timeout: 60000, what: 'the empty folder' });
    const basePeak = peakRssMb(idle.child.pid);
    await w.killHost();

    // ---- remote files, downloaded ----
    const remoteTop = tree.mkdir(w.rootId, 'Remote', me);
    const serverFiles = [];
    for (let f = 0; f < FOLDERS; f += 1) {
      const dir = tree.mkdir(remoteTop.id, `d${f}`, me);
      for (let i = f; i < FILES; i += FOLDERS) {
        const it = tree.addFile(dir.id, `f${i}.bin`, await tree.blobs.putBuffer(content(i)), me);
        serverFiles.push(it);
      }
    }
    tree.flush?.();
    const remote = await w.addFolder('Remote', { serverId: remoteTop.id });
    const down = await timedSync(w, remote, () => countFiles(remote.localPath) === FILES);

    // curl: the content URL of every file, then every content.
    const work = path.join(w.base, 'curl');
    fs.mkdirSync(path.join(work, 'urls'), { recursive: true });
    fs.mkdirSync(path.join(work, 'got'));
    const cfg1 = serverFiles.map((it, i) => `${each}url = ${q(`${host}/zodozuzu/getOriginFileUrl.do?fileId=${it.id}&version=${it.currentVersion}`)}\noutput = ${q(`urls/${i}.json`)}\n`).join('next\n');
    fs.writeFileSync(path.join(work, 'down1.cfg'), cfg1);
    const c0 = process.hrtime.bigint();
    await curl(['-K', 'down1.cfg'], work);
    const cfg2 = serverFiles.map((it, i) => {
      const u = JSON.parse(fs.readFileSync(path.join(work, 'urls', `${i}.json`), 'utf8')).url;
      return `${each}url = ${q(u)}\noutput = ${q(`got/${i}.bin`)}\n`;
    }).join('next\n');
    fs.writeFileSync(path.join(work, 'down2.cfg'), cfg2);
    await curl(['-K', 'down2.cfg'], work);
    const curlDown = Number(process.hrtime.bigint() - c0) / 1e9;
    if (fs.readdirSync(path.join(work, 'got')).length !== FILES) throw new Error('curl did not fetch every file');

    // ---- local files, uploaded ----
    const localTop = tree.mkdir(w.rootId, 'Local', me);
    const local = await w.addFolder('Local', { serverId: localTop.id });
    const srcDir = path.join(w.base, 'upload-src');
    fs.mkdirSync(srcDir);
    for (let f = 0; f < FOLDERS; f += 1) fs.mkdirSync(path.join(local.localPath, `d${f}`));
    const sums = [];
    for (let i = 0; i < FILES; i += 1) {
      const b = content(FILES + i);
      fs.writeFileSync(path.join(local.localPath, `d${i % FOLDERS}`, `f${i}.bin`), b);
      fs.writeFileSync(path.join(srcDir, `f${i}.bin`), b);
      sums.push(md5(b));
    }
    const up = await timedSync(w, local, () => serverFileCount(tree, localTop.id) === FILES);

    // curl: the pre-upload of every file into a folder of its own, then every content post.
    const curlTop = tree.mkdir(w.rootId, 'CurlUpload', me);
    const dirs = Array.from({ length: FOLDERS }, (_, f) => tree.mkdir(curlTop.id, `d${f}`, me).id);
    fs.mkdirSync(path.join(work, 'pre'));
    const pre = sums.map((h, i) => `${each}url = ${q(`${host}/file/filePreUpload.do?fileHash=${h}&fileName=f${i}.bin&fileSize=${SIZE}&folderId=${dirs[i % FOLDERS]}`)}\noutput = ${q(`pre/${i}.json`)}\n`).join('next\n');
    fs.writeFileSync(path.join(work, 'up1.cfg'), pre);
    const u0 = process.hrtime.bigint();
    await curl(['-K', 'up1.cfg'], work);
    const posts = sums.map((h, i) => {
      const u = JSON.parse(fs.readFileSync(path.join(work, 'pre', `${i}.json`), 'utf8')).url;
      return [`${each}url = ${q(u)}`, 'header = "Expect:"', `form = ${q(`file=@${path.join(srcDir, `f${i}.bin`)};type=application/octet-stream`)}`,
        `form = ${q(`fileName=f${i}.bin`)}`, `form = ${q(`fileHash=${h}`)}`, `form = ${q(`folderId=${dirs[i % FOLDERS]}`)}`,
        `form = ${q(`sid=${w.user.sid}`)}`, 'output = "/dev/null"', ''].join('\n');
    }).join('next\n');
    fs.writeFileSync(path.join(work, 'up2.cfg'), posts);
    await curl(['-K', 'up2.cfg'], work);
    const curlUp = Number(process.hrtime.bigint() - u0) / 1e9;
    if (serverFileCount(tree, curlTop.id) !== FILES) throw new Error('curl did not upload every file');

    const rate = (s) => FILES / s;
    const line = (name, engine, base) => `${name}: engine ${engine.toFixed(1)} s (${rate(engine).toFixed(0)} files/s), `
      + `curl ${base.toFixed(1)} s (${rate(base).toFixed(0)} files/s), ratio engine/curl ${(base / engine).toFixed(2)} (goal >= 0.80)`;
    process.stdout.write(`first synchronisation of ${FILES} files of ${SIZE} bytes in ${FOLDERS} folders\n`);
    process.stdout.write(`${line('remote files (download)', down.seconds, curlDown)}\n`);
    process.stdout.write(`${line('local files (upload)  ', up.seconds, curlUp)}\n`);
    process.stdout.write(`host peak memory: download ${down.peak.toFixed(0)} MB, upload ${up.peak.toFixed(0)} MB `
      + `(goal < 150 MB); with one empty folder ${basePeak.toFixed(0)} MB, ratio ${(Math.max(down.peak, up.peak) / basePeak).toFixed(2)}\n`);
  } finally {
    await w.close({ keep: !!process.env.VOREL_BENCH_KEEP });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
