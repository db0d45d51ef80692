'use strict';
// Runs one scenario of the table (scenarios.js), with or without an injected fault.
//
// With a fault: it is set on the double just before the scenario's changes, stays until it
// has been met as often as it says (`times`), and the folder must then settle with the same
// property as without it. Items that the server refused for good (no right, refused by state,
// data incomplete) keep the state the refusal gives them; they are listed, never lost.

const assert = require('node:assert');
const { World } = require('./host_world');

// States a refusal of the server leaves an item in, until a change to it.
const HELD = new Set([10, 11, 12, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26]);

// Two present items of one name in one folder on the server, or a conflict copy where the
// scenario made no conflict.
function duplicates(w, sc) {
  const v = w.sync.views();
  const out = v.server.dupes.map((rel) => `server: ${rel} twice`);
  if (!sc.conflict) out.push(...Object.keys(v.local.tree).filter((rel) => rel.includes('(conflict copy')).map((rel) => `local: ${rel}`));
  return out;
}

// The "/"-separated path of a server item below the sync folder ('' when outside it).
function serverRel(w, it) {
  const names = [];
  for (let a = it; a && a.id !== w.sync.serverId; a = a.parentId ? w.tree.get(a.parentId) : null) {
    if (!a.parentId) return '';
    names.unshift(a.name);
  }
  return names.join('/');
}

async function runScenario(sc, { fault = null } = {}) {
  const timeout = sc.timeout || 60000;
  // The script side as a user runs it, the double's own heartbeat.
  const w = await World.create({ cli: true, heartbeatSec: 10, settings: sc.settings });
  w.sync = await w.addFolder('Sync', { local: sc.local, server: sc.server, excludeIds: sc.excludeIds });
  w.made = w.sync.made;
  let takenAt = null;
  let watch = null;
  let failure = null;
  try {
    await w.startHost();
    await w.settle(w.sync, { what: 'the first synchronisation', timeout });
    w.sync.assertSame(sc.initial);
    w.mark = w.double.log.nextId - 1;
    // When the double took the fault (its request arrived): watched from the moment it is set,
    // since a scenario's changes may wait for the faulted request's own answer.
    const taken = () => !w.double.faults.list().some((f) => f.name === fault.name);
    if (fault) {
      w.restartOnExitAlert = true;
      w.double.faults.set(fault.name, fault.description);
      watch = setInterval(() => { if (takenAt === null && taken()) takenAt = Date.now(); }, 20);
    }
    await sc.act(w);
    if (fault) {
      // Met once the double has used it up; a fault on a route the change never takes is a
      // fault of the table.
      await w.until(`the fault on ${fault.name} to be met`, () => takenAt !== null, timeout + (fault.description.delayMs || 0));
      clearInterval(watch);
      if (fault.description.delayMs) {
        // The delayed request is held in the double until its delay has run out: only then does
        // the double carry it out (or find its client gone), and what it changes comes after.
        // The settling below starts later, so that work falls into its quiet stretch.
        await w.until(`the delay of the ${fault.name} to run out`, () => Date.now() >= takenAt + fault.description.delayMs,
          fault.description.delayMs + timeout);
      }
    }
    if (sc.settled) await sc.settled(w);
    else await w.settle(w.sync, { timeout: timeout + (fault ? 120000 : 0) });
    let held = [];
    if (sc.same !== null) {
      const opts = { ...(sc.same || {}) };
      if (fault) {
        // What a refusal holds back stays as the refusal left it: local only, in its state.
        held = Object.entries(w.sync.rows()).filter(([rel, r]) => rel && !Array.isArray(r) && HELD.has(r.l_status)
          && !(opts.states && opts.states[rel] === r.l_status));
        for (const [rel, r] of held) opts.states = { ...opts.states, [rel]: r.l_status };
      }
      if (!held.length || !fault) w.sync.assertSame(opts);
      else {
        // A held item may differ from the server below its local path and below the path of
        // its server item.
        const paths = [];
        for (const [rel, r] of held) {
          paths.push(rel);
          const it = r.fileId > 0 ? w.tree.get(String(r.fileId)) : null;
          if (it) paths.push(serverRel(w, it));
        }
        const covered = (p) => paths.some((rel) => rel && (p.startsWith(`${rel}:`) || p.startsWith(`${rel}/`)));
        const problems = w.sync.same(opts).filter((p) => !covered(p));
        assert.deepStrictEqual(problems, [], `the three sides differ:\n${problems.join('\n')}${w.story()}`);
      }
    }
    // A scenario's own expectation holds when nothing was held back.
    if (!held.length) await sc.check(w, { fault });
    assert.deepStrictEqual(duplicates(w, sc), [], `duplicates${w.story()}`);
    return { held: held.map(([rel, r]) => `${rel}=${r.l_status}`), restarts: w.restarts };
  } catch (e) {
    if (!String(e.message).includes('--- engine')) e.message += w.story();
    failure = e;
    throw e;
  } finally {
    clearInterval(watch);
    // A failing close must not hide why the scenario failed.
    const closed = await w.close().then(() => null, (e) => e);
    if (closed && failure) failure.message += `\n(closing the world failed too: ${closed.message})`;
    // eslint-disable-next-line no-unsafe-finally -- a close that fails after a pass is a failure
    if (closed && !failure) throw closed;
  }
}

module.exports = { runScenario, duplicates };
