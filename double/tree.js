'use strict';
// The server's file tree: items with ids, names, parents, owners, versions (each with size
// and MD5 of its content in the blob store), permission grants, locks, status (0 present,
// 1 removed, 2 purged) and the sequence of their last change.
//
// Sequence: milliseconds, strictly growing with every change (at least the wall clock).
// A sequence handed to a client is rounded up to a whole second and later changes are
// numbered above it, so that a modification time in seconds (rounded up) is past a
// client's sequence exactly when something changed after it.
//
// Actions: a grant (user -> bits) on an item applies to its subtree down to the next grant
// for that user; without any grant the owner has every bit and others none.
//
// The tree is kept in memory. On disk: a snapshot of the whole tree (tree.json in the data
// folder) and a journal after it (tree.journal, one JSON line per write: the items changed
// since the previous write, the users and the counters). A write costs what changed, not
// what the tree holds; once the journal outgrows the snapshot, a new snapshot replaces both.

const fs = require('node:fs');
const path = require('node:path');

const C = require('./codes');
const { BlobStore } = require('./blobs');

const FILE = 1;
const FOLDER = 2;
const PRESENT = 0;
const REMOVED = 1;
const PURGED = 2;
const GiB = 1024 ** 3;
const MAX_DEPARTURES = 20000;

class TreeError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function validName(name) {
  return typeof name === 'string' && name.length > 0 && Buffer.byteLength(name) <= 255
    && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

function isDecimalId(s) {
  return typeof s === 'string' && /^-?[0-9]{1,19}$/.test(s);
}

class Tree {
  constructor({ dataDir, accounts, log, clock = Date.now }) {
    this.dataDir = dataDir;
    this.log = log;
    this.clock = clock;
    this.file = path.join(dataDir, 'tree.json');
    this.journal = path.join(dataDir, 'tree.journal');
    this.generation = 0; // of the snapshot; journal lines of another one are not applied
    this.snapshotBytes = 0;
    this.journalBytes = 0;
    this.dirty = new Set(); // ids of the items changed since the last write
    this.newDepartures = [];
    this.blobs = new BlobStore(dataDir);
    this.items = new Map();
    this.named = new Map(); // parent id and name -> ids of the children of that name, any status
    this.users = new Map();
    this.used = new Map(); // owner id -> bytes of all versions of the owner's files
    this.lastSeq = 0;
    this.floor = 0;
    this.nextId = 100001;
    this.interval = null; // poll interval the server asks for, seconds
    this.departures = []; // moves out of folders: {id, path, parentId, from: [ancestor ids], seq}
    this.listeners = new Set();
    this.saveTimer = null;
    if (fs.existsSync(this.file)) this.load();
    for (const a of accounts) this.ensureUser(a);
  }

  // ---- persistence ----

  load() {
    const text = fs.readFileSync(this.file, 'utf8');
    const s = JSON.parse(text);
    this.snapshotBytes = text.length;
    this.generation = s.generation || 0;
    this.lastSeq = s.lastSeq;
    this.floor = s.floor;
    this.nextId = s.nextId;
    this.interval = s.interval ?? null;
    this.departures = s.departures || [];
    for (const u of s.users) this.users.set(u.userId, u);
    for (const it of s.items) this.items.set(it.id, it);
    if (fs.existsSync(this.journal)) this.replay(fs.readFileSync(this.journal, 'utf8'));
    for (const it of this.items.values()) it.children = new Set();
    for (const it of this.items.values()) if (it.parentId && this.items.has(it.parentId)) this.adopt(this.items.get(it.parentId), it);
    for (const it of this.items.values()) this.addUsed(it.ownerId, Tree.versionBytes(it));
  }

  // Applies the journal's lines of the snapshot's generation, in order. A last line cut short
  // (the process ended in the middle of a write) is left out.
  replay(text) {
    for (const line of text.split('\n')) {
      if (!line) continue;
      let j;
      try {
        j = JSON.parse(line);
      } catch {
        continue;
      }
      if (j.generation !== this.generation) continue;
      this.journalBytes += line.length + 1;
      this.lastSeq = j.lastSeq;
      this.floor = j.floor;
      this.nextId = j.nextId;
      this.interval = j.interval ?? null;
      for (const u of j.users) this.users.set(u.userId, u);
      for (const it of j.items) this.items.set(it.id, it);
      this.addDepartures(j.departures);
    }
  }

