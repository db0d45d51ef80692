'use strict';
// The table again with faults: each run injects one fault on one route or endpoint of the
// double while a scenario makes its changes, lifts it once met, and expects the folder to
// settle with the three sides in agreement, nothing lost and nothing twice. The default run
// takes a representative set; VOREL_FAULTS=all (`npm run test:faults`) sweeps every route and
// endpoint with every fault, VOREL_FAULTS=<text>|<text> the runs whose names hold one of the texts.
const test = require('node:test');
const { sweep, REPRESENTATIVE } = require('./faults');
const { runScenario } = require('./run');

// VOREL_FAULTS: "all", or texts separated by "|", each naming runs it is part of.
const which = process.env.VOREL_FAULTS || '';
const runs = sweep().filter((r) => (which === 'all' ? true
  : which ? which.split('|').some((w) => r.name.includes(w))
    : REPRESENTATIVE.some((p) => r.name.startsWith(`${p}:`))));
const concurrency = Math.max(1, Number(process.env.VOREL_FAULT_JOBS || 2));

test('faults on every route and endpoint', { concurrency }, async (t) => {
  const all = [];
  for (const run of runs) {
    const sc = run.scenario;
    const todo = run.todo || sc.todo;
    all.push(t.test(run.name, { todo, timeout: (sc.timeout || 60000) * 3 + 300000 }, async (st) => {
      const r = await runScenario(sc, { fault: run.fault });
      if (r.held.length || r.restarts) st.diagnostic(`held back: ${r.held.join(', ') || 'none'}; restarts: ${r.restarts}`);
    }));
  }
  await Promise.all(all);
});
