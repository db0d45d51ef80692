'use strict';
// Whole synchronisations: every scenario of the table through the module, the reference script
// side and the service double, ending with the local tree, the server tree and the database in
// agreement. The two large ones (2,500 server items, a 40 MiB file) run here too.
const test = require('node:test');
const { scenarios } = require('./scenarios');
const { runScenario } = require('./run');

for (const sc of scenarios) {
  test(sc.name, { todo: sc.todo, timeout: (sc.timeout || 60000) * 3 }, async () => {
    await runScenario(sc);
  });
}
