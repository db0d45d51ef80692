'use strict';
// Result codes of the service. Those the client acts on are fixed numbers; the rest are
// this double's own choice (BAD_SESSION, NOT_LOGGED_IN).

module.exports = Object.freeze({
  OK: 0,
  FAILED: 1, // malformed request or a failure that is nobody's fault
  NO_PERMISSION: 12, // the user lacks the right (a sync folder: its view right was taken)
  NOT_FOUND: 101, // the item does not exist or is removed
  SAME_NAME: 314, // rename to the name the item already has
  REFUSED: 330, // refused by the state: locked by another user, name taken, into its own subtree
  SAME_PLACE: 335, // move into the folder the item is already in
  ROOT_GONE: 404, // the sync folder was removed
  BAD_SESSION: 401, // connect route refused, or a request before an accepted connect

  // file server ("code" of {"success": false})
  NOT_LOGGED_IN: 2, // no or unknown session cookie / sid
  NO_DOWNLOAD: 4,
  NO_UPLOAD: 5,
  NO_SPACE: 7,
  HELD: 19, // instant upload: the content is already held
  INCOMPLETE: 117,
  LOCKED: 138,
  DAILY_LIMIT: 141,
  OWNER_NO_SPACE: 328,

  // item permission bits
  ACT_VIEW: 0x1,
  ACT_CREATE_FOLDER: 0x4,
  ACT_DOWNLOAD: 0x20,
  ACT_DELETE: 0x100,
  ACT_RENAME: 0x200,
  ACT_UPLOAD: 0x400,
  ACT_NEW_VERSION: 0x800,
  ACT_ALL: 0xfff,
});
