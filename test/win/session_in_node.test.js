'use strict';
// The session inside node.exe (run under wine by scripts/test-win.sh): the cases of the Linux
// host's test, with the Windows build's probe module, where node.exe carries its own OpenSSL
// as well.
require('../session/session_in_node.test.js');
