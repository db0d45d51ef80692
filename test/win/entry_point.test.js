'use strict';
// The package's entry point on Windows looks for the Windows build (the module itself is not
// built there yet, so the load names the file it wanted).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

test('the entry point loads build-win/addon.node on Windows', () => {
  assert.strictEqual(process.platform, 'win32');
  const root = path.resolve(__dirname, '..', '..');
  let loaded = null;
  try {
    loaded = require(root);
  } catch (e) {
    assert.strictEqual(e.code, 'MODULE_NOT_FOUND');
    assert.ok(e.message.includes(path.join(root, 'build-win', 'addon.node')), e.message);
  }
  if (loaded) assert.strictEqual(typeof loaded.VorelSync, 'function');
});
