#!/usr/bin/env node
'use strict';
// node bench/idle.js [FOLDERS] [ITEMS] [SECONDS]
//
// The idle cost of the host: FOLDERS sync folders (10 unless told otherwise) of ITEMS items
// each (10,000: folders of 99 files and the folders themselves), synchronised first, then
// SECONDS (120) with nothing changing: rounds, heartbeats, touch and the watchdog only. Prints
// the processor time the host process used (user + system, from /proc) as a share of one
// core (goal: under 1%), and the same for the host with one empty sync folder measured for
// the same time in the same run (the cost of the process itself: Node, the script side's
// timers, the session), with the ratio.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');

const { World } = require('../test/sync/host_world');
const { until } = require('../test/helpers/wait');

const FOLDERS = Number(process.argv[2] || 10);
const ITEMS = Number(process.argv[3] || 10000);
const SECONDS = Number(process.argv[4] || 120);
const PER_FOLDER = 100; // one folder and 99 files
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}

// The processor time over `seconds`, and its share of one core in each window of 10 s: the
// garbage collections that follow the end of a synchronisation (V8 shrinking the heap once
// the allocations stop) land in one or two windows, the rest is the steady cost.
async function measure(w, seconds) {
  const pid = w.host.child.pid;
  const c0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  const windows = [];
  for (let left = seconds; left > 0; left -= 10) {
    const c = cpuSeconds(pid);
    const t = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, Math.min(10, left) * 1000));
    windows.push((cpuSeconds(pid) - c) / (Number(process.hrtime.bigint() - t) / 1e9));
  }
  const used = cpuSeconds(pid) - c0;
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  if (w.hostDied()) throw new Error(`the host ended: ${JSON.stringify(w.hostDied())}`);
  return { used, wall, share: used / wall, windows };
}

async function main() {
  // The server's own pace of rounds (no "interval" in its answers), as a client meets it.
  const w = await World.create({ heartbeatSec: 10, serverInterval: null, engineLog: process.env.VOREL_BENCH_LOG || '/dev/null' });
  const tree = w.tree;
  const me = w.user.userId;
  try {
    // Baseline: the same host with one empty folder.
    const empty = await w.addFolder('Empty');
    await w.startHost();
    await until(() => w.lastStatus(empty.syncId)?.text === '已同步', { timeout: 60000, what: 'the empty folder' });
    const base = await measure(w, SECONDS);
    await w.killHost();

    const folders = [];
    for (let f = 0; f < FOLDERS; f += 1) {
      const top = tree.mkdir(w.rootId, `Idle ${f}`, me);
      for (let d = 0; d < ITEMS / PER_FOLDER; d += 1) {
        const dir = tree.mkdir(top.id, `d${d}`, me);
        for (let i = 1; i < PER_FOLDER; i += 1) {
          tree.addFile(dir.id, `f${i}.txt`, await tree.blobs.putBuffer(Buffer.from(`${f}/${d}/${i} ${crypto.randomBytes(6).toString('hex')}`)), me);
        }
      }
      folders.push(await w.addFolder(`Idle ${f}`, { serverId: top.id }));
    }
    const t0 = Date.now();
    await w.startHost();
    // Synchronised: each folder's status says so and its three views agree; converged() then
    // also waits for two quiet rounds, which are no part of the synchronisation's time.
    await until(() => folders.every((f) => w.lastStatus(f.syncId)?.text === '已同步' && !w.disagreement(f).lines.length),
      { timeout: 3600000, interval: 1000, what: 'the folders to synchronise' });
    const took = Date.now() - t0;
    for (const folder of folders) await w.converged(folder, { timeout: 3600000 });
    process.stdout.write(`${FOLDERS} folders of ${ITEMS} items synchronised in ${(took / 1000).toFixed(0)} s\n`);
    const busy = await measure(w, SECONDS);
    for (const folder of folders) {
      const off = w.disagreement(folder).lines;
      if (off.length) throw new Error(`${folder.name} changed while idle:\n${off.slice(0, 10).join('\n')}`);
    }
    const pct = (x) => `${(x * 100).toFixed(3)}%`;
    process.stdout.write(`idle for ${busy.wall.toFixed(0)} s: host used ${busy.used.toFixed(2)} s of processor time, ${pct(busy.share)} of one core (goal < 1%)\n`);
    process.stdout.write(`each 10 s: ${busy.windows.map(pct).join(' ')}\n`);
    process.stdout.write(`baseline, one empty folder for ${base.wall.toFixed(0)} s: ${base.used.toFixed(2)} s, ${pct(base.share)} of one core; ratio ${(busy.share / Math.max(base.share, 1e-9)).toFixed(2)}\n`);
  } finally {
    await w.close({ keep: !!process.env.VOREL_BENCH_KEEP });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
