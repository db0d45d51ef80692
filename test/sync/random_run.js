'use strict';
// The seeded random run: random changes on both sides of one sync folder (local ones through
// the file system, seen by the script side's watcher or by the next scan; server ones as
// another client of the same user would make them), random faults of the service double, and
// the host killed with SIGKILL at random points and started again. At the end, with every
// fault lifted, the folder must converge: local tree == server tree == folder database, every
// content written that nothing later replaced or removed still exists (in place or as a
// conflict copy), and no content exists twice.
//
// The sequence of changes follows from the seed; the interleaving with the engine's threads
// does not, so a failing seed may need a few replays. Each seed runs in a child process (a
// stuck engine or host cannot take the others with it).
//
//   node test/sync/random_run.js [--seeds 1-40 | --seed 7] [--steps 60] [--jobs 2] [--keep]
//
// prints one line per seed and, at the end, the seeds that failed with the command that
// replays one. --keep leaves the folders of failed seeds (engine log, databases, both trees)
// in place and prints where they are.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { World, md5, contentsBelow } = require('./host_world');

const POMELO_ROUTES = [
  'zodOzuzu.fileHandler.createDir', 'zodOzuzu.fileHandler.deleteByIds', 'zodOzuzu.fileHandler.rename',
  'zodOzuzu.fileHandler.move', 'zodOzuzu.fileHandler.lockFile', 'zodOzuzu.fileHandler.unLockFile',
  'zodOzuzu.fileHandler.sendUploadsCompletedMessage', 'zodOzuzu.fileExHandler.getRedisFileModifyTime',
  'zodOzuzu.fileHandler.getAllTouchedItemsByFolder',
];
const FILE_ENDPOINTS = [
  '/zodozuzu/getOriginFileUrl.do', '/file/filePreUpload.do', '/file/isFileCanSecUpload.do',
  '/file/preBlockUpload.do', '/file/batchUploadCheck.do', 'content', 'upload',
];
// Names with the characters that paths, SQL and URLs treat specially (none of those that
// local names may not hold on every platform: the engine leaves such server items out).
const NAME_STEMS = ['a', 'notes', 'b c', '文件', "it's", '100%', 'x_y', 'Ünï', 'a+b=c', '#h&k'];