  addDepartures(list) {
    for (const d of list) this.departures.push(d);
    if (this.departures.length > MAX_DEPARTURES) this.departures.splice(0, this.departures.length - MAX_DEPARTURES);
  }

  // it changed: the next write takes it.
  changed(it) {
    this.dirty.add(it.id);
  }

  save() {
    if (this.saveTimer || this.closed) return;
    this.saveTimer = setTimeout(() => {
      try {
        this.flush();
      } catch (e) {
        this.log.record({ channel: 'tree', what: 'save', error: e.message });
      }
    }, 200);
    this.saveTimer.unref();
  }

  // Writes what is pending and stops further writes.
  close() {
    this.flush();
    this.closed = true;
  }

  static stored({ children, ...rest }) {
    return rest;
  }

  counters() {
    return { generation: this.generation, lastSeq: this.lastSeq, floor: this.floor, nextId: this.nextId, interval: this.interval };
  }

  flush() {
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    if (this.closed) return;
    if (!this.snapshotBytes || this.journalBytes > this.snapshotBytes) {
      this.snapshot();
      return;
    }
    const items = [];
    for (const id of this.dirty) {
      const it = this.items.get(id);
      if (it) items.push(Tree.stored(it));
    }
    const line = `${JSON.stringify({ ...this.counters(), users: [...this.users.values()], items, departures: this.newDepartures })}\n`;
    fs.appendFileSync(this.journal, line);
    this.journalBytes += line.length;
    this.dirty.clear();
    this.newDepartures = [];
  }

  // The whole tree in a new snapshot of the next generation; the journal starts again.
  snapshot() {
    this.generation += 1;
    const items = [...this.items.values()].map(Tree.stored);
    const s = { version: 1, ...this.counters(), departures: this.departures, users: [...this.users.values()], items };
    const text = JSON.stringify(s);
    const tmp = `${this.file}.tmp`;
    fs.writeFileSync(tmp, text);
    fs.renameSync(tmp, this.file);
    // Lines left in the journal are of the previous generation: a load skips them.
    fs.rmSync(this.journal, { force: true });
    this.snapshotBytes = text.length;
    this.journalBytes = 0;
    this.dirty.clear();
    this.newDepartures = [];
  }

  // Called with (kind, item) after every change.
  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // ---- users ----

  ensureUser(account) {
    let u = this.users.get(account.userId);
    if (!u) {
      const root = this.newItem({ type: FOLDER, name: account.name, parentId: null, ownerId: account.userId, creatorId: account.userId });
      u = { userId: account.userId, name: account.name, rootId: root.id, quota: 10 * GiB, dailyDownloadLimit: null, downloaded: { day: '', bytes: 0 } };
      this.users.set(u.userId, u);
      this.save();
    }
    u.name = account.name;
    return u;
  }

  user(userId) {
    const u = this.users.get(String(userId));
    if (!u) throw new TreeError(C.FAILED, `no user ${userId}`);
    return u;
  }

  userName(userId) {
    const u = this.users.get(String(userId));
    return u ? u.name : '';
  }

  // Kept as the versions come and go: every upload asks for it, and a walk of the whole tree
  // per request made the double slower the more it held.
  usedBytes(userId) {
    return this.used.get(String(userId)) || 0;
  }

  addUsed(ownerId, bytes) {
    if (!bytes) return;
    const key = String(ownerId);
    this.used.set(key, (this.used.get(key) || 0) + bytes);
  }

  // A purged item holds no versions, and a folder none at all.
  static versionBytes(it) {
    let n = 0;
    for (const v of it.versions) n += v.size;
    return n;
  }

  today() {
    return new Date(this.clock()).toISOString().slice(0, 10);
  }

  downloadedToday(userId) {
    const u = this.user(userId);
    return u.downloaded.day === this.today() ? u.downloaded.bytes : 0;
  }

  countDownload(userId, bytes) {
    const u = this.users.get(String(userId));
    if (!u) return;
    const day = this.today();
    if (u.downloaded.day !== day) u.downloaded = { day, bytes: 0 };
    u.downloaded.bytes += bytes;
    this.save();
  }

  // ---- sequence ----

  nextSeq() {
    this.lastSeq = Math.max(this.clock(), this.lastSeq + 1, this.floor + 1);
    return this.lastSeq;
  }

