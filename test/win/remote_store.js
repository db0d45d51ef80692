'use strict';
// The account store of a host under wine, served from Linux. The script side's store runs on
// better-sqlite3, which has no Windows build here; the Windows host therefore reaches the
// store child of the Linux side (scriptside/account_store_child.js, one per connection) over a
// loopback TCP connection, with the child's own protocol: one JSON request a line, one answer a
// line. The account database itself is the same file the engine in the host opens.
//
//   Linux test:    const s = await serveAccountStore(dataFolder, address); ... s.close();
//   Windows host:  new ScriptSide({ store: new RemoteStore(`${address}:${s.port}`), ... })
//
// RemoteStore's calls are synchronous, as the store's are: the script side's link
// (scriptside/account_store_link.js) relays them over the connection from a worker thread.
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const CHILD = path.join(root, 'scriptside', 'account_store_child.js');
const SCHEMA = path.join(root, 'schema', 'account.sql');
const { StoreLink } = require(path.join(root, 'scriptside', 'account_store_link.js'));
// The methods a store offers; kept here so that the Windows host needs no better-sqlite3.
const METHODS = ['getSetting', 'setSetting', 'settings', 'getUserId', 'setUserId', 'addFolder', 'getFolder',
  'listFolders', 'setFolderStatus', 'bindPendingFolder', 'removeFolder'];

// Linux side: a server on address whose every connection gets a store child of its own.
function serveAccountStore(dataFolder, address) {
  const children = new Set();
  const server = net.createServer((sock) => {
    const child = spawn(process.execPath, [CHILD, dataFolder, SCHEMA], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.add(child);
    child.on('exit', () => {
      children.delete(child);
      sock.destroy();
    });
    child.stdin.on('error', () => {});
    sock.on('error', () => {});
    sock.pipe(child.stdin);
    child.stdout.pipe(sock);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, address, () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => {
        for (const c of children) c.kill();
        server.close(() => done());
      }),
    }));
  });
}

// Windows side: the store's methods over the connection to "address:port" (the script side's
// synchronous link, with a connection in place of a child of its own).
class RemoteStore extends StoreLink {
  constructor(where) {
    super({ address: where });
  }
}

for (const method of METHODS) {
  RemoteStore.prototype[method] = function call(...args) {
    return this.call(method, args);
  };
}

module.exports = { serveAccountStore, RemoteStore };
