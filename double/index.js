'use strict';
// startDouble: the service double in this process.
//
//   const d = await startDouble({ address: '127.0.0.5', dataDir });
//   d.pomeloPort, d.httpPort, d.httpsPort, d.controlPort, d.caFile, d.accounts
//   d.pomelo.kick(...), d.faults.set(...), d.tree..., await d.close()
//
// Everything listens on the one loopback address given; the Pomelo port is 3080.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Log } = require('./log');
const { Faults } = require('./faults');
const { PomeloServer } = require('./pomelo');
const { makeRouteHandler } = require('./routes');
const { loadAccounts, cookieFileText, COOKIE_NAME } = require('./accounts');
const { makeTestCa } = require('./testca');
const { createControlServer } = require('./control');
const { controlRoutes } = require('./control_routes');
const { Tree } = require('./tree');
const { FileServer } = require('./fileserver');

const POMELO_PORT = 3080;

function checkLoopback(address) {
  if (typeof address !== 'string') throw new Error('startDouble needs an address');
  const m = /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address);
  if (m && m.slice(1).every((x) => Number(x) <= 255)) return address;
  if (address === '::1') return address;
  throw new Error(`the double listens on loopback addresses only, not ${address}`);
}

async function startDouble(options = {}) {
  const address = checkLoopback(options.address || '127.0.0.1');
  const ownData = !options.dataDir;
  const dataDir = options.dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-double-'));
  fs.mkdirSync(dataDir, { recursive: true });
  const log = options.log || new Log({ quiet: options.quiet !== false, out: options.out === undefined ? process.stdout : options.out });
  const faults = new Faults();
  const accounts = loadAccounts(dataDir, options.accounts);

  let tlsFiles = options.tls;
  if (!tlsFiles) {
    const dir = path.join(dataDir, 'tls');
    const ca = path.join(dir, 'ca.pem');
    const stored = fs.existsSync(path.join(dir, 'hosts')) && fs.readFileSync(path.join(dir, 'hosts'), 'utf8');
    const hosts = [address, ...(options.hostNames || [])];
    const cert = path.join(dir, 'server.pem');
    // Made again when missing, for other hosts, or near its end.
    const fresh = fs.existsSync(cert) && new Date(new crypto.X509Certificate(fs.readFileSync(cert)).validTo) > new Date(Date.now() + 86400000);
    if (!fs.existsSync(ca) || stored !== hosts.join(',') || !fresh) {
      fs.rmSync(dir, { recursive: true, force: true });
      makeTestCa({ hosts, dir });
      fs.writeFileSync(path.join(dir, 'hosts'), hosts.join(','));
    }
    tlsFiles = { caFile: ca, certFile: cert, keyFile: path.join(dir, 'server.key') };
  }
  const key = fs.readFileSync(tlsFiles.keyFile);
  const cert = fs.readFileSync(tlsFiles.certFile);

  const tree = new Tree({ dataDir, accounts, log, clock: options.clock });
  let fileServer = null;

  const pomelo = new PomeloServer({
    address,
    port: options.pomeloPort ?? POMELO_PORT,
    key,
    cert,
    heartbeatSec: options.heartbeatSec ?? 10,
    handler: makeRouteHandler({ accounts, tree }),
    log,
    faults,
  });

  // Optionally, every change of the tree is pushed on "onMessage" to the connections of
  // the users who reach the item, as the service tells its clients.
  pomelo.pushChanges = !!options.pushChanges;
  const unwatch = tree.onChange((kind, it) => {
    if (!pomelo.pushChanges) return;
    for (const c of pomelo.connections) {
      if (c.state === 'working' && c.userId && tree.reaches(c.userId, it)) {
        c.push('onMessage', { type: kind, fileId: it.id, parentId: it.parentId || '0', status: it.status });
      }
    }
  });

  const closers = [unwatch];
  const d = {
    address,
    dataDir,
    accounts,
    caFile: tlsFiles.caFile,
    certFile: tlsFiles.certFile,
    cookieName: COOKIE_NAME,
    log,
    faults,
    pomelo,
    tree,
    // The cookie-file text that lets a client of user userId (default the first account)
    // reach the file server as that user.
    cookieFile(userId = accounts[0].userId, host = address) {
      const a = accounts.find((x) => x.userId === String(userId));
      if (!a) throw new Error(`no account ${userId}`);
      return cookieFileText(host, a.sid);
    },
    // What a client of userId needs to reach this double: the values for the engine's
    // initialize, the cookie-file text, the CA to trust, and the user's top folder in the
    // server's JSON form (a sync folder can be bound to it or to a folder below it).
    clientConfig(userId = accounts[0].userId, { https = false } = {}) {
      const a = d.account(userId);
      if (!a) throw new Error(`no account ${userId}`);
      const root = tree.get(tree.user(a.userId).rootId);
      return {
        accountId: a.userId,
        sessionId: a.sid,
        sessionServerHost: address,
        fileServerHost: `${address}:${https ? d.httpsPort : d.httpPort}`,
        useHttps: https,
        caFile: tlsFiles.caFile,
        cookies: cookieFileText(address, a.sid),
        rootInfo: tree.serverForm(root, a.userId),
      };
    },
    account(userId = accounts[0].userId) {
      return accounts.find((x) => x.userId === String(userId));
    },
    async close() {
      for (const c of closers.reverse()) await c();
      tree.close();
      if (ownData && !options.keepData) fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };

  try {
    d.pomeloPort = await pomelo.listen();
    closers.push(() => pomelo.close());
    fileServer = new FileServer({ address, tree, accounts, log, faults, key, cert });
    const ports = await fileServer.listen(options.httpPort ?? 0, options.httpsPort ?? 0);
    d.httpPort = ports.http;
    d.httpsPort = ports.https;
    d.fileServer = fileServer;
    closers.push(() => fileServer.close());
    const control = createControlServer({ address, port: options.controlPort ?? 0, routes: controlRoutes(d), log });
    d.controlPort = await control.listen();
    d.controlUrl = `http://${address.includes(':') ? `[${address}]` : address}:${d.controlPort}`;
    closers.push(() => control.close());
  } catch (e) {
    for (const c of closers.reverse()) await c();
    throw e;
  }
  return d;
}

module.exports = { startDouble, checkLoopback, POMELO_PORT };
