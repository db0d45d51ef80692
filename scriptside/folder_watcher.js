'use strict';
// Watches one sync folder and reports what changed in it to the module, with absolute paths:
// createAnItem(path), removeAnItem(path), renameAnItem(oldPath, newPath), newVersion(path).
//
// The file-system notifications (chokidar) say only "added", "changed", "removed"; a rename
// arrives as a removal and an addition. The watcher keeps the identity (device and inode) of
// every item it has seen, gathers the notifications until the folder has been quiet for
// settleMs, and then turns the batch into module calls: a removal and an addition of the same
// item become one rename, the items inside a created, removed or renamed folder are left to the
// folder's own event (the engine walks a new folder itself), and a file replaced by another one
// (the usual "write a temporary file, rename it over the original" save) becomes a new version.
//
// Hidden items (a name that begins with "."), the marker file and the engine's download
// temporaries are not reported: the engine never synchronises them.

const path = require('path');
const { EventEmitter } = require('events');
const chokidar = require('chokidar');

const TEMP_SUFFIX = '.voreltemp';

function infoFromStats(st, isDir) {
  return st
    ? { dev: st.dev, ino: st.ino, dir: st.isDirectory(), mtimeMs: st.mtimeMs, size: st.size }
    : { dir: isDir };
}

function isUnder(child, parent) {
  return child.length > parent.length && child.startsWith(parent) && child[parent.length] === '/';
}

function hasAncestorIn(rel, set) {
  for (let i = rel.lastIndexOf('/'); i > 0; i = rel.lastIndexOf('/', i - 1)) {
    if (set.has(rel.slice(0, i))) return true;
  }
  return false;
}

const depth = (rel) => rel.split('/').length;
const byDepth = (a, b) => depth(a) - depth(b) || (a < b ? -1 : a > b ? 1 : 0);

// Turns one batch into calls. Pure: batch = { vanished: Map rel->info, appeared: Map rel->info,
// changed: Set rel }, where info = { dev, ino, dir, mtimeMs, size } (vanished items may lack
// everything but dir). Returns [{ op, paths: [rel, ...] }] in the order to report them:
// renames (outer folders first), removals, creations (outer first), new versions.
function planBatch({ vanished, appeared, changed }) {
  const renames = [];
  const removes = [];
  const creates = [];
  const versions = [];

  // Pair removals and additions of one item.
  const byIdentity = new Map();
  for (const [rel, info] of vanished) {
    if (info.ino !== undefined) byIdentity.set(`${info.dev}:${info.ino}:${info.dir}`, rel);
  }
  const pairs = []; // { from, to, before, after }
  const pairedFrom = new Set();
  const pairedTo = new Set();
  for (const rel of [...appeared.keys()].sort(byDepth)) {
    const info = appeared.get(rel);
    const from = byIdentity.get(`${info.dev}:${info.ino}:${info.dir}`);
    if (from === undefined || from === rel || pairedFrom.has(from)) continue;
    pairs.push({ from, to: rel, before: vanished.get(from), after: info });
    pairedFrom.add(from);
    pairedTo.add(rel);
  }

  // A rename inside a renamed folder that keeps its place relative to that folder is the
  // folder's rename, not one of its own.
  const dirPairs = pairs.filter((p) => p.after.dir);
  const implied = (p) => dirPairs.some((d) => d !== p && isUnder(p.from, d.from) && isUnder(p.to, d.to) &&
    p.from.slice(d.from.length) === p.to.slice(d.to.length));

  const consumedVanished = new Set();
  const consumedAppeared = new Set();
  for (const p of pairs.sort((a, b) => byDepth(a.from, b.from))) {
    if (implied(p)) continue;
    const replacesFile = vanished.has(p.to) && !pairedFrom.has(p.to) && !p.after.dir && !vanished.get(p.to).dir;
    if (replacesFile) {
      // The moved file took the place of another: the old name is gone, the target has new content.
      removes.push(p.from);
      versions.push(p.to);
      consumedVanished.add(p.to);
      continue;
    }
    renames.push([p.from, p.to]);
    if (!p.after.dir && (p.before.size !== p.after.size || p.before.mtimeMs !== p.after.mtimeMs)) {
      versions.push(p.to);
    }
  }

  // Folders that are gone or moved away hide what was inside them.
  const goneDirs = new Set();
  for (const [rel, info] of vanished) if (info.dir || pairedFrom.has(rel)) goneDirs.add(rel);
  for (const rel of [...vanished.keys()].sort(byDepth)) {
    if (pairedFrom.has(rel) || consumedVanished.has(rel) || hasAncestorIn(rel, goneDirs)) continue;
    const now = appeared.get(rel);
    if (now && !pairedTo.has(rel)) {
      // Replaced in place by another item with the same name.
      consumedAppeared.add(rel);
      if (!now.dir && !vanished.get(rel).dir) versions.push(rel);
      else creates.push(rel);
      continue;
    }
    removes.push(rel);
  }

  const newDirs = new Set();
  for (const [rel, info] of appeared) {
    if (info.dir && !pairedTo.has(rel)) newDirs.add(rel);
  }
  for (const rel of [...appeared.keys()].sort(byDepth)) {
    if (pairedTo.has(rel) || consumedAppeared.has(rel) || hasAncestorIn(rel, newDirs)) continue;
    creates.push(rel);
  }

  const reported = new Set([...creates, ...versions]);
  for (const rel of [...changed].sort(byDepth)) {
    const info = appeared.get(rel);
    if (info || reported.has(rel) || pairedTo.has(rel) || hasAncestorIn(rel, newDirs)) continue;
    versions.push(rel);
    reported.add(rel);
  }

  return [
    ...renames.map((paths) => ({ op: 'renameAnItem', paths })),
    ...removes.map((rel) => ({ op: 'removeAnItem', paths: [rel] })),
    ...creates.map((rel) => ({ op: 'createAnItem', paths: [rel] })),
    ...[...new Set(versions)].map((rel) => ({ op: 'newVersion', paths: [rel] })),
  ];
}

