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
// Each way also prints the processor time of the host's threads and of the double over the
// synchronisation. VOREL_BENCH_PARTS=down,up,memory (the default) chooses the measurements.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { FILE } = require('../double/tree');
const { World } = require('../test/sync/host_world');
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

// Processor seconds (user + system) of the threads of process pid, summed by thread name
// ({ name: { seconds, threads } }). The main thread runs the script side and shows as
// "script"; the module names its task thread "vorel-task" and its pool workers "vorel-pool";
// Node's own workers (libuv's file-system pool among them) are "node".
function threadCpu(pid) {
  const tick = 100;  // USER_HZ
  const out = {};
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
    } catch {
      continue;  // the thread ended meanwhile
    }
    const name = t === String(pid) ? 'script' : stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const entry = out[name] || (out[name] = { seconds: 0, threads: 0 });
    entry.seconds += (Number(f[11]) + Number(f[12])) / tick;
    entry.threads += 1;
  }
  return out;
}

function processCpu(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const v = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(v[11]) + Number(v[12])) / 100;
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

// The time of the first status "已同步" of the folder at or after `since` (milliseconds of the
// wall clock), or null.
function syncedAt(w, folder, since) {
  const s = w.statuses.find((x) => x.start === w.hostStarts && x.task === folder.syncId && x.text === '已同步' && x.at >= since);
  return s ? s.at : null;
}

// doneAt (optional): the wall-clock time at which done() became true, when the caller knows
// it exactly (the double sees the last file arrive). The synchronisation then ends with the
// first "已同步" after that moment, as the host reported it: a poll sees the status of its own
// moment only, and the host's next round (which lists the files just uploaded, and says so in
// its status) often began before the poll came. Without doneAt, at the poll that finds done()
// and the status "已同步" together.
async function timedSync(w, folder, done, doneAt = null) {
  const t0 = process.hrtime.bigint();
  const wall0 = Date.now();
  const own0 = processCpu(process.pid);
  const host = await w.startHost();
  let peak = 0;
  let end = null;
  await until(() => {
    peak = Math.max(peak, peakRssMb(host.child.pid));
    if (!done()) return false;
    if (doneAt) {
      end = syncedAt(w, folder, doneAt());
      return end !== null;
    }
    const s = w.lastStatus(folder.syncId);
    return s && s.text === '已同步';
  }, { timeout: 1800000, interval: 250, what: 'the first synchronisation' });
  const polled = Number(process.hrtime.bigint() - t0) / 1e9;
  const seconds = end !== null ? (end - wall0) / 1000 : polled;
  // The processor time of the host's threads and of this process (the double) over the run.
  const threads = threadCpu(host.child.pid);
  const doubleCpu = processCpu(process.pid) - own0;
  peak = Math.max(peak, peakRssMb(host.child.pid));
  const off = w.disagreement(folder).lines;
  if (off.length) throw new Error(`the folder did not converge:\n${off.slice(0, 20).join('\n')}`);
  const heap = await w.hostMemory();
  await w.killHost();
  return { seconds, polled, lastFile: doneAt ? (doneAt() - wall0) / 1000 : null, peak, heap, threads, doubleCpu };
}

// A fresh double and account for each measurement, so that every one starts from the same
// server tree (the double's costs grow with its tree).
async function freshWorld() {
  const w = await World.create({ heartbeatSec: 10, engineLog: process.env.VOREL_BENCH_LOG || '/dev/null' });
  const cookieFile = path.join(w.base, 'cookies.txt');
  fs.writeFileSync(cookieFile, w.double.cookieFile(w.user.userId));
  w.fileServer = `https://${w.address}:${w.double.httpsPort}`;
  // Per transfer: "next" in a config file starts a transfer without the options before it.
  w.curlEach = `cacert = ${q(w.double.caFile)}\ncookie = ${q(cookieFile)}\nfail\n`;
  w.work = path.join(w.base, 'curl');
  fs.mkdirSync(w.work);
  // TLS connections the file server accepted: what the clients' connection reuse costs.
  w.connections = 0;
  w.double.fileServer.https.on('secureConnection', () => { w.connections += 1; });
  return w;
}

