'use strict';
// ESLint over the JavaScript of the double, the script side, the scripts, the tests and the
// benchmarks: the recommended rules, which catch real faults (unused variables, undeclared
// globals, unreachable code, duplicate keys), and no rules of taste.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['node_modules/', 'build/', 'build-*/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // An argument or a caught error that is not used is often there for the signature (a
      // leading underscore says so), and a field taken out by destructuring leaves the rest.
      'no-unused-vars': ['error', {
        args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true,
      }],
    },
  },
];