// mulberry32: small, fast and the same everywhere.
function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    chance: (p) => next() < p,
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// One seeded run. Resolves {seed, ok, problems, stats, base}.
async function runSeed(seed, { steps = 40, keep = false, log = () => {} } = {}) {
  const rnd = prng(seed);
  const w = await World.create({ heartbeatSec: 2 });
  const folder = await w.addFolder('Sync');
  const tree = w.tree;
  const me = w.user.userId;
  const stats = { local: 0, server: 0, faults: 0, kills: 0 };
  // problems: the run did not converge, made duplicates or broke; losses: a content that
  // must have survived is missing from the synchronised tree.
  const problems = [];
  const losses = [];

  // Every content written is unique: md5 -> what wrote it. `alive` holds the contents that
  // must survive; one leaves it only when its own side replaced or removed it knowingly.
  const written = new Map();
  const alive = new Set();
  let counter = 0;
  const newContent = () => {
    counter += 1;
    const size = rnd.chance(0.1) ? 200000 + rnd.int(600000) : rnd.int(3000);
    const head = Buffer.from(`seed ${seed} content ${counter}\n`);
    const body = Buffer.alloc(size);
    for (let i = 0; i < size; i += 1) body[i] = 97 + ((i * 7 + counter) % 26);
    const buf = Buffer.concat([head, body]);
    const sum = md5(buf);
    written.set(sum, `content ${counter}`);
    alive.add(sum);
    return buf;
  };
  const release = (sum) => alive.delete(sum);
  const newName = (ext) => `${rnd.pick(NAME_STEMS)} ${(counter + 1).toString(36)}${ext}`;

  // ---- local changes ----
  const localItems = () => {
    const out = [];
    const walk = (abs, rel) => {
      let entries = [];
      try {
        entries = fs.readdirSync(abs, { withFileTypes: true });
      } catch {
        return;
      }
      for (const e of entries) {
        if (e.name.startsWith('.') || e.name.endsWith('.voreltemp')) continue;
        const r = rel ? `${rel}/${e.name}` : e.name;
        out.push({ rel: r, abs: path.join(abs, e.name), dir: e.isDirectory() });
        if (e.isDirectory()) walk(path.join(abs, e.name), r);
      }
    };
    walk(folder.localPath, '');
    return out;
  };
  const releaseLocal = (abs) => {
    const st = fs.lstatSync(abs, { throwIfNoEntry: false });
    if (!st) return;
    if (st.isDirectory()) {
      for (const n of fs.readdirSync(abs)) releaseLocal(path.join(abs, n));
    } else if (st.isFile()) {
      try {
        release(md5(fs.readFileSync(abs)));
      } catch { /* gone meanwhile */ }
    }
  };
  // A rename onto the name of a file replaces that file (names repeat: they count contents,
  // not changes): the user replaced its content knowingly. Onto a folder it fails and the
  // change is left out.
  const renameOver = (from, to) => {
    const target = fs.lstatSync(to, { throwIfNoEntry: false });
    const source = fs.lstatSync(from);
    if (target && target.isFile() && source.isFile()) {
      log('    (replacing the file there)');
      releaseLocal(to);
    }
    fs.renameSync(from, to);
  };
  const localFolders = () => [{ rel: '', abs: folder.localPath, dir: true }, ...localItems().filter((i) => i.dir)];

  const localOps = {
    createFile() {
      const dir = rnd.pick(localFolders());
      const name = newName('.txt');
      const abs = path.join(dir.abs, name);
      // A rename just before took the same name (names count contents): the new content
      // replaces that file, as the user knowingly did.
      if (fs.lstatSync(abs, { throwIfNoEntry: false })?.isFile()) {
        log('    (replacing the file there)');
        releaseLocal(abs);
      }
      fs.writeFileSync(abs, newContent());
      log(`  ${dir.rel}/${name}: content ${counter}`);
    },
    modifyFile() {
      const files = localItems().filter((i) => !i.dir);
      if (!files.length) return localOps.createFile();
      const f = rnd.pick(files);
      releaseLocal(f.abs);
      log(`  ${f.rel}: content ${counter + 1}`);
      if (rnd.chance(0.3)) {
        // As an editor saves: a temporary file renamed over the old one.
        const tmp = path.join(path.dirname(f.abs), `.~${path.basename(f.abs)}`);
        fs.writeFileSync(tmp, newContent());
        fs.renameSync(tmp, f.abs);
      } else {
        fs.writeFileSync(f.abs, newContent());
      }
      return undefined;
    },
    makeFolder() {
      const dir = rnd.pick(localFolders());
      const abs = path.join(dir.abs, newName(''));
      log(`  ${path.relative(folder.localPath, abs)}`);
      fs.mkdirSync(abs);
      for (let i = rnd.int(3); i > 0; i -= 1) {
        const name = newName('.bin');
        fs.writeFileSync(path.join(abs, name), newContent());
        log(`  ${path.relative(folder.localPath, abs)}/${name}: content ${counter}`);
      }
    },
    rename() {
      const items = localItems();
      if (!items.length) return localOps.createFile();
      const it = rnd.pick(items);
      const to = path.join(path.dirname(it.abs), newName(it.dir ? '' : '.txt'));
      log(`  ${it.rel} -> ${path.relative(folder.localPath, to)}`);
      renameOver(it.abs, to);
      return undefined;
    },
    move() {
      const items = localItems();
      if (!items.length) return localOps.makeFolder();
      const it = rnd.pick(items);
      const targets = localFolders().filter((d) => d.abs !== path.dirname(it.abs)
        && d.abs !== it.abs && !d.abs.startsWith(it.abs + path.sep));
      if (!targets.length) return undefined;
      const to = rnd.pick(targets);
      log(`  ${it.rel} -> ${to.rel}/`);
      renameOver(it.abs, path.join(to.abs, path.basename(it.abs)));
      return undefined;
    },
    remove() {
      const items = localItems();
      if (!items.length) return undefined;
      const it = rnd.pick(items);
      log(`  ${it.rel}`);
      releaseLocal(it.abs);
      releaseServerPath(it.rel);
      fs.rmSync(it.abs, { recursive: true, force: true });
      return undefined;
    },
  };

  // ---- server changes, as another client of the same user ----
  const serverItems = () => {
    const out = [];
    const walk = (id, rel) => {
      for (const cid of tree.get(id).children) {
        const c = tree.get(cid);
        if (!c || c.status !== 0) continue;
        const r = rel ? `${rel}/${c.name}` : c.name;
        out.push({ id: c.id, rel: r, dir: c.type === 2 });
        if (c.type === 2) walk(c.id, r);
      }
    };
    walk(folder.serverId, '');
    return out;
  };
  const serverFolders = () => [{ id: folder.serverId, rel: '', dir: true }, ...serverItems().filter((i) => i.dir)];
  const currentMd5 = (it) => {
    const v = it.versions.find((x) => x.version === it.currentVersion) || it.versions[it.versions.length - 1];
    return v ? v.md5 : null;
  };
  const releaseServer = (id) => {
    const it = tree.get(id);
    if (it.type === 2) {
      for (const c of it.children) if (tree.get(c).status === 0) releaseServer(c);
    } else {
      release(currentMd5(it));
    }
  };
  // A removal on one side takes the item's contents on the other side with it when the
  // other side still has them at that path.
  function releaseServerPath(rel) {
    const it = serverItems().find((i) => i.rel === rel);
    if (it) releaseServer(it.id);
  }
  const putBlob = (buf) => tree.blobs.putBuffer(buf);

  const serverOps = {
    async addFile() {
      const dir = rnd.pick(serverFolders());
      const blob = await putBlob(newContent());
      const name = newName('.txt');
      log(`  ${dir.rel}/${name}: content ${counter}`);
      tree.addFile(dir.id, name, blob, me);
    },
    async newVersion() {
      const files = serverItems().filter((i) => !i.dir);
      if (!files.length) return serverOps.addFile();
      const f = rnd.pick(files);
      log(`  ${f.rel}: content ${counter + 1}`);
      releaseServer(f.id);
      tree.newVersion(f.id, await putBlob(newContent()), me);
      return undefined;
    },
    async mkdir() {
      const dir = rnd.pick(serverFolders());
      const made = tree.mkdir(dir.id, newName(''), me);
      log(`  ${dir.rel}/${made.name}`);
      for (let i = rnd.int(3); i > 0; i -= 1) {
        const name = newName('.bin');
        tree.addFile(made.id, name, await putBlob(newContent()), me);
        log(`  ${dir.rel}/${made.name}/${name}: content ${counter}`);
      }
    },
    rename() {
      const items = serverItems();
      if (!items.length) return serverOps.mkdir();
      const it = rnd.pick(items);
      const name = newName(it.dir ? '' : '.txt');
      log(`  ${it.rel} -> ${name}`);
      tree.rename(it.id, name);
      return undefined;
    },
    move() {
      const items = serverItems();
      if (!items.length) return undefined;
      const it = rnd.pick(items);
      const targets = serverFolders().filter((d) => d.id !== it.id && d.id !== tree.get(it.id).parentId
        && !(d.rel + '/').startsWith(it.rel + '/'));
      if (!targets.length) return undefined;
      const to = rnd.pick(targets);
      log(`  ${it.rel} -> ${to.rel}/`);
      tree.move(it.id, to.id);
      return undefined;
    },
    remove() {
      const items = serverItems();
      if (!items.length) return undefined;
      const it = rnd.pick(items);
      log(`  ${it.rel}`);
      releaseServer(it.id);
      const local = path.join(folder.localPath, ...it.rel.split('/'));
      releaseLocal(local);
      tree.remove(it.id);
      return undefined;
    },
  };

  const FAULT_KINDS = [
    () => ({ reset: true }),
    () => ({ noAnswer: true }),
    () => ({ delayMs: 200 + rnd.int(3000) }),
    () => ({ code: rnd.pick([1, 500]) }),
    () => ({ malformed: true }),
  ];
  const CONTENT_FAULTS = [
    () => ({ code: rnd.pick([404, 500, 503]) }),
    () => ({ truncateAfterBytes: rnd.int(3000) }),
    () => ({ reset: true }),
  ];
  const injectFault = () => {
    const name = rnd.pick([...POMELO_ROUTES, ...FILE_ENDPOINTS]);
    const kind = name === 'content' ? rnd.pick(CONTENT_FAULTS)() : rnd.pick(FAULT_KINDS)();
    const fault = { ...kind, times: 1 + rnd.int(3), after: rnd.int(3) };
    w.double.faults.set(name, fault);
    stats.faults += 1;
    log(`fault ${name} ${JSON.stringify(fault)}`);
  };

  // A change can meet the engine's own work (a folder it just moved, a name it just took):
  // that change is left out, the run goes on.
  const attempt = async (fn) => {
    try {
      await fn();
    } catch (err) {
      log(`  change left out: ${err.message}`);
    }
  };

  try {
    // A first content on each side before the host starts.
    await localOps.createFile();
    await serverOps.addFile();
    await w.startHost();
    for (let step = 0; step < steps; step += 1) {
      const died = w.hostDied();
      if (died) {
        problems.push(`the host ended by itself at step ${step}: ${JSON.stringify(died)}`);
        break;
      }
      const r = rnd.next();
      if (r < 0.42) {
        const op = rnd.pick(Object.keys(localOps));
        log(`step ${step}: local ${op}`);
        await attempt(() => localOps[op]());
        stats.local += 1;
      } else if (r < 0.8) {
        const op = rnd.pick(Object.keys(serverOps));
        log(`step ${step}: server ${op}`);
        await attempt(() => serverOps[op]());
        stats.server += 1;
      } else if (r < 0.9) {
        injectFault();
      } else {
        log(`step ${step}: host killed`);
        await w.killHost();
        stats.kills += 1;
        // Changes made while the host is down are found by its start-up scan.
        if (rnd.chance(0.5)) {
          const op = rnd.pick(Object.keys(localOps));
          log(`  while it is down: local ${op}`);
          await attempt(() => localOps[op]());
        }
        await pause(rnd.int(1500));
        await w.startHost();
      }
      // The pace of the changes: sometimes a burst, sometimes time for a round.
      await pause(rnd.chance(0.3) ? rnd.int(3000) : rnd.int(300));
    }
    if (!problems.length) {
      w.double.faults.clear();
      log('faults lifted; waiting for the folder to settle');
      if (!w.host) await w.startHost();
      try {
        const views = await w.converged(folder, { timeout: 180000 });
        const have = new Map();
        for (const [rel, sum] of Object.entries(views.local.tree)) {
          if (sum === 'dir') continue;
          if (have.has(sum) && written.has(sum)) problems.push(`${written.get(sum)} exists twice: ${have.get(sum)} and ${rel}`);
          have.set(sum, rel);
        }
        const trashed = contentsBelow(path.join(w.dataFolder, 'trash'));
        // Older versions of the present server files: a content there was replaced by a new
        // version that did not keep it as a conflict copy.
        const older = new Map();
        for (const it of serverItems()) {
          if (it.dir) continue;
          const f = tree.get(it.id);
          for (const v of f.versions) if (v.version !== f.currentVersion) older.set(v.md5, it.rel);
        }
        for (const sum of alive) {
          if (have.has(sum)) continue;
          if (trashed.has(sum)) losses.push(`${written.get(sum)} is only in the engine's trash (${trashed.get(sum)}): a server removal took a local change with it`);
          else if (older.has(sum)) losses.push(`${written.get(sum)} is only an older server version of ${older.get(sum)}: a new version went up over it`);
          else losses.push(`${written.get(sum)} was lost`);
        }
        if (views.local.temps.length) log(`left-over temporary files: ${views.local.temps.join(', ')}`);
      } catch (err) {
        problems.push(err.message);
      }
    }
  } catch (err) {
    problems.push(`the run failed: ${err.stack}`);
  } finally {
    const failed = problems.length + losses.length > 0;
    await w.close({ keep: keep && failed });
  }
  const failed = problems.length + losses.length > 0;
  return { seed, ok: !failed, problems, losses, stats, base: keep && failed ? w.base : undefined };
}

