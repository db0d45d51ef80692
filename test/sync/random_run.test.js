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

test('seeded random runs converge with the host killed at random points', { timeout: 900000 }, async (t) => {
  // A failed seed's folder stays (run.log, engine.out, the databases, both trees): the
  // interleaving that failed may not come back in a replay.
  const results = await runSeeds(SEEDS, { steps: STEPS, jobs: 2, keep: true });
  const replay = (r) => `replay: node test/sync/random_run.js --seed ${r.seed} --steps ${STEPS} --keep`
    + (r.base ? `; this run is kept in ${r.base}` : '');
  await t.test('local tree == server tree == database, no duplicates, the host never ended by itself', () => {
    for (const r of results) assert.deepStrictEqual(r.problems, [], `seed ${r.seed}; ${replay(r)}`);
  });
  await t.test('every content that must survive exists in the synchronised tree', () => {
    for (const r of results) assert.deepStrictEqual(r.losses, [], `seed ${r.seed}; ${replay(r)}`);
  });
});