class FolderWatcher extends EventEmitter {
  // root: the sync folder's absolute local path. sink: an object with the four module methods
  // (the VorelSync object itself, or anything shaped like it).
  constructor(root, sink, { settleMs = 300, maxDelayMs = 2000, markerFileName = '', usePolling = false } = {}) {
    super();
    this.root = path.resolve(root);
    this.sink = sink;
    this.settleMs = settleMs;
    this.maxDelayMs = maxDelayMs;
    this.markerFileName = markerFileName;
    this.usePolling = usePolling;
    this.known = new Map(); // rel -> info, for every item seen and not yet gone
    this._resetBatch();
    this._timer = null;
    this._ready = false;
    this._watcher = null;
  }

  _resetBatch() {
    this.batch = { vanished: new Map(), appeared: new Map(), changed: new Set() };
    this._lastWrite = new Map(); // rel -> time of its last add or change in this batch
    this._batchStart = 0;
  }

  _rel(abs) {
    return path.relative(this.root, abs).split(path.sep).join('/');
  }

  ignores(abs) {
    const rel = this._rel(abs);
    if (rel === '' || rel.startsWith('..')) return false;
    const parts = rel.split('/');
    const name = parts[parts.length - 1];
    return parts.some((p) => p.startsWith('.')) || name === this.markerFileName || name.endsWith(TEMP_SUFFIX);
  }

  // Resolves once the folder's present content has been read; events after that are reported.
  start() {
    this._watcher = chokidar.watch(this.root, {
      persistent: true,
      ignoreInitial: false,
      alwaysStat: true,
      followSymlinks: false,
      usePolling: this.usePolling,
      interval: 100,
      ignored: (p) => this.ignores(p),
    });
    this._watcher.on('all', (kind, abs, stats) => this._onEvent(kind, abs, stats));
    this._watcher.on('error', (err) => this.emit('watchError', err));
    return new Promise((resolve) => this._watcher.once('ready', () => {
      this._ready = true;
      resolve();
    }));
  }

  async close() {
    clearTimeout(this._timer);
    this._timer = null;
    if (this._watcher) await this._watcher.close();
    this._watcher = null;
  }