  // A sequence to hand to a client: a whole second at or after every change so far.
  issueSequence() {
    const s = Math.ceil(Math.max(this.lastSeq, 1) / 1000) * 1000;
    this.floor = Math.max(this.floor, s);
    return this.floor;
  }

  touch(it, kind) {
    const s = this.nextSeq();
    it.seq = s;
    for (let a = it; a; a = a.parentId ? this.items.get(a.parentId) : null) {
      if (!(a.treeSeq >= s)) a.treeSeq = s;
      this.changed(a);
    }
    this.save();
    for (const fn of this.listeners) fn(kind, it);
  }

  // ---- items ----

  newItem({ type, name, parentId, ownerId, creatorId }) {
    const id = String(this.nextId++);
    const now = this.clock();
    const it = {
      id, type, name, parentId, ownerId, creatorId,
      status: PRESENT, ctime: Math.floor(now / 1000), seq: 0, treeSeq: 0,
      versions: [], currentVersion: type === FOLDER ? 0 : 0, latestVer: 0,
      lock: null, grants: {}, fileType: type === FOLDER ? 0 : 1,
      children: new Set(),
    };
    this.items.set(id, it);
    if (parentId) this.adopt(this.items.get(parentId), it);
    this.touch(it, 'create');
    return it;
  }

  get(id) {
    return this.items.get(String(id));
  }

  need(id) {
    const it = this.get(id);
    if (!it) throw new TreeError(C.NOT_FOUND, `no item ${id}`);
    return it;
  }

  ancestors(it) {
    const out = [];
    for (let a = it.parentId ? this.items.get(it.parentId) : null; a; a = a.parentId ? this.items.get(a.parentId) : null) out.push(a);
    return out;
  }

  // Present, and so are all its ancestors.
  alive(it) {
    return it.status === PRESENT && this.ancestors(it).every((a) => a.status === PRESENT);
  }

  isBelow(it, ancestorId) {
    return this.ancestors(it).some((a) => a.id === ancestorId);
  }

  *descendants(it) {
    const stack = [...it.children];
    while (stack.length) {
      const c = this.items.get(stack.pop());
      if (!c) continue;
      yield c;
      for (const g of c.children) stack.push(g);
    }
  }

  // Children are found by name through `named`: a folder that grows by one file per upload
  // would otherwise be walked whole by every question and content post.
  static nameKey(parentId, name) {
    return `${parentId}\u0000${name}`;
  }

  // it becomes a child of parent (it.parentId names parent).
  adopt(parent, it) {
    parent.children.add(it.id);
    const key = Tree.nameKey(parent.id, it.name);
    let ids = this.named.get(key);
    if (!ids) this.named.set(key, (ids = new Set()));
    ids.add(it.id);
  }

  // it stops being a child of its parent (before its parent or name changes).
  disown(it) {
    const parent = this.items.get(it.parentId);
    if (parent) parent.children.delete(it.id);
    const key = Tree.nameKey(it.parentId, it.name);
    const ids = this.named.get(key);
    if (!ids) return;
    ids.delete(it.id);
    if (!ids.size) this.named.delete(key);
  }

  childNamed(parent, name, exceptId) {
    const ids = this.named.get(Tree.nameKey(parent.id, name));
    if (!ids) return null;
    for (const cid of ids) {
      const c = this.items.get(cid);
      if (c && c.id !== exceptId && c.status === PRESENT && c.name === name && c.parentId === parent.id) return c;
    }
    return null;
  }

  actions(userId, it) {
    const uid = String(userId);
    for (let a = it; a; a = a.parentId ? this.items.get(a.parentId) : null) {
      if (a.grants[uid] !== undefined) return a.grants[uid];
    }
    return it.ownerId === uid ? C.ACT_ALL : 0;
  }

  // The user owns the item or holds a grant on it or above it.
  reaches(userId, it) {
    const uid = String(userId);
    if (it.ownerId === uid) return true;
    for (let a = it; a; a = a.parentId ? this.items.get(a.parentId) : null) if (a.grants[uid] !== undefined) return true;
    return false;
  }

  can(userId, it, bit) {
    return (this.actions(userId, it) & bit) === bit;
  }

  // Ids from the item up to the top of its tree, the item's own first.
  serverPath(it) {
    return [it.id, ...this.ancestors(it).map((a) => a.id)].join('/');
  }

  lockedByOther(it, userId) {
    return it.lock && it.lock.userId !== String(userId);
  }

