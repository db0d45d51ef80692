'use strict';
// index.d.ts against the built module: the same methods in the same order, and arguments of
// the declared kinds pass every argument check.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { VorelSync } = require('../..');
const { root, runWithModule, tempDir } = require('../helpers/module');

// [name, [[parameter, kind, optional], ...]] of the class's methods, in declaration order.
function declaredMethods() {
  const text = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const body = /export declare class VorelSync \{([\s\S]*)\n\}/.exec(text);
  assert.ok(body, 'index.d.ts declares the class VorelSync');
  const methods = [];
  for (const [, name, params] of body[1].matchAll(/^ {2}(\w+)\(([^)]*)\)/gm)) {
    if (name === 'constructor') continue;
    const list = params.split(',').map((p) => p.trim()).filter(Boolean).map((p) => {
      const m = /^(\w+)(\??):\s*(\w+)$/.exec(p);
      assert.ok(m, `${name}: parameter "${p}"`);
      return [m[1], m[3], m[2] === '?'];
    });
    methods.push([name, list]);
  }
  return methods;
}

const sample = { string: 'x', number: 0, boolean: false };

test('index.d.ts declares the sixteen methods of the module in its order', () => {
  const declared = declaredMethods().map(([name]) => name);
  const actual = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  assert.strictEqual(actual.length, 16);
  assert.deepStrictEqual(declared, actual);
});

test('arguments of the declared kinds pass every argument check', () => {
  const methods = declaredMethods();
  const argsOf = (params) => params.map(([, kind]) => {
    assert.ok(kind in sample, `kind ${kind}`);
    return sample[kind];
  });
  // Every method but initialize, before initialize: each returns without a TypeError. The
  // shell methods act on the path "x" inside a scratch folder.
  const calls = methods.filter(([name]) => name !== 'initialize')
    .map(([name, params]) => `v.${name}(...${JSON.stringify(argsOf(params))});`).join('\n');
  const r = runWithModule(`process.chdir(${JSON.stringify(tempDir())});
    const v = new VorelSync();
    ${calls}
    console.log('ALL PASSED');`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(r.stdout.includes('ALL PASSED'), r.stdout);

  // initialize with the declared kinds gets past its checks to the log folder, which a
  // missing data folder turns into exit code 50.
  const [, params] = methods.find(([name]) => name === 'initialize');
  const args = argsOf(params);
  args[2] = path.join(tempDir(), 'missing');
  const init = runWithModule(`new VorelSync().initialize(...${JSON.stringify(args)});`);
  assert.strictEqual(init.status, 50, init.stdout + init.stderr);
});
