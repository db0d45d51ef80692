'use strict';
// Watches one sync folder and reports what changed in it to the module, with absolute paths:
// createAnItem(path), removeAnItem(path), renameAnItem(oldPath, newPath), newVersion(path).
//
// The file system's notifications name a path and nothing more; a rename arrives as a removal
// and an addition. The watcher keeps the identity (device, inode and creation time), kind,
// size and modification time of every item it has seen, looks at a notified path (lstat)
// to tell an addition, a change or a removal, gathers these until the folder has been quiet
// for settleMs, and then turns the batch into module calls: a removal and an addition of the
// same item become one rename, the items inside a created, removed or renamed folder are left
// to the folder's own event (the engine walks a new folder itself), and a file replaced by
// another one (the usual "write a temporary file, rename it over the original" save) becomes
// a new version.
//
// Hidden items (a name that begins with "."), the marker file and the engine's download
// temporaries are not reported: the engine never synchronises them.

const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');

const TEMP_SUFFIX = '.voreltemp';

function infoFromStats(st, isDir) {
  return st
    ? { dev: st.dev, ino: st.ino, birth: st.birthtimeMs, dir: st.isDirectory(), mtimeMs: st.mtimeMs, size: st.size }
    : { dir: isDir };
}

// What names one item whatever its name: the file system hands a freed inode number to the
// next item made (a file removed and a new one written a moment later get the same number),
// so with birth the number goes with the item's creation time. Only where the file system
// keeps one: without it the stats give the change time as birth time, which a rename changes.
// Undefined when the info has no identity. Not on Windows: a file's index there is not handed
// out again at once, and under wine the birth time moves with the last write.
const BIRTH_TIMES = process.platform !== 'win32';
const identity = (i, birth = true) => (i.ino === undefined ? undefined : `${i.dev}:${i.ino}${birth ? `:${i.birth}` : ''}`);

function hasAncestorIn(rel, set) {
  for (let i = rel.lastIndexOf('/'); i > 0; i = rel.lastIndexOf('/', i - 1)) {
    if (set.has(rel.slice(0, i))) return true;
  }
  return false;
}

const parentOf = (rel) => {
  const i = rel.lastIndexOf('/');
  return i < 0 ? '' : rel.slice(0, i);
};

// Where names that differ in case only name one item (Windows, macOS by default).
const FOLDED_NAMES = process.platform === 'win32' || process.platform === 'darwin';

// Every item seen and not yet gone, with an index of each folder's children so that the
// contents of a removed folder are found without a walk over the whole folder tree; with
// fold, an index of the paths in lower case too (alias).
class KnownItems {
  constructor({ fold = false } = {}) {
    this.items = new Map(); // rel -> info
    this.children = new Map(); // parent rel -> Set of rel
    this.folded = fold ? new Map() : null; // lower-case rel -> rel
  }

  get(rel) {
    return this.items.get(rel);
  }

  // The known path that differs from rel in case only.
  alias(rel) {
    const k = this.folded?.get(rel.toLowerCase());
    return k !== undefined && k !== rel ? k : undefined;
  }

  set(rel, info) {
    if (!this.items.has(rel)) {
      const p = parentOf(rel);
      if (!this.children.has(p)) this.children.set(p, new Set());
      this.children.get(p).add(rel);
      this.folded?.set(rel.toLowerCase(), rel);
    }
    this.items.set(rel, info);
  }

  _unfold(rel) {
    if (this.folded && this.folded.get(rel.toLowerCase()) === rel) this.folded.delete(rel.toLowerCase());
  }

  delete(rel) {
    if (!this.items.delete(rel)) return;
    this._unfold(rel);
    const p = parentOf(rel);
    const siblings = this.children.get(p);
    if (siblings) {
      siblings.delete(rel);
      if (!siblings.size) this.children.delete(p);
    }
  }

  // Removes everything below rel; returns [rel, info] of each removed item.
  takeBelow(rel) {
    const out = [];
    const stack = [rel];
    while (stack.length) {
      const kids = this.children.get(stack.pop());
      if (!kids) continue;
      for (const k of kids) {
        out.push([k, this.items.get(k)]);
        stack.push(k);
      }
    }
    for (const [k] of out) {
      this.items.delete(k);
      this.children.delete(k);
      this._unfold(k);
    }
    this.children.delete(rel);
    return out;
  }
}