// FILES server files in FOLDERS folders below a new folder `name`.
async function serverFiles(w, name) {
  const tree = w.tree;
  const top = tree.mkdir(w.rootId, name, w.user.userId);
  const files = [];
  for (let f = 0; f < FOLDERS; f += 1) {
    const dir = tree.mkdir(top.id, `d${f}`, w.user.userId);
    for (let i = f; i < FILES; i += FOLDERS) files.push(tree.addFile(dir.id, `f${i}.bin`, await tree.blobs.putBuffer(content(i)), w.user.userId));
  }
  return { top, files };
}

async function within(fn) {
  const w = await freshWorld();
  try {
    const r = await fn(w);
    return { ...r, connections: w.connections };
  } finally {
    await w.close({ keep: !!process.env.VOREL_BENCH_KEEP });
  }
}

const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

async function engineDownload(w) {
  const { top } = await serverFiles(w, 'Remote');
  const remote = await w.addFolder('Remote', { serverId: top.id });
  return timedSync(w, remote, () => countFiles(remote.localPath) === FILES);
}

// curl: the content URL of every file, then every content.
async function curlDownload(w) {
  const { files } = await serverFiles(w, 'Remote');
  fs.mkdirSync(path.join(w.work, 'urls'));
  fs.mkdirSync(path.join(w.work, 'got'));
  fs.writeFileSync(path.join(w.work, 'down1.cfg'), files.map((it, i) => `${w.curlEach}url = ${q(`${w.fileServer}/zodozuzu/getOriginFileUrl.do?fileId=${it.id}&version=${it.currentVersion}`)}\noutput = ${q(`urls/${i}.json`)}\n`).join('next\n'));
  const t0 = process.hrtime.bigint();
  const own0 = processCpu(process.pid);
  await curl(['-K', 'down1.cfg'], w.work);
  fs.writeFileSync(path.join(w.work, 'down2.cfg'), files.map((it, i) => {
    const u = JSON.parse(fs.readFileSync(path.join(w.work, 'urls', `${i}.json`), 'utf8')).url;
    return `${w.curlEach}url = ${q(u)}\noutput = ${q(`got/${i}.bin`)}\n`;
  }).join('next\n'));
  await curl(['-K', 'down2.cfg'], w.work);
  const s = seconds(t0);
  const doubleCpu = processCpu(process.pid) - own0;
  if (fs.readdirSync(path.join(w.work, 'got')).length !== FILES) throw new Error('curl did not fetch every file');
  return { seconds: s, doubleCpu };
}

function localFiles(dir) {
  const out = [];
  for (let f = 0; f < FOLDERS; f += 1) fs.mkdirSync(path.join(dir, `d${f}`), { recursive: true });
  for (let i = 0; i < FILES; i += 1) {
    const b = content(FILES + i);
    const file = path.join(dir, `d${i % FOLDERS}`, `f${i}.bin`);
    fs.writeFileSync(file, b);
    out.push({ file, md5: md5(b), folder: i % FOLDERS, name: `f${i}.bin` });
  }
  return out;
}

async function engineUpload(w) {
  const top = w.tree.mkdir(w.rootId, 'Local', w.user.userId);
  const local = await w.addFolder('Local', { serverId: top.id });
  localFiles(local.localPath);
  // The moment the last file arrives: the tree tells of every new file below the folder.
  const arrived = new Set();
  let last = null;
  w.tree.onChange((kind, it) => {
    if (kind !== 'create' || it.type !== FILE || arrived.has(it.id) || !w.tree.isBelow(it, top.id)) return;
    arrived.add(it.id);
    if (arrived.size === FILES) last = Date.now();
  });
  return timedSync(w, local, () => serverFileCount(w.tree, top.id) === FILES, () => last);
}

