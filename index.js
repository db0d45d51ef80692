'use strict';
// Loads the built native module. Its module name is "addon"; it exports { VorelSync }.
const path = require('path');

module.exports = require(path.join(__dirname, 'build', 'addon.node'));
