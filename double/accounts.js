'use strict';
// Accounts of the double: user id, name and the login session id that the client presents
// on the connect route ("sid" = session id + "-" + seconds) and in the file server's cookie.
//
// Session ids are random per data folder (kept in accounts.json, readable by the owner
// only) unless the caller gives them; there is no built-in credential.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_USERS = [
  { userId: '1001', name: 'demo' },
  { userId: '1002', name: 'alice' },
  { userId: '1003', name: 'bob' },
];

const COOKIE_NAME = 'VORELSID';

function newSid() {
  return crypto.randomBytes(16).toString('hex');
}

function checkAccount(a) {
  if (!a || typeof a !== 'object') throw new Error('an account must be an object');
  const userId = String(a.userId);
  if (!/^[1-9][0-9]{0,17}$/.test(userId)) throw new Error(`account userId must be a positive decimal: ${a.userId}`);
  const sid = a.sid === undefined ? newSid() : String(a.sid);
  if (!/^[A-Za-z0-9_.]{8,128}$/.test(sid)) throw new Error('account sid: 8 to 128 letters, digits, "_" or "."');
  return { userId, name: String(a.name || `user${userId}`), sid };
}

// Given accounts win; otherwise those stored in dataDir; otherwise the default users with
// fresh session ids, which are then stored.
function loadAccounts(dataDir, given) {
  if (given) return given.map(checkAccount);
  const file = path.join(dataDir, 'accounts.json');
  if (fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8')).map(checkAccount);
  const list = DEFAULT_USERS.map(checkAccount);
  fs.writeFileSync(file, JSON.stringify(list, null, 2), { mode: 0o600 });
  return list;
}

// The connect route's "sid" is the session id, "-", and a time in seconds.
function sidMatches(account, sid) {
  if (typeof sid !== 'string') return false;
  // Session ids hold no "-", so the first one ends it; a negative time brings a second.
  const cut = sid.indexOf('-');
  if (cut <= 0 || !/^-?[0-9]{1,20}$/.test(sid.slice(cut + 1))) return false;
  const a = Buffer.from(sid.slice(0, cut));
  const b = Buffer.from(account.sid);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// A Netscape cookie-file line set for the file server at host (name or address).
function cookieFileText(host, sid) {
  return `# Netscape HTTP Cookie File\n${host}\tFALSE\t/\tFALSE\t0\t${COOKIE_NAME}\t${sid}\n`;
}

module.exports = { loadAccounts, sidMatches, cookieFileText, COOKIE_NAME };