// Runs each seed in a child process of its own, jobs at a time. Resolves the results in seed
// order; a child that ended without a result counts as a failure of its seed.
async function runSeeds(seeds, { steps, jobs = 2, keep = false, timeoutMs = 600000, onResult = () => {} } = {}) {
  const results = new Array(seeds.length);
  let nextIndex = 0;
  const worker = async () => {
    while (nextIndex < seeds.length) {
      const i = nextIndex;
      nextIndex += 1;
      const seed = seeds[i];
      const args = [__filename, '--one', String(seed), '--steps', String(steps)];
      if (keep) args.push('--keep');
      results[i] = await new Promise((resolve) => {
        const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { err += d; });
        const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
        child.on('close', (code, signal) => {
          clearTimeout(timer);
          const line = out.split('\n').reverse().find((l) => l.startsWith('RESULT '));
          if (line) {
            const r = JSON.parse(line.slice(7));
            if (r.base) fs.writeFileSync(path.join(r.base, 'run.log'), out);
            resolve({ ...r, output: out });
          }
          else resolve({ seed, ok: false, losses: [], problems: [`the seed's process ended with ${signal || code} without a result: ${err.slice(-2000)}`], output: out });
        });
      });
      onResult(results[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, jobs) }, worker));
  return results;
}