  // The item as the server describes it to userId.
  serverForm(it, userId) {
    const v = it.versions.find((x) => x.version === it.currentVersion);
    const size = v ? v.size : 0;
    return {
      fileId: it.id,
      ownerId: it.ownerId,
      creatorId: it.creatorId,
      fileName: it.name,
      parentId: it.parentId || '0',
      path: this.serverPath(it),
      type: it.type,
      fileType: it.fileType,
      currentVersion: it.currentVersion,
      latestVer: it.latestVer,
      status: it.status,
      actions: this.actions(userId, it),
      fileSize: size,
      currentVersionSize: size,
      ctime: it.ctime,
      lockedByUser: it.lock ? it.lock.userId : '0',
      lockedByUserName: it.lock ? it.lock.userName : '',
    };
  }

  // ---- changes (the actor is checked by the callers that need it) ----

  // opts.anyName: take a name the service itself would refuse ("", "..", "a/b"), so that
  // tests can show a client such an item; never reachable from the client's requests.
  mkdir(parentId, name, actor, opts = {}) {
    const parent = this.need(parentId);
    if (parent.type !== FOLDER || !this.alive(parent)) throw new TreeError(C.NOT_FOUND, 'no such folder');
    if (!(opts.anyName ? typeof name === 'string' : validName(name))) throw new TreeError(C.FAILED, 'invalid name');
    if (this.childNamed(parent, name)) throw new TreeError(C.REFUSED, 'name taken');
    return this.newItem({ type: FOLDER, name, parentId: parent.id, ownerId: parent.ownerId, creatorId: String(actor) });
  }

  // A new file with the stored content blob {md5, size}.
  addFile(parentId, name, blob, actor, opts = {}) {
    const parent = this.need(parentId);
    if (parent.type !== FOLDER || !this.alive(parent)) throw new TreeError(C.NOT_FOUND, 'no such folder');
    if (!(opts.anyName ? typeof name === 'string' : validName(name))) throw new TreeError(C.FAILED, 'invalid name');
    if (this.childNamed(parent, name)) throw new TreeError(C.REFUSED, 'name taken');
    const it = this.newItem({ type: FILE, name, parentId: parent.id, ownerId: parent.ownerId, creatorId: String(actor) });
    this.pushVersion(it, blob, actor, 'create');
    return it;
  }

  newVersion(id, blob, actor) {
    const it = this.need(id);
    if (it.type !== FILE || !this.alive(it)) throw new TreeError(C.NOT_FOUND, 'no such file');
    this.pushVersion(it, blob, actor, 'version');
    return it;
  }

  pushVersion(it, blob, actor, kind) {
    const version = it.latestVer + 1;
    it.versions.push({ version, size: blob.size, md5: blob.md5, ctime: Math.floor(this.clock() / 1000), creatorId: String(actor) });
    this.addUsed(it.ownerId, blob.size);
    it.currentVersion = version;
    it.latestVer = version;
    this.touch(it, kind);
  }

  version(it, n) {
    return it.versions.find((v) => v.version === n) || null;
  }

  rename(id, name, opts = {}) {
    const it = this.need(id);
    if (!this.alive(it)) throw new TreeError(C.NOT_FOUND, 'removed');
    if (!(opts.anyName ? typeof name === 'string' : validName(name))) throw new TreeError(C.FAILED, 'invalid name');
    if (it.name === name) throw new TreeError(C.SAME_NAME, 'same name');
    if (!it.parentId) throw new TreeError(C.REFUSED, 'a top folder keeps its name');
    if (this.childNamed(this.items.get(it.parentId), name, it.id)) throw new TreeError(C.REFUSED, 'name taken');
    const parent = this.items.get(it.parentId);
    this.disown(it);
    it.name = name;
    this.adopt(parent, it);
    this.touch(it, 'rename');
    return it;
  }