  _onEvent(kind, abs, stats) {
    const rel = this._rel(abs);
    if (rel === '' || rel.startsWith('..')) return;
    const b = this.batch;
    if (this._ready && (kind === 'add' || kind === 'change')) this._lastWrite.set(rel, Date.now());
    switch (kind) {
      case 'add':
      case 'addDir': {
        const info = infoFromStats(stats, kind === 'addDir');
        this.known.set(rel, info);
        if (!this._ready) return;
        const before = b.vanished.get(rel);
        if (before && before.ino !== undefined && before.ino === info.ino && before.dev === info.dev) {
          // Gone and back within one batch: the same item, perhaps rewritten.
          b.vanished.delete(rel);
          if (!info.dir && (before.size !== info.size || before.mtimeMs !== info.mtimeMs)) b.changed.add(rel);
        } else {
          b.appeared.set(rel, info);
        }
        break;
      }
      case 'change': {
        const info = infoFromStats(stats, false);
        const before = this.known.get(rel);
        this.known.set(rel, info);
        if (!this._ready) return;
        if (b.appeared.has(rel)) {
          b.appeared.set(rel, info);
        } else if (before && before.ino !== undefined && (before.ino !== info.ino || before.dev !== info.dev)) {
          // Another item now holds the name (a quick removal and re-creation, or a file renamed
          // over it): the old one may have moved elsewhere in this batch.
          if (!b.vanished.has(rel)) b.vanished.set(rel, before);
          b.appeared.set(rel, info);
        } else {
          b.changed.add(rel);
        }
        break;
      }
      case 'unlink':
      case 'unlinkDir': {
        const before = this.known.get(rel) || { dir: kind === 'unlinkDir' };
        this.known.delete(rel);
        const gone = [[rel, before]];
        if (kind === 'unlinkDir') {
          // The notifications do not always name what was inside; the identities of the
          // contents are what lets a moved folder's contents be recognised at the new place.
          for (const [k, info] of this.known) if (isUnder(k, rel)) gone.push([k, info]);
          for (const [k] of gone) this.known.delete(k);
        }
        if (!this._ready) return;
        for (const [k, info] of gone) {
          b.changed.delete(k);
          if (b.appeared.has(k)) {
            // Came and went within one batch: nothing to report for it.
            b.appeared.delete(k);
          } else if (!b.vanished.has(k)) {
            b.vanished.set(k, info);
          }
        }
        break;
      }
      default:
        return;
    }
    this._schedule();
  }

  _schedule() {
    const now = Date.now();
    if (!this._batchStart) this._batchStart = now;
    clearTimeout(this._timer);
    const wait = Math.max(0, Math.min(this.settleMs, this._batchStart + this.maxDelayMs - now));
    this._timer = setTimeout(() => this.flush(), wait);
  }

  // Reports the gathered batch now. Files written within the last settleMs are still being
  // written (a large copy): they wait for a later batch, so that the engine reads each file
  // once it is complete instead of digesting it again every maxDelayMs.
  flush() {
    clearTimeout(this._timer);
    this._timer = null;
    const b = this.batch;
    const lastWrite = this._lastWrite;
    this._resetBatch();
    const now = Date.now();
    const busy = (rel) => now - (lastWrite.get(rel) ?? 0) < this.settleMs;
    const movedHere = new Set([...b.vanished.values()].filter((i) => i.ino !== undefined).map((i) => `${i.dev}:${i.ino}`));
    for (const rel of [...b.changed]) {
      if (!busy(rel)) continue;
      b.changed.delete(rel);
      this.batch.changed.add(rel);
      this._lastWrite.set(rel, lastWrite.get(rel));
    }
    for (const [rel, info] of [...b.appeared]) {
      // A file that replaced or moved over another item belongs with that item's removal.
      if (info.dir || !busy(rel) || b.vanished.has(rel) || movedHere.has(`${info.dev}:${info.ino}`)) continue;
      b.appeared.delete(rel);
      this.batch.appeared.set(rel, info);
      this._lastWrite.set(rel, lastWrite.get(rel));
    }
    if (this.batch.appeared.size || this.batch.changed.size) this._schedule();
    const calls = planBatch(b);
    for (const { op, paths } of calls) {
      const abs = paths.map((rel) => path.join(this.root, rel));
      try {
        this.sink[op](...abs);
      } catch (err) {
        this.emit('sinkError', err);
      }
      this.emit('reported', op, abs);
    }
    this.emit('flushed', calls.length);
  }
}

module.exports = { FolderWatcher, planBatch, TEMP_SUFFIX };