// curl: the pre-upload of every file into its folder (made beforehand, as the engine makes
// them through the session), then every content post.
async function curlUpload(w) {
  const tree = w.tree;
  const top = tree.mkdir(w.rootId, 'Local', w.user.userId);
  const dirs = Array.from({ length: FOLDERS }, (_, f) => tree.mkdir(top.id, `d${f}`, w.user.userId).id);
  const files = localFiles(path.join(w.base, 'upload-src'));
  fs.mkdirSync(path.join(w.work, 'pre'));
  fs.writeFileSync(path.join(w.work, 'up1.cfg'), files.map((f, i) => `${w.curlEach}url = ${q(`${w.fileServer}/file/filePreUpload.do?fileHash=${f.md5}&fileName=${f.name}&fileSize=${SIZE}&folderId=${dirs[f.folder]}`)}\noutput = ${q(`pre/${i}.json`)}\n`).join('next\n'));
  const t0 = process.hrtime.bigint();
  const own0 = processCpu(process.pid);
  await curl(['-K', 'up1.cfg'], w.work);
  fs.writeFileSync(path.join(w.work, 'up2.cfg'), files.map((f, i) => {
    const u = JSON.parse(fs.readFileSync(path.join(w.work, 'pre', `${i}.json`), 'utf8')).url;
    return [`${w.curlEach}url = ${q(u)}`, 'header = "Expect:"', `form = ${q(`file=@${f.file};type=application/octet-stream`)}`,
      `form = ${q(`fileName=${f.name}`)}`, `form = ${q(`fileHash=${f.md5}`)}`, `form = ${q(`folderId=${dirs[f.folder]}`)}`,
      `form = ${q(`sid=${w.user.sid}`)}`, 'output = "/dev/null"', ''].join('\n');
  }).join('next\n'));
  await curl(['-K', 'up2.cfg'], w.work);
  const s = seconds(t0);
  const doubleCpu = processCpu(process.pid) - own0;
  if (serverFileCount(tree, top.id) !== FILES) throw new Error('curl did not upload every file');
  return { seconds: s, doubleCpu };
}

// The host with one empty folder: its own peak memory.
async function emptyHost(w) {
  const empty = await w.addFolder('Empty');
  const host = await w.startHost();
  await until(() => w.lastStatus(empty.syncId)?.text === '已同步', { timeout: 60000, what: 'the empty folder' });
  const peak = peakRssMb(host.child.pid);
  const heap = await w.hostMemory();
  await w.killHost();
  return { peak, heap };
}

// VOREL_BENCH_PARTS: some of "down", "up", "memory" (all unless told otherwise).
const PARTS = new Set((process.env.VOREL_BENCH_PARTS || 'down,up,memory').split(','));

async function main() {
  const base = PARTS.has('memory') ? await within(emptyHost) : null;
  const down = PARTS.has('down') ? { curl: await within(curlDownload), engine: await within(engineDownload) } : null;
  const up = PARTS.has('up') ? { engine: await within(engineUpload), curl: await within(curlUpload) } : null;

  const rate = (s) => FILES / s;
  const line = (name, engine, b) => `${name}: engine ${engine.seconds.toFixed(1)} s (${rate(engine.seconds).toFixed(0)} files/s, `
    + `${engine.connections} TLS connections), curl ${b.seconds.toFixed(1)} s (${rate(b.seconds).toFixed(0)} files/s, `
    + `${b.connections} TLS connections), ratio engine/curl ${(b.seconds / engine.seconds).toFixed(2)} (goal >= 0.80)`;
  // Where the processor time went: the host's threads and the double's process (this one;
  // it also runs the benchmark's own checks, a small part).
  const cpu = (engine, b) => {
    const threads = Object.entries(engine.threads).sort((x, y) => y[1].seconds - x[1].seconds)
      .map(([k, v]) => `${k}${v.threads > 1 ? ` (${v.threads} threads)` : ''} ${v.seconds.toFixed(1)}`).join(', ');
    return `  processor seconds: host ${threads}; double ${engine.doubleCpu.toFixed(1)} (with curl ${b.doubleCpu.toFixed(1)})`;
  };
  const mem = (m) => `${m.peak.toFixed(0)} MB (JS heap at the end ${m.heap ? (m.heap.heapUsed / 1048576).toFixed(0) : '?'} MB)`;
  process.stdout.write(`first synchronisation of ${FILES} files of ${SIZE} bytes in ${FOLDERS} folders, each measured on a fresh double\n`);
  if (down) process.stdout.write(`${line('remote files (download)', down.engine, down.curl)}\n${cpu(down.engine, down.curl)}\n`);
  if (up) {
    process.stdout.write(`${line('local files (upload)  ', up.engine, up.curl)}\n${cpu(up.engine, up.curl)}\n`);
    process.stdout.write(`  the last file on the server at ${up.engine.lastFile.toFixed(2)} s, the status "已同步" at ${up.engine.seconds.toFixed(2)} s, `
      + `seen by the benchmark's poll at ${up.engine.polled.toFixed(2)} s\n`);
  }
  if (base && down && up) {
    process.stdout.write(`host peak memory: download ${mem(down.engine)}, upload ${mem(up.engine)} (goal < 150 MB); `
      + `with one empty folder ${mem(base)}, ratio ${(Math.max(down.engine.peak, up.engine.peak) / base.peak).toFixed(2)}\n`);
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