const depth = (rel) => rel.split('/').length;
const byDepth = (a, b) => depth(a) - depth(b) || (a < b ? -1 : a > b ? 1 : 0);

// Turns one batch into calls. Pure: batch = { vanished: Map rel->info, appeared: Map rel->info,
// changed: Set rel }, where info = { dev, ino, birth, dir, mtimeMs, size } (vanished items may lack
// everything but dir). Returns [{ op, paths: [rel, ...] }] in the order to report them:
// renames (outer new places first), removals, creations (outer first), new versions.
//
// passing: rel -> info of items that appeared and vanished again since the watcher last
// reported (a download of the engine's own shows up as the addition of its final name): one
// whose identity turns up again under another name, where nothing was replaced, was renamed
// there. The engine may know such an item although the watcher never reported it.
// Options: birth, the birth times in the infos are creation times (see identity);
// replaced, identity -> identity of the item it took the place of, for a file saved through
// a temporary file renamed over it: the same item for the user, under another identity. An
// addition that pairs with no removal under its own identity pairs under the one it replaced,
// so that a rename before the save and one after it stay one rename.
function planBatch({ vanished, appeared, changed }, passing = new Map(), { birth = true, replaced = new Map() } = {}) {
  const idOf = (info) => identity(info, birth);
  const renames = [];
  const removes = [];
  const creates = [];
  const versions = [];

  // The identities an item had, its own first, then those it replaced (newest first).
  const identities = (info) => {
    const out = [];
    for (let id = idOf(info); id !== undefined && out.length < 16; id = replaced.get(id)) {
      out.push(`${id}:${info.dir}`);
    }
    return out;
  };
  const lookUp = (map, info) => {
    for (const id of identities(info)) if (map.has(id)) return map.get(id);
    return undefined;
  };

  // Pair removals and additions of one item.
  const byIdentity = new Map();
  for (const [rel, info] of vanished) {
    if (info.ino !== undefined) byIdentity.set(`${idOf(info)}:${info.dir}`, rel);
  }
  const pairs = []; // { from, to, before, after }
  const pairedFrom = new Set();
  const pairedTo = new Set();
  for (const rel of [...appeared.keys()].sort(byDepth)) {
    const info = appeared.get(rel);
    const from = lookUp(byIdentity, info);
    if (from === undefined || from === rel || pairedFrom.has(from)) continue;
    pairs.push({ from, to: rel, before: vanished.get(from), after: info });
    pairedFrom.add(from);
    pairedTo.add(rel);
  }

  const passingById = new Map();
  for (const [rel, info] of passing) {
    if (info.ino !== undefined) passingById.set(`${idOf(info)}:${info.dir}`, rel);
  }
  for (const rel of [...appeared.keys()].sort(byDepth)) {
    if (pairedTo.has(rel) || vanished.has(rel)) continue;
    const info = appeared.get(rel);
    const from = lookUp(passingById, info);
    if (from === undefined || from === rel || appeared.has(from) || vanished.has(from)) continue;
    pairs.push({ from, to: rel, before: passing.get(from), after: info, passed: true });
    pairedTo.add(rel);
  }

  // The names an item held for a moment between its old place and its new one, in the order
  // it held them: a rename of the engine's own (for a server rename) followed at once by the
  // user's own. The engine knows the item under the old name or under one of these, and hears
  // of each step, so that the one it knows moves on (it ties a step to a place gone again to
  // the next step from there).
  const passedThrough = (p) => {
    const ids = new Set(identities(p.after));
    const out = [];
    for (const [rel, info] of passing) {
      if (rel === p.from || rel === p.to || appeared.has(rel) || vanished.has(rel) || info.dir !== p.after.dir) continue;
      if (identities(info).some((i) => ids.has(i))) out.push(rel);
    }
    return out;
  };

  // A rename inside a renamed folder that keeps its place relative to that folder is the
  // folder's rename, not one of its own.
  const dirMoves = new Map(pairs.filter((p) => p.after.dir).map((p) => [p.from, p.to]));
  const implied = (p) => {
    for (let i = p.from.lastIndexOf('/'); i > 0; i = p.from.lastIndexOf('/', i - 1)) {
      const to = dirMoves.get(p.from.slice(0, i));
      if (to !== undefined && p.to === to + p.from.slice(i)) return true;
    }
    return false;
  };
  // Where an item of a moved folder is once the folder renames in moves have been reported.
  const rebased = (moves, rel) => {
    for (let i = rel.lastIndexOf('/'); i > 0; i = rel.lastIndexOf('/', i - 1)) {
      const to = moves.get(rel.slice(0, i));
      if (to !== undefined) return to + rel.slice(i);
    }
    return rel;
  };

  // Renames in the order of their new places, outer first: an item moved into a folder that
  // is renamed in the same batch goes after that folder's rename, when its new place exists
  // for the engine; each one's old place is where the renames before it have put the item.
  const consumedVanished = new Set();
  const consumedAppeared = new Set();
  const reportedDirMoves = new Map();
  for (const p of pairs.sort((a, b) => byDepth(a.to, b.to) || byDepth(a.from, b.from))) {
    if (implied(p)) {
      // An item that came and went inside the folder before the folder moved may never have
      // been reported (a file made there just before): the folder's rename does not bring it
      // to the engine, which hears of it at the new place (one it knows stays as it is).
      if (p.passed && !p.after.dir) creates.push(p.to);
      continue;
    }
    const replacesFile = vanished.has(p.to) && !pairedFrom.has(p.to) && !p.after.dir && !vanished.get(p.to).dir;
    if (replacesFile) {
      // The moved file took the place of another: the old name is gone, the target has new
      // content. Removals are reported after every rename.
      removes.push(rebased(dirMoves, p.from));
      versions.push(p.to);
      consumedVanished.add(p.to);
      continue;
    }
    let at = rebased(reportedDirMoves, p.from);
    for (const mid of p.passed ? [] : passedThrough(p)) {
      renames.push([at, mid]);
      at = mid;
    }
    renames.push([at, p.to]);
    if (p.after.dir) reportedDirMoves.set(p.from, p.to);
    if (!p.after.dir && (p.before.size !== p.after.size || p.before.mtimeMs !== p.after.mtimeMs)) {
      versions.push(p.to);
    }
  }

  // Folders that are gone or moved away hide what was inside them. (An item removed from a
  // folder that moved in the same batch is not told apart from one whose notification at the
  // new place is still to come; the engine's next scan of the folder finds it gone.)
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
  // A new folder that an item was moved into has its content reported item by item after the
  // move: the move records the folder (the engine makes the rows of a moved item's missing
  // folders, without a walk), and a walk of it would take the moved item for a new one.
  for (const rel of pairedTo) for (let p = parentOf(rel); p !== ''; p = parentOf(p)) newDirs.delete(p);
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
  // watch: fs.watch or a stand-in with its signature.
  constructor(root, sink, { settleMs = 300, maxDelayMs = 2000, pairWindowMs = 1000, movedWindowMs = 30000, markerFileName = '', watch = fs.watch } = {}) {
    super();
    this.root = path.resolve(root);
    this.sink = sink;
    this.settleMs = settleMs;
    this.maxDelayMs = maxDelayMs;
    this.pairWindowMs = pairWindowMs;
    this.movedWindowMs = movedWindowMs;
    this.markerFileName = markerFileName;
    this._fsWatch = watch;
    this._watches = new Map(); // folder rel ('' the sync folder) -> fs.FSWatcher
    this._notified = new Map(); // rel -> deep: paths notified and not looked at yet
    this._lookScheduled = false;
    this._limitReported = false;
    this.known = new KnownItems({ fold: FOLDED_NAMES });
    this._resetBatch();
    this._timer = null;
    this._ready = false;
    // Contents of folders reported as renamed, by identity: the notifications of a large moved
    // tree can spread over several batches, and the late ones are part of the reported rename.
    // One that has not turned up at the new place within movedWindowMs was removed (before the
    // move or after it): its removal at the new place is reported then, and the engine takes
    // it only when nothing is there. Left out, nothing looked at the item again and its row
    // stayed synchronised without a file.
    this._moved = new Map(); // identity -> { rel: expected new place, until: ms }
    this._movedTimer = null;
    // Items that came and went before the watcher reported them, kept for pairWindowMs.
    this._passing = new Map(); // rel -> { info, until: ms }
    // Files that took the place of another one (a save through a temporary file renamed over
    // it), by identity: planBatch's replaced.
    this._replaced = new Map(); // identity -> { id: identity replaced, until: ms }
    this.eventCount = 0; // notifications taken in so far
    // Whether the stats give creation times: seen once an item was changed after it was made.
    this._birthKnown = false;
  }

  // Creation times are told from change times by an item changed after it was made. A tree
  // just made may hold none; the folder an item is added to or removed from is one such,
  // and so is, most often, the folder the sync folder is in.
  _noteBirth(st) {
    if (BIRTH_TIMES && st && st.birthtimeMs > 0 && st.birthtimeMs < st.ctimeMs) this._birthKnown = true;
  }

  _id(info) {
    return identity(info, this._birthKnown);
  }

  // True while notifications are gathered and not yet reported.
  get busy() {
    const b = this.batch;
    return this._timer !== null || this._notified.size > 0 || b.vanished.size > 0 || b.appeared.size > 0 || b.changed.size > 0 || this._passing.size > 0;
  }

  _resetBatch() {
    this.batch = { vanished: new Map(), appeared: new Map(), changed: new Set() };
    this._lastWrite = new Map(); // rel -> time of its last add or change in this batch
    this._removedAt = new Map(); // rel -> time it was found gone
    this._batchStart = 0;
  }

  // info took the place of the item whose identity was before's.
  _noteReplaced(info, before) {
    if (!before || before.ino === undefined || info.ino === undefined || before.dir || info.dir) return;
    if (this._id(before) === this._id(info)) return;
    this._replaced.set(this._id(info), { id: this._id(before), until: Date.now() + 30000 });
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

  // Resolves once the folder's present content has been read; changes after that are reported.
  async start() {
    this._closed = false;
    const rootStats = fs.lstatSync(this.root);
    this._rootId = `${rootStats.dev}:${rootStats.ino}`;
    this._noteBirth(rootStats);
    try {
      const up = fs.lstatSync(path.dirname(this.root));
      if (up.dev === rootStats.dev) this._noteBirth(up);
    } catch { /* the sync folder's own test is enough */ }
    // Each folder is watched before it is read, so that nothing made in it after the read
    // goes unnoticed. The first read gives way to the event loop between folders: a large
    // tree must not hold up the notification server and touch.
    const folders = [''];
    while (folders.length && !this._closed) {
      const rel = folders.pop();
      this._watchFolder(rel);
      for (const name of this._list(rel)) this._look(rel === '' ? name : `${rel}/${name}`, { folders });
      await new Promise((resolve) => setImmediate(resolve));
    }
    this._ready = true;
  }

  async close() {
    this._closed = true;
    clearTimeout(this._timer);
    this._timer = null;
    clearTimeout(this._movedTimer);
    this._movedTimer = null;
    for (const h of this._watches.values()) h.close();
    this._watches.clear();
    this._notified.clear();
  }

  _abs(rel) {
    return rel === '' ? this.root : path.join(this.root, rel);
  }

  // A watch covers one folder's own entries (on Linux one inotify watch), so every folder has
  // one. A watch stays on its folder when the folder is renamed and then notifies names under
  // the old path: a renamed folder's watches are closed with its removal from the known items
  // and opened anew at the new place. (One recursive watch of the sync folder, where the
  // system has one, would keep no folder open on Windows; under wine it notifies nothing in a
  // tree that had folders when it began.)
  _watchFolder(rel) {
    if (this._watches.has(rel)) return;
    let h;
    try {
      h = this._fsWatch(this._abs(rel), { persistent: true },
        (type, name) => this._notify(rel, name));
    } catch (err) {
      this._watchFailed(rel, err);
      return;
    }
    h.on('error', (err) => {
      this._unwatch(rel);
      if (err.code !== 'ENOENT' && err.code !== 'EPERM') this.emit('watchError', err);
    });
    this._watches.set(rel, h);
  }

  _watchFailed(rel, err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return; // gone meanwhile: its removal follows
    if (err.code !== 'ENOSPC') {
      this.emit('watchError', err);
      return;
    }
    // Every further folder fails the same way: one message says it all.
    if (this._limitReported) return;
    this._limitReported = true;
    let limit = '';
    try {
      limit = ` (${fs.readFileSync('/proc/sys/fs/inotify/max_user_watches', 'utf8').trim()})`;
    } catch { /* not Linux */ }
    const e = new Error(`the system's limit of watched folders${limit} is reached at ${this._abs(rel)}: `
      + 'changes in it and in further folders are not seen until the limit (sysctl fs.inotify.max_user_watches) is raised '
      + 'and the folder is watched again');
    e.code = 'ENOSPC';
    this.emit('watchError', e);
  }

  // Closes the watches of rel and of every folder below it.
  _unwatch(rel) {
    const below = `${rel}/`;
    for (const [k, h] of this._watches) {
      if (k === rel || (rel === '' ? k !== '' : k.startsWith(below))) {
        h.close();
        this._watches.delete(k);
      }
    }
  }

  // A notification from the watch of folder rel. The paths are looked at together once the
  // notifications at hand have been taken in: a file being written notifies every write, and
  // one look at it serves them all (a look sees the present state, whatever came before).
  _notify(rel, name) {
    if (this._closed) return;
    this.eventCount += 1;
    let target;
    let deep = false;
    if (name === null || name === undefined) {
      // The system lost track (an overflow): everything below the watched folder is looked at.
      target = rel;
      deep = true;
    } else {
      const sub = String(name).split(path.sep).join('/');
      target = rel === '' ? sub : `${rel}/${sub}`;
    }
    this._notified.set(target, deep || this._notified.get(target) === true);
    if (this._lookScheduled) return;
    this._lookScheduled = true;
    setImmediate(() => {
      this._lookScheduled = false;
      const notified = this._notified;
      this._notified = new Map();
      for (const [rel2, deep2] of notified) {
        if (this._closed) return;
        if (deep2) this._lookBelow(rel2);
        else this._look(rel2);
      }
    });
  }

  _list(rel) {
    try {
      return fs.readdirSync(this._abs(rel));
    } catch {
      return []; // gone or unreadable: its own look says which
    }
  }

  _stat(rel) {
    try {
      return { st: fs.lstatSync(this._abs(rel)) };
    } catch (err) {
      return { err };
    }
  }

  // Whether the sync folder is the one being watched (not renamed away, its mount not gone):
  // while it is not, nothing inside it can be told removed.
  _rootThere() {
    const { st } = this._stat('');
    return !!st && `${st.dev}:${st.ino}` === this._rootId;
  }

  // Brings what is known of rel in line with the disk, as notifications of what changed
  // (_onEvent). A folder found new is watched and its content looked at as well, at once or,
  // with folders, by the caller.
  _look(rel, { folders } = {}) {
    const abs = this._abs(rel);
    if (rel === '' || this.ignores(abs)) return;
    const parent = parentOf(rel);
    // Notified before its folder was: the folder's look covers it.
    if (parent !== '' && !this.known.get(parent)) {
      this._look(parent, { folders });
      return;
    }
    const { st, err } = this._stat(rel);
    let before = this.known.get(rel);
    if (!this._birthKnown && (st ? !before : before)) this._noteBirth(this._stat(parent).st);
    if (!st) {
      if (!before || (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') || !this._rootThere()) return;
      this._gone(rel, before);
      return;
    }
    const info = infoFromStats(st);
    if (before && (before.dir !== info.dir || (info.dir && this._id(before) !== this._id(info)))) {
      // Another kind of item, or another folder, under the name.
      this._gone(rel, before);
      before = undefined;
    }
    if (!before) {
      // A rename in case only: the old name still finds the item, but it has the new one.
      const alias = this.known.alias(rel);
      const id = this._id(info);
      if (alias !== undefined && id !== undefined && this._id(this.known.get(alias)) === id) this._gone(alias, this.known.get(alias));
      this._onEvent(info.dir ? 'addDir' : 'add', abs, st);
      if (!info.dir) return;
      if (folders) {
        folders.push(rel);
        return;
      }
      // A folder made or moved in: its content, the folders below it included, may be there
      // before its watch.
      const stack = [rel];
      while (stack.length) {
        const dir = stack.pop();
        this._watchFolder(dir);
        for (const name of this._list(dir)) this._look(`${dir}/${name}`, { folders: stack });
      }
      return;
    }
    if (!info.dir && (this._id(before) !== this._id(info) || before.size !== info.size || before.mtimeMs !== info.mtimeMs)) {
      this._onEvent('change', abs, st);
    }
  }

  _gone(rel, before) {
    if (before.dir) this._unwatch(rel);
    this._onEvent(before.dir ? 'unlinkDir' : 'unlink', this._abs(rel));
  }

  // rel and everything below it, known or on disk.
  _lookBelow(rel) {
    const stack = [rel];
    while (stack.length) {
      const dir = stack.pop();
      if (dir !== '') this._look(dir);
      const info = dir === '' ? { dir: true } : this.known.get(dir);
      if (!info || !info.dir) continue;
      this._watchFolder(dir);
      const names = new Set(this._list(dir).map((n) => (dir === '' ? n : `${dir}/${n}`)));
      for (const k of this.known.children.get(dir) || []) names.add(k);
      for (const k of names) {
        if (this.known.get(k)?.dir) stack.push(k);
        else this._look(k);
      }
    }
  }

  _onEvent(kind, abs, stats) {
    const rel = this._rel(abs);
    if (rel === '' || rel.startsWith('..')) return;
    this.eventCount += 1;
    this._noteBirth(stats);
    const b = this.batch;
    if (this._ready && (kind === 'add' || kind === 'change')) this._lastWrite.set(rel, Date.now());
    switch (kind) {
      case 'add':
      case 'addDir': {
        const info = infoFromStats(stats, kind === 'addDir');
        this.known.set(rel, info);
        if (!this._ready) return;
        const moved = this._moved.get(this._id(info));
        if (moved && moved.rel === rel && !b.vanished.has(rel)) {
          this._moved.delete(this._id(info));
          return;
        }
        if (moved) {
          // It turned up elsewhere: the engine holds it at the moved folder's new place, and it
          // went from there to here.
          this._moved.delete(this._id(info));
          if (!b.vanished.has(moved.rel) && !this.known.get(moved.rel)) {
            b.vanished.set(moved.rel, info);
            this._removedAt.set(moved.rel, Date.now());
          }
        }
        const before = b.vanished.get(rel);
        if (before && before.ino !== undefined && this._id(before) === this._id(info)) {
          // Gone and back within one batch: the same item, perhaps rewritten.
          b.vanished.delete(rel);
          if (!info.dir && (before.size !== info.size || before.mtimeMs !== info.mtimeMs)) b.changed.add(rel);
        } else {
          // Another file under the name of one that just went: the saved file, perhaps.
          this._noteReplaced(info, before || this._passing.get(rel)?.info);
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
          this._noteReplaced(info, b.appeared.get(rel));
          b.appeared.set(rel, info);
        } else if (before && before.ino !== undefined && this._id(before) !== this._id(info)) {
          // Another item now holds the name (a quick removal and re-creation, or a file renamed
          // over it): the old one may have moved elsewhere in this batch.
          this._noteReplaced(info, before);
          if (!b.vanished.has(rel)) b.vanished.set(rel, before);
          b.appeared.set(rel, info);
        } else {
          b.changed.add(rel);
        }
        break;
      }
      case 'unlink':
      case 'unlinkDir': {
        const parent = parentOf(rel);
        // A late notification for the content of a folder that is already gone: the folder's
        // own removal or rename covers it.
        if (!this.known.get(rel) && parent !== '' && !this.known.get(parent)) return;
        const before = this.known.get(rel) || { dir: kind === 'unlinkDir' };
        this.known.delete(rel);
        // The notifications do not always name what was inside a folder; the identities of the
        // contents are what lets a moved folder's contents be recognised at the new place.
        const gone = [[rel, before], ...(kind === 'unlinkDir' ? this.known.takeBelow(rel) : [])];
        if (!this._ready) return;
        const at = Date.now();
        for (const [k, info] of gone) {
          b.changed.delete(k);
          if (b.appeared.has(k)) {
            // Came and went within one batch: a rename when it turns up under another name
            // (planBatch), else a removal once it has not for a while (flush).
            // Kept in the order the names went: the steps of a rename through them.
            this._passing.delete(k);
            if (b.appeared.get(k).ino !== undefined) this._passing.set(k, { info: b.appeared.get(k), until: at + this.pairWindowMs });
            b.appeared.delete(k);
          } else if (!b.vanished.has(k)) {
            // The first notice of a removal dates it: a repeated one (the content of a removed
            // folder named again) must not hold the item back after its folder.
            b.vanished.set(k, info);
            this._removedAt.set(k, at);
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

  // Reports the gathered batch now, except what belongs to a later one:
  // - files written within the last settleMs are still being written (a large copy); the
  //   engine should read each file once it is complete, not digest it again every maxDelayMs;
  // - removals younger than pairWindowMs, and whatever may pair with them: the addition that
  //   completes a rename of a large tree can come seconds after its removals.
  flush() {
    clearTimeout(this._timer);
    this._timer = null;
    const b = this.batch;
    const lastWrite = this._lastWrite;
    const removedAt = this._removedAt;
    this._resetBatch();
    const now = Date.now();
    for (const [k, r] of this._replaced) if (r.until < now) this._replaced.delete(k);
    // An identity and those it replaced: a saved file goes with what the item was before.
    const lineage = (first) => {
      const out = [];
      for (let at = first; at !== undefined && out.length < 16; at = this._replaced.get(at)?.id) out.push(at);
      return out;
    };

    const heldV = new Set();
    for (const rel of [...b.vanished.keys()].sort(byDepth)) {
      if (now - (removedAt.get(rel) ?? 0) < this.pairWindowMs || hasAncestorIn(rel, heldV)) heldV.add(rel);
    }
    const id = (i) => this._id(i);
    const heldIds = new Set([...heldV].map((rel) => id(b.vanished.get(rel))).filter(Boolean));
    const goneIds = new Set([...b.vanished.values()].map(id).filter(Boolean));
    const heldA = new Set();
    const newDirs = new Set([...b.appeared].filter(([, i]) => i.dir).map(([rel]) => rel));
    for (const rel of [...b.appeared.keys()].sort(byDepth)) {
      const info = b.appeared.get(rel);
      const pairsWithHeld = lineage(id(info)).some((i) => heldIds.has(i)) || heldV.has(rel) || hasAncestorIn(rel, heldA);
      // A file that replaced or moved over another item goes with that item's removal; one
      // inside a folder that is new in this batch goes with the folder, which the engine walks.
      const stillWritten = !info.dir && now - (lastWrite.get(rel) ?? 0) < this.settleMs &&
        !b.vanished.has(rel) && !lineage(id(info)).some((i) => goneIds.has(i)) && !hasAncestorIn(rel, newDirs);
      if (pairsWithHeld || stillWritten) heldA.add(rel);
    }
    // A new folder that holds an item moved into it waits with that item's pair: the engine
    // walks a new folder when it hears of it, and would take the moved item there for a new
    // one (the rename that follows then changes nothing).
    for (const rel of [...heldA]) {
      for (let p = parentOf(rel); p !== ''; p = parentOf(p)) if (b.appeared.has(p)) heldA.add(p);
    }
    for (const rel of b.appeared.keys()) if (hasAncestorIn(rel, heldA)) heldA.add(rel);
    // What a held addition pairs with waits with it: the item it took the place of, and the
    // item it is under another name (a folder moved into another that then moved on, its own
    // removal older than the window). Reported alone, the replaced file's removal went first
    // (and was passed over, a file being there) and the addition later as a rename onto a
    // known item, which the engine takes for a move over it only where the content differs;
    // the moved folder's removal deleted it, and its addition then found it nowhere.
    const heldAIds = new Set([...heldA].flatMap((rel) => lineage(id(b.appeared.get(rel)))).filter(Boolean));
    for (const rel of [...b.vanished.keys()].sort(byDepth)) {
      if (heldA.has(rel) || hasAncestorIn(rel, heldV) || heldAIds.has(id(b.vanished.get(rel)))) heldV.add(rel);
    }
    for (const rel of heldV) {
      this.batch.vanished.set(rel, b.vanished.get(rel));
      this._removedAt.set(rel, removedAt.get(rel));
      b.vanished.delete(rel);
    }
    for (const rel of heldA) {
      this.batch.appeared.set(rel, b.appeared.get(rel));
      if (lastWrite.has(rel)) this._lastWrite.set(rel, lastWrite.get(rel));
      b.appeared.delete(rel);
    }
    for (const rel of [...b.changed]) {
      if (now - (lastWrite.get(rel) ?? 0) >= this.settleMs && !heldA.has(rel)) continue;
      b.changed.delete(rel);
      this.batch.changed.add(rel);
      this._lastWrite.set(rel, lastWrite.get(rel));
    }
    if (this.batch.vanished.size || this.batch.appeared.size || this.batch.changed.size) this._schedule();
    const calls = planBatch(b, new Map([...this._passing].map(([k, p]) => [k, p.info])),
      { birth: this._birthKnown, replaced: new Map([...this._replaced].map(([k, r]) => [k, r.id])) });
    for (const { op, paths: [from] } of calls) if (op === 'renameAnItem') this._passing.delete(from);
    // An item that came and went is gone for good once its identity has not turned up again
    // for a while. The engine may know it (a download, a rename of its own), so its removal is
    // reported; for an item it does not know, the engine does nothing. One whose identity is
    // that of an item in this batch's additions or of a file replaced in place (a temporary
    // renamed over a file, a backup removed after the save) is part of that item.
    const seenIds = new Set([...b.appeared.values(), ...[...b.vanished].filter(([rel]) => b.appeared.has(rel)).map(([, i]) => i)]
      .map(id).filter(Boolean));
    for (const [k, p] of this._passing) {
      if (seenIds.has(id(p.info))) {
        this._passing.delete(k);
      } else if (p.until < now) {
        this._passing.delete(k);
        if (!this.known.get(k)) calls.push({ op: 'removeAnItem', paths: [k] });
      }
    }
    if (this._passing.size) this._schedule();
    calls.push(...this._movedGone(now));
    for (const { op, paths: [from, to] } of calls) {
      if (op !== 'renameAnItem' || !b.appeared.get(to)?.dir) continue;
      for (const [rel, info] of b.vanished) {
        if (info.ino === undefined || !rel.startsWith(`${from}/`)) continue;
        const there = `${to}${rel.slice(from.length)}`;
        if (!b.appeared.has(there)) this._moved.set(this._id(info), { rel: there, until: now + this.movedWindowMs });
      }
    }
    this._scheduleMoved();
    this._report(calls);
    this.emit('flushed', calls.length);
  }

  // The removals of the moved folders' contents whose window ran out, outer items first.
  _movedGone(now) {
    const gone = [];
    for (const [k, m] of this._moved) {
      if (m.until >= now) continue;
      this._moved.delete(k);
      if (!this.known.get(m.rel)) gone.push(m.rel);
    }
    return gone.sort(byDepth).map((rel) => ({ op: 'removeAnItem', paths: [rel] }));
  }

  _scheduleMoved() {
    clearTimeout(this._movedTimer);
    this._movedTimer = null;
    if (!this._moved.size) return;
    const first = Math.min(...[...this._moved.values()].map((m) => m.until));
    this._movedTimer = setTimeout(() => {
      this._movedTimer = null;
      this._report(this._movedGone(Date.now()));
      this._scheduleMoved();
    }, Math.max(0, first - Date.now()) + 1);
  }

  _report(calls) {
    for (const { op, paths } of calls) {
      const abs = paths.map((rel) => path.join(this.root, rel));
      try {
        this.sink[op](...abs);
      } catch (err) {
        this.emit('sinkError', err);
      }
      this.emit('reported', op, abs);
    }
  }
}

module.exports = { FolderWatcher, planBatch, KnownItems, TEMP_SUFFIX };
