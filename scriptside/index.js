'use strict';
// The reference script side: what the desktop client's script half does around the module.
module.exports = {
  ...require('./account_store'),
  ...require('./notification_server'),
  ...require('./folder_watcher'),
  ...require('./network_view'),
  ...require('./script_side'),
  ...require('./status_display'),
};
