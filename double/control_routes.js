'use strict';
// The routes of the control interface, over the double's parts.

function filterOf(body) {
  const f = {};
  if (body.userId !== undefined) f.userId = String(body.userId);
  if (body.connection !== undefined) f.id = Number(body.connection);
  return f;
}

// Content of a control request: text, base64, or `size` bytes of a pattern from `seed`.
async function contentOf(tree, b) {
  if (typeof b.content === 'string') return tree.blobs.putBuffer(Buffer.from(b.content, 'utf8'));
  if (typeof b.contentBase64 === 'string') return tree.blobs.putBuffer(Buffer.from(b.contentBase64, 'base64'));
  if (Number.isSafeInteger(b.size) && b.size >= 0) return tree.blobs.putPattern(b.size, b.seed);
  throw new Error('content, contentBase64 or size needed');
}

function treeRoutes(d, add) {
  const { tree } = d;
  // Changes come from another user unless `as` says who.
  const actor = (b) => {
    const who = b.as !== undefined ? String(b.as) : (d.accounts[1] || d.accounts[0]).userId;
    tree.user(who);
    return who;
  };
  const wrap = (fn) => async (b, q) => {
    try {
      return await fn(b, q);
    } catch (e) {
      if (e.code !== undefined && typeof e.code === 'number') throw new Error(`${e.message} (code ${e.code})`);
      throw e;
    }
  };
  const item = (it, b) => ({ item: tree.describe(it.id, 0), info: tree.serverForm(it, b.as !== undefined ? String(b.as) : it.ownerId) });

  add('GET /control/users', () => ({
    users: [...tree.users.values()].map((u) => ({ ...u, used: tree.usedBytes(u.userId), downloadedToday: tree.downloadedToday(u.userId) })),
  }));
  add('GET /control/tree', wrap((b, q) => {
    if (q.id) return { tree: tree.describe(q.id, q.depth ? Number(q.depth) : 50) };
    return { trees: [...tree.users.values()].map((u) => tree.describe(u.rootId, q.depth ? Number(q.depth) : 50)) };
  }));
  add('GET /control/item', wrap((b, q) => item(tree.need(q.id), q)));
  const nameOpts = (b) => ({ anyName: b.anyName === true });
  add('POST /control/tree/mkdir', wrap((b) => item(tree.mkdir(String(b.parentId), b.name, actor(b), nameOpts(b)), b)));
  add('POST /control/tree/file', wrap(async (b) => {
    const who = actor(b);
    tree.need(String(b.parentId));
    return item(tree.addFile(String(b.parentId), b.name, await contentOf(tree, b), who, nameOpts(b)), b);
  }));
  add('POST /control/tree/write', wrap(async (b) => {
    const who = actor(b);
    tree.need(String(b.id));
    return item(tree.newVersion(String(b.id), await contentOf(tree, b), who), b);
  }));
  add('POST /control/tree/rename', wrap((b) => item(tree.rename(String(b.id), b.name, nameOpts(b)), b)));
  add('POST /control/tree/move', wrap((b) => item(tree.move(String(b.id), String(b.parentId)), b)));
  add('POST /control/tree/remove', wrap((b) => item(tree.remove(String(b.id)), b)));
  add('POST /control/tree/restore', wrap((b) => item(tree.restore(String(b.id)), b)));
  add('POST /control/tree/purge', wrap((b) => item(tree.purge(String(b.id)), b)));
  add('POST /control/tree/actions', wrap((b) => {
    tree.user(String(b.userId));
    return item(tree.setActions(String(b.id), String(b.userId), b.actions === undefined ? null : b.actions), b);
  }));
  add('POST /control/tree/lock', wrap((b) => item(tree.lock(String(b.id), actor(b)), b)));
  add('POST /control/tree/unlock', wrap((b) => item(tree.unlock(String(b.id)), b)));
  add('POST /control/users/quota', wrap((b) => {
    if (!Number.isSafeInteger(b.quota) || b.quota < 0) throw new Error('quota: bytes');
    tree.user(String(b.userId)).quota = b.quota;
    tree.save();
    return {};
  }));
  add('POST /control/users/dailyDownloadLimit', wrap((b) => {
    if (b.bytes !== null && !(Number.isSafeInteger(b.bytes) && b.bytes >= 0)) throw new Error('bytes: a number or null');
    tree.user(String(b.userId)).dailyDownloadLimit = b.bytes;
    tree.save();
    return {};
  }));
  add('POST /control/interval', wrap((b) => {
    if (b.seconds !== null && !(Number.isInteger(b.seconds) && b.seconds >= 0)) throw new Error('seconds: an integer or null');
    tree.interval = b.seconds;
    tree.save();
    return {};
  }));
}

function controlRoutes(d) {
  const r = new Map();
  const add = (key, fn) => r.set(key, fn);

  add('GET /control/state', () => ({
    address: d.address,
    pomeloPort: d.pomeloPort,
    httpPort: d.httpPort,
    httpsPort: d.httpsPort,
    caFile: d.caFile,
    accounts: d.accounts,
    heartbeatSec: d.pomelo.heartbeatSec,
    connections: d.pomelo.list(),
  }));

  add('GET /control/client', (b, q) => ({ client: d.clientConfig(q.userId || undefined, { https: q.https === '1' || q.https === 'true' }) }));

  // Pomelo connections.
  add('POST /control/pomelo/drop', (b) => ({ count: d.pomelo.drop(filterOf(b)) }));
  add('POST /control/pomelo/kick', (b) => ({ count: d.pomelo.kick(b.reason || 'kicked by the server', filterOf(b)) }));
  add('POST /control/pomelo/push', (b) => ({
    count: d.pomelo.push(b.route || 'onMessage', b.body === undefined ? {} : b.body, filterOf(b)),
  }));
  add('POST /control/pomelo/garbage', (b) => ({ count: d.pomelo.garbage(b.kind, b, filterOf(b)) }));
  add('POST /control/pomelo/handshake', (b) => {
    if (b.code !== null && b.code !== undefined && b.code !== 200 && b.code !== 500 && b.code !== 501) {
      throw new Error('handshake code: 200, 500, 501 or null');
    }
    d.pomelo.handshakeCode = b.code ?? null;
    return { code: d.pomelo.handshakeCode };
  });
  add('POST /control/pomelo/heartbeat', (b) => {
    if (!Number.isInteger(b.seconds) || b.seconds < 1) throw new Error('heartbeat seconds: a positive integer');
    d.pomelo.heartbeatSec = b.seconds;
    return { seconds: b.seconds };
  });
  add('POST /control/pomelo/compressPush', (b) => {
    d.pomelo.compressPush = !!b.on;
    return { on: d.pomelo.compressPush };
  });

  add('POST /control/pomelo/pushChanges', (b) => {
    d.pomelo.pushChanges = !!b.on;
    return { on: d.pomelo.pushChanges };
  });

  // Faults.
  add('POST /control/files/drop', () => ({ dropped: d.fileServer.dropConnections() }));
  add('GET /control/faults', () => ({ faults: d.faults.list() }));
  add('POST /control/faults', (b) => ({ fault: d.faults.set(b.name, b) }));
  add('DELETE /control/faults', (b, q) => {
    d.faults.clear(q.name);
    return {};
  });

  // Request log.
  add('GET /control/log', (b, q) => ({ entries: d.log.since(Number(q.since || 0)) }));
  add('DELETE /control/log', () => {
    d.log.clear();
    return {};
  });

  treeRoutes(d, add);
  return r;
}

module.exports = { controlRoutes };
