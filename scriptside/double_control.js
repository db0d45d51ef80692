'use strict';
// A few calls on the service double's control interface (HTTP JSON on loopback), for the CLI
// and the demo: where the real client asks the cloud drive's web interface for a folder's
// description, against the double it asks the double.

async function call(controlUrl, method, route, body) {
  const res = await fetch(new URL(route, controlUrl), {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
  });
  let answer;
  try {
    answer = await res.json();
  } catch {
    throw new Error(`${method} ${route}: the double answered ${res.status} without JSON`);
  }
  if (!answer.ok) throw new Error(`${method} ${route}: ${answer.error || res.status}`);
  return answer;
}

// The server form of a folder as userId sees it; without an id, the user's own root folder.
async function serverFolderInfo(controlUrl, userId, folderId) {
  let id = folderId;
  if (id === undefined) {
    const { users } = await call(controlUrl, 'GET', '/control/users');
    const user = users.find((u) => String(u.userId) === String(userId));
    if (!user) throw new Error(`the double has no user ${userId}`);
    id = user.rootId;
  }
  const q = new URLSearchParams({ id: String(id), as: String(userId) });
  return (await call(controlUrl, 'GET', `/control/item?${q}`)).info;
}

module.exports = { call, serverFolderInfo };

// What setup needs to reach the double as one of its accounts (by user id or name; default the
// first): the account, the servers, the CA to trust and the file server's cookie.
async function accountSetup(controlUrl, who, { https = true } = {}) {
  const state = await call(controlUrl, 'GET', '/control/state');
  const a = who === undefined ? state.accounts[0]
    : state.accounts.find((x) => x.userId === String(who) || x.name === String(who));
  if (!a) throw new Error(`the double has no account ${who}`);
  const { cookieFileText } = require('../double/accounts');
  const host = state.address.includes(':') ? `[${state.address}]` : state.address;
  return {
    accountId: a.userId,
    sessionId: a.sid,
    sessionServerHost: state.address,
    fileServerHost: `${host}:${https ? state.httpsPort : state.httpPort}`,
    useHttps: https,
    caFile: state.caFile,
    cookies: cookieFileText(state.address, a.sid),
  };
}

module.exports.accountSetup = accountSetup;
