'use strict';
// The Pomelo routes of the service, answered from the tree.

const { sidMatches } = require('./accounts');
const C = require('./codes');

function makeRouteHandler({ accounts, tree }) {
  const byId = new Map(accounts.map((a) => [a.userId, a]));

  const connect = (conn, body) => {
    const account = typeof body.userId === 'string' ? byId.get(body.userId) : undefined;
    if (typeof body.sid !== 'string' || typeof body.userId !== 'string') return { resultCode: C.FAILED };
    if (!account || !sidMatches(account, body.sid)) {
      conn.userId = null;
      return { resultCode: C.BAD_SESSION };
    }
    conn.userId = account.userId;
    return { resultCode: C.OK };
  };

  return async (conn, route, body) => {
    if (route === 'sconnector.entryHandler.connect') return connect(conn, body);
    if (conn.userId === null) return { resultCode: C.BAD_SESSION };
    if (!tree) return { resultCode: C.FAILED };
    return tree.route(conn.userId, route, body);
  };
}

module.exports = { makeRouteHandler };
