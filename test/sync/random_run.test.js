'use strict';
// The short form of the seeded random run (test/sync/random_run.js): a few seeds of changes
// on both sides, faults of the service double and the host killed, each seed in a child
// process. The long form, many seeds of more steps: node test/sync/random_run.js (README).
const test = require('node:test');
const assert = require('node:assert');
const { runSeeds } = require('./random_run');

// Seeds 2, 3 and 4 kill the host at least once; seed 1 moves a file locally while the
// server's new version of it waits for its download.
const SEEDS = [1, 2, 3, 4];
const STEPS = 16;

// Known faults that lose a change without breaking convergence (the seeds and causes are in
// test/README.md): a server removal of a folder moves local files made in it since into the
// engine's trash; a file added on the server into a folder removed locally goes with the
// folder's removal; a download can replace a local edit made while it finished.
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