function parseSeeds(text) {
  const out = [];
  for (const part of text.split(',')) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
    if (!m) throw new Error(`not a seed or range: ${part}`);
    for (let s = Number(m[1]); s <= Number(m[2] ?? m[1]); s += 1) out.push(s);
  }
  return out;
}

async function main(argv) {
  const opt = { seeds: null, steps: 60, jobs: 2, keep: false, one: null };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    if (a === '--seeds' || a === '--seed') opt.seeds = parseSeeds(argv[++i]);
    else if (a === '--steps') opt.steps = Number(argv[++i]);
    else if (a === '--jobs') opt.jobs = Number(argv[++i]);
    else if (a === '--keep') opt.keep = true;
    else if (a === '--one') opt.one = Number(argv[++i]);
    else throw new Error(`unknown argument ${a}`);
  }
  if (opt.one !== null) {
    const r = await runSeed(opt.one, { steps: opt.steps, keep: opt.keep, log: (l) => process.stdout.write(`  ${l}\n`) });
    process.stdout.write(`RESULT ${JSON.stringify(r)}\n`);
    return 0;
  }
  const seeds = opt.seeds || parseSeeds('1-40');
  const results = await runSeeds(seeds, {
    steps: opt.steps, jobs: opt.jobs, keep: opt.keep,
    onResult: (r) => {
      process.stdout.write(`seed ${r.seed}: ${r.ok ? 'converged' : 'FAILED'} ${r.stats ? JSON.stringify(r.stats) : ''}\n`);
      if (!r.ok) for (const p of [...r.problems, ...r.losses]) process.stdout.write(`    ${p.split('\n').join('\n    ')}\n`);
      if (r.base) process.stdout.write(`    kept in ${r.base}\n`);
    },
  });
  const failed = results.filter((r) => !r.ok).map((r) => r.seed);
  process.stdout.write(`\n${results.length - failed.length} of ${results.length} seeds converged (${opt.steps} steps each)\n`);
  if (failed.length) {
    process.stdout.write(`failed seeds: ${failed.join(',')}\nreplay one: node test/sync/random_run.js --seed ${failed[0]} --steps ${opt.steps} --keep\n`);
  }
  return failed.length ? 1 : 0;
}

module.exports = { runSeed, runSeeds, parseSeeds, prng };

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(2);
  });
}
