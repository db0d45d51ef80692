'use strict';
// The Pomelo routes of the service, answered from the tree.

const { sidMatches } = require('./accounts');
const { TreeError, FILE, FOLDER, isDecimalId } = require('./tree');
const C = require('./codes');

const PAGE = 1000;
const FETCH_TTL_MS = 10 * 60 * 1000;

const fail = (code, why) => {
  throw new TreeError(code, why);
};

function idOf(v, what) {
  if (!isDecimalId(v)) fail(C.FAILED, `${what} must be a decimal id string`);
  return String(BigInt(v));
}

function strArray(v, what) {
  if (!Array.isArray(v) || v.some((x) => typeof x !== 'string')) fail(C.FAILED, `${what} must be an array of strings`);
  return v;
}

// "/0/" starts a listing; otherwise the server path of the last item of the previous page,
// whose depth and own id make the cursor.
function cursorOf(lastPath) {
  if (typeof lastPath !== 'string') fail(C.FAILED, 'lastPath must be a string');
  if (lastPath === '/0/') return null;
  const tokens = lastPath.split('/').filter((t) => t.length);
  if (!tokens.length || tokens.some((t) => !/^[0-9]{1,19}$/.test(t))) fail(C.FAILED, 'lastPath is not a server path');
  return { tokens: tokens.length, id: tokens[0] };
}

function cmpId(a, b) {
  return a.length - b.length || (a < b ? -1 : a > b ? 1 : 0);
}

