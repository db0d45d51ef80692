'use strict';
// The short form of the seeded random run (test/sync/random_run.js): a few seeds of changes
// on both sides, faults of the service double and the host killed, each seed in a child
// process. The long form, many seeds of more steps: node test/sync/random_run.js (README).
const test = require('node:test');
const assert = require('node:assert');
const { runSeeds } = require('./random_run');

// Seeds whose runs kill the host at least once. Seed 1 of 16 steps meets a known fault that
// keeps the folder from converging (test/README.md); the long form runs it.
const SEEDS = [2, 3, 4];
const STEPS = 16;

// Known faults that lose a change without breaking convergence (the seeds and causes are in
// test/README.md): a server removal of a folder moves local files made in it since into the
// engine's trash; a download can replace a local edit made while it finished; a local rename
// that reaches the engine as a removal and a new file takes a concurrent server version with
// it.
const LOSS_TODO = 'known faults lose a change now and then (test/README.md, the random run)';

test('seeded random runs converge with the host killed at random points', { timeout: 900000 }, async (t) => {
  const results = await runSeeds(SEEDS, { steps: STEPS, jobs: 2 });
  const replay = (r) => `replay: node test/sync/random_run.js --seed ${r.seed} --steps ${STEPS} --keep`;
  await t.test('local tree == server tree == database, no duplicates, the host never ended by itself', () => {
    for (const r of results) assert.deepStrictEqual(r.problems, [], `seed ${r.seed}; ${replay(r)}`);
  });
  await t.test('nothing is lost', { todo: LOSS_TODO }, () => {
    for (const r of results) assert.deepStrictEqual(r.losses, [], `seed ${r.seed}; ${replay(r)}`);
  });
});
