'use strict';
// The three views of a sync folder that must agree once the engine has settled: the files on
// disk, the double's tree below the server folder and the folder database (read-only), each as
// relative "/"-separated path -> 'dir' or the file's MD5. SyncFolder is one folder of a World
// (host_world.js) with its views and the comparison of them.

const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');

const MARKER = '.vorelsync';
const TEMP_SUFFIX = '.voreltemp';

const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

// An address of 127.0.0.0/8 of its own, so that parallel tests never share a port.
function randomLoopback() {
  const n = () => 2 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

// The entries of a folder; none when it is gone (a walk meets folders the engine removes).
function entriesOf(abs) {
  try {
    return fs.readdirSync(abs, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
}

// The local tree below dir. Hidden names (the marker among them, also one named `marker`
// without a leading ".") are left out like the engine leaves them out; temporary download
// files are counted apart.
function localTree(dir, marker = MARKER) {
  const out = {};
  const temps = [];
  const walk = (abs, rel) => {
    for (const e of entriesOf(abs)) {
      if (e.name.startsWith('.') || e.name === marker) continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      const a = path.join(abs, e.name);
      if (e.name.endsWith(TEMP_SUFFIX)) {
        temps.push(r);
      } else if (e.isDirectory()) {
        out[r] = 'dir';
        walk(a, r);
      } else if (e.isFile()) {
        try {
          out[r] = md5(fs.readFileSync(a));
        } catch (err) {
          if (err.code !== 'ENOENT') throw err;
        }
      }
    }
  };
  walk(dir, '');
  return { tree: out, temps };
}

// Every file below dir, hidden or not (the engine's trash, say): MD5 -> "/"-separated path.
function contentsBelow(dir) {
  const out = new Map();
  const walk = (abs, rel) => {
    for (const e of entriesOf(abs)) {
      const a = path.join(abs, e.name);
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(a, r);
      else if (e.isFile()) out.set(md5(fs.readFileSync(a)), r);
    }
  };
  walk(dir, '');
  return out;
}

// The MD5 of a server file's current content, or null.
function currentMd5(it) {
  const v = it && it.versions && it.versions.find((x) => x.version === it.currentVersion);
  return v ? v.md5 : null;
}

// The present server items below folder id as the double holds it; `skip(item)` leaves items
// (and what is below them) out. dupes: paths that two present items share.
function serverTree(tree, folderId, { skip = () => false } = {}) {
  const out = {};
  const dupes = [];
  const walk = (id, rel) => {
    const it = tree.get(id);
    const seen = new Set();
    for (const cid of it.children) {
      const c = tree.get(cid);
      if (!c || c.status !== 0 || skip(c)) continue;
      const r = rel ? `${rel}/${c.name}` : c.name;
      if (seen.has(c.name)) dupes.push(r);
      seen.add(c.name);
      if (c.type === 2) {
        out[r] = 'dir';
        walk(c.id, r);
      } else {
        out[r] = currentMd5(c);
      }
    }
  };
  walk(String(folderId), '');
  return { tree: out, dupes };
}

// The present server item at a "/"-separated path below folder id, or null.
function serverAt(tree, folderId, rel) {
  let it = tree.get(String(folderId));
  for (const name of rel.split('/')) {
    const next = [...it.children].map((id) => tree.get(id)).find((c) => c && c.name === name && c.status === 0);
    if (!next) return null;
    it = next;
  }
  return it;
}

// Rows of a folder database by path below the sync folder ('' is the root's own row; a path
// with more than one row has an array of them).
function folderRows(file, folderName) {
  if (!fs.existsSync(file)) return {};
  const db = new Database(file, { readonly: true, fileMustExist: true, timeout: 5000 });
  try {
    const out = {};
    const prefix = `./${folderName}`;
    for (const r of db.prepare('select * from vorel_files').all()) {
      const rel = r.path === prefix ? '' : r.path.startsWith(`${prefix}/`) ? r.path.slice(prefix.length + 1) : null;
      if (rel === null) continue;
      if (out[rel]) out[rel] = [].concat(out[rel], r);
      else out[rel] = r;
    }
    return out;
  } finally {
    db.close();
  }
}

// The synchronised present rows as a tree (r_status 0; more rows of one path: the last).
function dbTree(rows) {
  const out = {};
  for (const [rel, entry] of Object.entries(rows)) {
    if (rel === '') continue;
    for (const r of [].concat(entry)) {
      if (r.r_status === 0) out[rel] = r.type === 2 ? 'dir' : (r.digest || '').toLowerCase();
    }
  }
  return out;
}

// How the views differ, as lines; none when they agree. They agree when the three trees hold
// the same names, folders and contents, no path has two rows or two server items, and every
// row is synchronised (state 0) or in one of `states` for the paths it names ({rel: state}).
// `except` lists paths that are on the server only ({rel: true}, with what is below them),
// `localOnly` the same for local-only paths. With `rowsSynced` a row must also be synchronised
// on the server's side (r_status 0).
function differences(v, { except = {}, localOnly = {}, states = {}, rowsSynced = false } = {}) {
  const below = (rel, set) => Object.keys(set).some((p) => rel === p || rel.startsWith(`${p}/`));
  const problems = [];
  for (const [rel, r] of Object.entries(v.rows)) {
    if (Array.isArray(r)) problems.push(`${rel}: ${r.length} rows`);
    else if (rel !== '' && (r.l_status !== (states[rel] ?? 0) || (rowsSynced && r.r_status !== 0))) {
      problems.push(`${rel}: row in state ${r.l_status}, r_status ${r.r_status}, id ${r.fileId}`);
    }
  }
  for (const p of v.server.dupes) problems.push(`server has two items named ${p}`);
  const loc = v.local.tree;
  const srv = v.server.tree;
  const db = v.db.tree;
  const names = new Set([...Object.keys(loc), ...Object.keys(srv), ...Object.keys(db)]);
  for (const rel of [...names].sort()) {
    const l = loc[rel];
    const s = srv[rel];
    const b = db[rel];
    if (below(rel, except)) {
      if (l !== undefined) problems.push(`${rel}: expected on the server only, is local too`);
      continue;
    }
    if (below(rel, localOnly)) {
      if (s !== undefined) problems.push(`${rel}: expected locally only, is on the server too`);
      continue;
    }
    if (l !== s || s !== b) problems.push(`${rel}: local ${l ?? '-'}, server ${s ?? '-'}, database ${b ?? '-'}`);
  }
  return problems;
}

// One sync folder of a world: syncId, name, serverId (its server folder), localPath, and
// what its set-up made on the server (`made`).
class SyncFolder {
  constructor(world, { syncId, name, serverId, localPath, made = {} }) {
    Object.defineProperty(this, 'world', { value: world });
    Object.assign(this, { syncId, name, serverId: String(serverId), localPath, made });
  }

  abs(rel) {
    return path.join(this.localPath, ...rel.split('/'));
  }

  // Writes a local file (content null: a folder), with the folders above it.
  write(rel, content) {
    if (content === null) {
      fs.mkdirSync(this.abs(rel), { recursive: true });
      return;
    }
    fs.mkdirSync(path.dirname(this.abs(rel)), { recursive: true });
    fs.writeFileSync(this.abs(rel), content);
  }

  writeTree(files) {
    for (const [rel, content] of Object.entries(files)) this.write(rel, content);
  }

  localMd5(rel) {
    try {
      return md5(fs.readFileSync(this.abs(rel)));
    } catch {
      return null;
    }
  }

  serverItem(rel) {
    return serverAt(this.world.tree, this.serverId, rel);
  }

  serverMd5(rel) {
    return currentMd5(this.serverItem(rel));
  }

  localTree() {
    return localTree(this.localPath, this.world.marker).tree;
  }

  serverTree(opts) {
    return serverTree(this.world.tree, this.serverId, opts).tree;
  }

  get dbFile() {
    return path.join(this.world.dataFolder, `data${this.syncId}.sqlite`);
  }

  rows() {
    return folderRows(this.dbFile, this.name);
  }

  dbTree() {
    return dbTree(this.rows());
  }

  failedFiles() {
    const db = new Database(this.dbFile, { readonly: true, timeout: 5000 });
    try {
      return db.prepare('select * from failed_files').all();
    } finally {
      db.close();
    }
  }

  // { local: {tree, temps}, server: {tree, dupes}, db: {tree}, rows }; `skip` as for serverTree.
  views({ skip } = {}) {
    const rows = this.rows();
    return {
      local: localTree(this.localPath, this.world.marker),
      server: serverTree(this.world.tree, this.serverId, { skip }),
      db: { tree: dbTree(rows) },
      rows,
    };
  }

  // The lines of differences() for the views now; options as there and for views().
  same(opts = {}) {
    return differences(this.views(opts), opts);
  }

  assertSame(opts) {
    const problems = this.same(opts);
    assert.deepStrictEqual(problems, [], `the three sides differ:\n${problems.join('\n')}${this.world.story()}`);
  }
}

module.exports = {
  SyncFolder, localTree, contentsBelow, serverTree, serverAt, currentMd5, folderRows, dbTree, differences, md5, randomLoopback,
  MARKER, TEMP_SUFFIX,
};