  move(id, parentId) {
    const it = this.need(id);
    if (!this.alive(it)) throw new TreeError(C.NOT_FOUND, 'removed');
    const dest = this.need(parentId);
    if (dest.type !== FOLDER || !this.alive(dest)) throw new TreeError(C.NOT_FOUND, 'no such folder');
    if (!it.parentId) throw new TreeError(C.REFUSED, 'a top folder stays');
    if (it.parentId === dest.id) throw new TreeError(C.SAME_PLACE, 'already there');
    if (dest.id === it.id || this.isBelow(dest, it.id)) throw new TreeError(C.REFUSED, 'into itself');
    if (this.childNamed(dest, it.name, it.id)) throw new TreeError(C.REFUSED, 'name taken');
    const oldPath = this.serverPath(it);
    const oldParent = it.parentId;
    const before = this.ancestors(it);
    this.disown(it);
    it.parentId = dest.id;
    this.adopt(dest, it);
    if (it.ownerId !== dest.ownerId) {
      for (const c of [it, ...this.descendants(it)]) {
        const bytes = Tree.versionBytes(c);
        this.addUsed(c.ownerId, -bytes);
        c.ownerId = dest.ownerId;
        this.addUsed(c.ownerId, bytes);
        this.changed(c);
      }
    }
    this.touch(it, 'move');
    // The folders it left learn of it as a removal, and their modification time says so.
    const after = new Set(this.ancestors(it).map((a) => a.id));
    const left = before.filter((a) => !after.has(a.id));
    if (left.length) {
      for (const a of left) {
        a.treeSeq = Math.max(a.treeSeq || 0, it.seq);
        this.changed(a);
      }
      const dep = { id: it.id, path: oldPath, parentId: oldParent, from: left.map((a) => a.id), seq: it.seq };
      this.addDepartures([dep]);
      this.newDepartures.push(dep);
      this.save();
    }
    return it;
  }

  // A locked file in the subtree held by someone other than userId.
  lockInside(it, userId) {
    if (this.lockedByOther(it, userId)) return it;
    for (const c of this.descendants(it)) if (c.status === PRESENT && this.lockedByOther(c, userId)) return c;
    return null;
  }

  remove(id) {
    const it = this.need(id);
    if (!this.alive(it)) throw new TreeError(C.NOT_FOUND, 'already removed');
    if (!it.parentId) throw new TreeError(C.REFUSED, 'a top folder stays');
    it.status = REMOVED;
    this.touch(it, 'remove');
    return it;
  }

  // Brings back a removed item, and its removed ancestors; its subtree is touched so that
  // a client that dropped it learns of its content again.
  restore(id) {
    const it = this.need(id);
    if (it.status !== REMOVED) throw new TreeError(C.REFUSED, 'not removed');
    const chain = [it, ...this.ancestors(it)].filter((a) => a.status !== PRESENT);
    if (chain.some((a) => a.status === PURGED)) throw new TreeError(C.REFUSED, 'an ancestor is purged');
    for (const a of chain.reverse()) {
      if (this.childNamed(this.items.get(a.parentId), a.name, a.id)) throw new TreeError(C.REFUSED, 'name taken');
      a.status = PRESENT;
      this.touch(a, 'restore');
    }
    for (const c of this.descendants(it)) if (c.status === PRESENT) this.touch(c, 'restore');
    return it;
  }

  // Removes for good: the item and its subtree become status 2 and lose their content.
  purge(id) {
    const it = this.need(id);
    if (it.status === PURGED) throw new TreeError(C.NOT_FOUND, 'already purged');
    if (!it.parentId) throw new TreeError(C.REFUSED, 'a top folder stays');
    const gone = [it, ...this.descendants(it)];
    const freed = [];
    for (const g of gone) {
      g.status = PURGED;
      g.lock = null;
      freed.push(...g.versions);
      this.addUsed(g.ownerId, -Tree.versionBytes(g));
      g.versions = [];
      this.touch(g, 'purge');
    }
    const inUse = new Set();
    for (const x of this.items.values()) for (const v of x.versions) inUse.add(BlobStore.key(v.md5, v.size));
    for (const v of freed) if (!inUse.has(BlobStore.key(v.md5, v.size))) this.blobs.remove(v.md5, v.size);
    return it;
  }

  // actions: bits for userId from this item down, or null to drop the grant.
  setActions(id, userId, actions) {
    const it = this.need(id);
    const uid = String(userId);
    if (actions === null) delete it.grants[uid];
    else {
      if (!Number.isInteger(actions) || actions < 0 || actions > 0x7fffffff) throw new TreeError(C.FAILED, 'actions: a non-negative integer');
      it.grants[uid] = actions;
    }
    this.touch(it, 'actions');
    for (const c of this.descendants(it)) this.touch(c, 'actions');
    return it;
  }