function makeRouteHandler({ accounts, tree }) {
  const byId = new Map(accounts.map((a) => [a.userId, a]));
  const fetches = new Map(); // listing in progress -> {seq, at}

  const connect = (conn, body) => {
    if (typeof body.sid !== 'string' || typeof body.userId !== 'string') return { resultCode: C.FAILED };
    const account = byId.get(body.userId);
    if (!account || !sidMatches(account, body.sid)) {
      conn.userId = null;
      return { resultCode: C.BAD_SESSION };
    }
    conn.userId = account.userId;
    return { resultCode: C.OK };
  };

  // A present item (with present ancestors) in the user's reach: owned by the user or
  // below a grant for the user. Others' items are unknown to the user; a grant of fewer
  // rights gives refusals for lack of permission instead.
  const liveItem = (user, id) => {
    const it = tree.get(id);
    if (!it || !tree.alive(it) || !tree.reaches(user, it)) fail(C.NOT_FOUND, `no item ${id}`);
    return it;
  };

  const handlers = {
    'zodOzuzu.fileHandler.createDir'(user, b) {
      if (typeof b.dirName !== 'string') fail(C.FAILED, 'dirName must be a string');
      const parent = liveItem(user, idOf(b.destDir, 'destDir'));
      if (parent.type !== FOLDER) fail(C.NOT_FOUND, 'destDir is not a folder');
      if (!tree.can(user, parent, C.ACT_CREATE_FOLDER)) fail(C.NO_PERMISSION, 'no create-folder right');
      const it = tree.mkdir(parent.id, b.dirName, user);
      return { resultCode: C.OK, did: it.id, fileInfo: tree.serverForm(it, user) };
    },

    'zodOzuzu.fileHandler.deleteByIds'(user, b) {
      const ids = strArray(b.fidArr, 'fidArr').map((x) => idOf(x, 'fidArr'));
      if (!ids.length) fail(C.FAILED, 'fidArr is empty');
      // Every id is checked before any is removed, so that a refusal changes nothing.
      const items = ids.map((id) => {
        const it = liveItem(user, id);
        if (!tree.can(user, it, C.ACT_DELETE)) fail(C.NO_PERMISSION, 'no delete right');
        if (tree.lockInside(it, user)) fail(C.REFUSED, 'locked by another user');
        return it;
      });
      for (const it of items) if (tree.alive(it)) tree.remove(it.id);
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileHandler.rename'(user, b) {
      if (typeof b.newName !== 'string') fail(C.FAILED, 'newName must be a string');
      const it = liveItem(user, idOf(b.fid, 'fid'));
      if (it.name === b.newName) return { resultCode: C.SAME_NAME };
      if (!tree.can(user, it, C.ACT_RENAME)) fail(C.NO_PERMISSION, 'no rename right');
      if (tree.lockedByOther(it, user)) fail(C.REFUSED, 'locked by another user');
      tree.rename(it.id, b.newName);
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileHandler.move'(user, b) {
      const it = liveItem(user, idOf(b.fid, 'fid'));
      const dest = liveItem(user, idOf(b.destDirId, 'destDirId'));
      if (dest.type !== FOLDER) fail(C.NOT_FOUND, 'destDirId is not a folder');
      if (it.parentId === dest.id) return { resultCode: C.SAME_PLACE };
      const need = it.type === FOLDER ? C.ACT_CREATE_FOLDER : C.ACT_UPLOAD;
      if (!tree.can(user, it, C.ACT_RENAME) || !tree.can(user, dest, need)) fail(C.NO_PERMISSION, 'no move right');
      if (tree.lockedByOther(it, user)) fail(C.REFUSED, 'locked by another user');
      tree.move(it.id, dest.id);
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileHandler.lockFile'(user, b) {
      const it = liveItem(user, idOf(b.fileId, 'fileId'));
      if (it.type !== FILE) fail(C.FAILED, 'only files are locked');
      if (!tree.can(user, it, C.ACT_NEW_VERSION)) fail(C.NO_PERMISSION, 'no right to change the file');
      tree.lock(it.id, user);
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileHandler.unLockFile'(user, b) {
      const it = liveItem(user, idOf(b.fileId, 'fileId'));
      if (it.type !== FILE) fail(C.FAILED, 'only files are locked');
      tree.unlock(it.id, user);
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileHandler.sendUploadsCompletedMessage'(user, b) {
      strArray(b.fileIds, 'fileIds').forEach((x) => idOf(x, 'fileIds'));
      return { resultCode: C.OK };
    },

    'zodOzuzu.fileExHandler.getRedisFileModifyTime'(user, b) {
      const ids = strArray(b.fileIds, 'fileIds').map((x) => idOf(x, 'fileIds'));
      const mtimes = ids.map((id) => {
        const it = tree.get(id);
        return String(it ? tree.mtimeSeconds(it) : 0);
      });
      return { resultCode: C.OK, sequence: String(tree.issueSequence()), mtimes };
    },

    'zodOzuzu.fileHandler.getAllTouchedItemsByFolder'(user, b) {
      if (typeof b.sequence !== 'string' || !/^-?[0-9]{1,19}$/.test(b.sequence)) fail(C.FAILED, 'sequence must be a decimal string');
      const folderId = idOf(b.folderId, 'folderId');
      const exIds = strArray(b.exIds === undefined ? [] : b.exIds, 'exIds').map((x) => idOf(x, 'exIds'));
      const cursor = cursorOf(b.lastPath);
      const sequence = Number(b.sequence);
      const whole = sequence !== -1;
      const root = tree.get(folderId);
      const extra = tree.interval !== null ? { interval: tree.interval } : {};
      if (!root || root.type !== FOLDER) return { resultCode: whole ? C.ROOT_GONE : C.NOT_FOUND, ...extra };
      if (!tree.alive(root)) return { resultCode: whole ? C.ROOT_GONE : C.NOT_FOUND, ...extra };
      const rootActions = tree.actions(user, root);
      if ((rootActions & C.ACT_VIEW) === 0) return { resultCode: C.NO_PERMISSION, rootActions, ...extra };

      // The sequence handed out with the last page is the one of the listing's first page:
      // a change made while the pages were fetched is reported again by the next fetch. The
      // listing is made once, at its first page, and its later pages are read from it (a
      // listing made again for every page cost each page the whole tree): an item changed
      // since is described as it is now, and left out once it is no longer below the folder
      // (or, in a full listing, no longer present); the next fetch reports it there.
      const key = `${user}|${folderId}|${b.sequence}|${exIds.join(',')}`;
      const now = Date.now();
      for (const [k, f] of fetches) if (now - f.at > FETCH_TTL_MS) fetches.delete(k);
      if (cursor === null || !fetches.has(key)) {
        const all = tree.listBelow(root, user, whole ? sequence : null, exIds);
        for (const e of all) e.tokens = e.path.split('/').length;
        fetches.set(key, { seq: tree.issueSequence(), at: now, all });
      }
      const listing = fetches.get(key);
      listing.at = now;
      const seqOfListing = listing.seq;
      const { all } = listing;
      let start = 0;
      if (cursor) {
        start = all.findIndex((e) => e.tokens > cursor.tokens || (e.tokens === cursor.tokens && cmpId(e.it.id, cursor.id) > 0));
        if (start < 0) start = all.length;
      }
      const stillThere = (e) => e.departed || (tree.isBelow(e.it, root.id) && (whole || tree.alive(e.it)));
      const page = [];
      for (let i = start; i < all.length && page.length < PAGE; i++) if (stillThere(all[i])) page.push(all[i]);
      if (page.length < PAGE) fetches.delete(key);
      return {
        resultCode: C.OK,
        sequence: String(seqOfListing),
        rootActions,
        ...extra,
        fileArr: page.map((e) => {
          if (e.departed) return { ...tree.serverForm(e.it, user), status: 1, path: e.departed.path, parentId: e.departed.parentId };
          if (e.removedWith) return { ...tree.serverForm(e.it, user), status: 1 };
          return tree.serverForm(e.it, user);
        }),
      };
    },
  };

  return async (conn, route, body) => {
    if (route === 'sconnector.entryHandler.connect') return connect(conn, body);
    if (conn.userId === null) return { resultCode: C.BAD_SESSION };
    const h = handlers[route];
    if (!h) return { resultCode: C.FAILED };
    try {
      return h(conn.userId, body);
    } catch (e) {
      if (e instanceof TreeError) return { resultCode: e.code };
      throw e;
    }
  };
}

module.exports = { makeRouteHandler, PAGE };
