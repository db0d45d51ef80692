'use strict';
// Waiting in tests: on a condition, never on a pause that hopes the work is done.
//
//   await until(() => rows['./a.txt'], { what: 'the row of a.txt' });
//
// until() checks the condition at once and then every `interval` ms; it resolves with the
// condition's first truthy value and rejects when `timeout` ms have gone by without one. The
// default limit is generous, for a machine that runs the suite on every core. A condition may
// be async; one that throws ends the wait with its error.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, { timeout = 30000, interval = 20, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

module.exports = { sleep, until };
