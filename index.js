'use strict';
// Loads the built native module of the platform this runs on: build/ (Linux) or build-win/
// (Windows, cross-built by npm run build:win). Its module name is "addon"; it exports
// { VorelSync }.
const path = require('path');

const folder = process.platform === 'win32' ? 'build-win' : 'build';
module.exports = require(path.join(__dirname, folder, 'addon.node'));
