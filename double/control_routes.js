'use strict';
// The routes of the control interface, over the double's parts.

function filterOf(body) {
  const f = {};
  if (body.userId !== undefined) f.userId = String(body.userId);
  if (body.connection !== undefined) f.id = Number(body.connection);
  return f;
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

  // Faults.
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

  if (d.tree && d.tree.controlRoutes) d.tree.controlRoutes(add);
  return r;
}

module.exports = { controlRoutes };