  lock(id, userId) {
    const it = this.need(id);
    if (it.type !== FILE) throw new TreeError(C.FAILED, 'only files are locked');
    if (!this.alive(it)) throw new TreeError(C.NOT_FOUND, 'removed');
    if (this.lockedByOther(it, userId)) throw new TreeError(C.REFUSED, 'locked by another user');
    if (it.lock) return it;
    it.lock = { userId: String(userId), userName: this.userName(userId) };
    this.touch(it, 'lock');
    return it;
  }

  // userId null: whoever holds it.
  unlock(id, userId = null) {
    const it = this.need(id);
    if (it.type !== FILE) throw new TreeError(C.FAILED, 'only files are locked');
    if (!this.alive(it)) throw new TreeError(C.NOT_FOUND, 'removed');
    if (!it.lock) return it;
    if (userId !== null && this.lockedByOther(it, userId)) throw new TreeError(C.REFUSED, 'locked by another user');
    it.lock = null;
    this.touch(it, 'unlock');
    return it;
  }

  // ---- queries ----

  // The largest sequence in the subtree, as a modification time in seconds (rounded up).
  mtimeSeconds(it) {
    return Math.ceil((it.treeSeq || 0) / 1000);
  }

  // Items below root for userId, in the order parents before children: by depth, then id.
  // since: sequence, or null for every present item. exIds: excluded subtrees.
  listBelow(root, userId, since, exIds) {
    const excluded = new Set(exIds);
    const out = [];
    const rootDepth = this.ancestors(root).length;
    const walk = (folder, depth) => {
      for (const cid of folder.children) {
        const c = this.items.get(cid);
        if (!c || excluded.has(c.id)) continue;
        if (since === null ? c.status === PRESENT : c.seq > since) out.push({ it: c, depth, path: this.serverPath(c) });
        // Below a removed item or a folder the user may not see, nothing is reported, except
        // what was put into a removed folder since: a client that had such an item elsewhere
        // learns of its end only here, as removed at its place in the folder.
        if (c.type !== FOLDER || !this.can(userId, c, C.ACT_VIEW)) continue;
        if (c.status === PRESENT) {
          if (since === null || c.treeSeq > since) walk(c, depth + 1);
        } else if (since !== null && c.treeSeq > since) {
          for (const d of this.descendants(c)) {
            if (d.seq <= since || excluded.has(d.id)) continue;
            out.push({ it: d, depth: this.ancestors(d).length - rootDepth - 1, path: this.serverPath(d), removedWith: true });
          }
        }
      }
    };
    walk(root, 0);
    // Items moved out of the root since: reported at their old place as removed, the last
    // departure of each.
    if (since !== null) {
      const seen = new Set();
      for (let i = this.departures.length - 1; i >= 0; i--) {
        const dep = this.departures[i];
        if (dep.seq <= since) break;
        if (seen.has(dep.id) || !dep.from.includes(root.id)) continue;
        seen.add(dep.id);
        const it = this.items.get(dep.id);
        const tokens = dep.path.split('/');
        if (!it || it.id === root.id || this.isBelow(it, root.id) || tokens.some((t) => excluded.has(t) && t !== root.id)) continue;
        out.push({ it, depth: tokens.length - rootDepth - 2, path: dep.path, departed: { path: dep.path, parentId: dep.parentId } });
      }
    }
    out.sort((a, b) => a.depth - b.depth || cmpId(a.it.id, b.it.id));
    return out;
  }

  // ---- summary for the control interface ----

  describe(id, depth = 50) {
    const it = this.need(id);
    const d = {
      id: it.id, name: it.name, type: it.type === FILE ? 'file' : 'folder', status: it.status, parentId: it.parentId,
      ownerId: it.ownerId, creatorId: it.creatorId, seq: it.seq, ctime: it.ctime,
      grants: it.grants, lock: it.lock,
    };
    if (it.type === FILE) {
      d.currentVersion = it.currentVersion;
      d.versions = it.versions.map((v) => ({ version: v.version, size: v.size, md5: v.md5 }));
    } else if (depth > 0) {
      d.children = [...it.children].sort(cmpId).map((c) => this.describe(c, depth - 1));
    }
    return d;
  }
}

function cmpId(a, b) {
  return a.length - b.length || (a < b ? -1 : a > b ? 1 : 0);
}

module.exports = { Tree, TreeError, validName, isDecimalId, FILE, FOLDER, PRESENT, REMOVED, PURGED };
