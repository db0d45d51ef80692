'use strict';
// Faults injected per Pomelo route or file-server endpoint, for tests.
//
// A fault is {delayMs, noAnswer, reset, code, malformed, stallAfterBytes, times}; `times`
// (default: until cleared) counts the requests it applies to. Names are the full route
// ("zodOzuzu.fileHandler.rename") or the endpoint path ("/file/filePreUpload.do"); the
// content transfers are "content" (downloads) and "upload" (content posts).

const KINDS = ['delayMs', 'noAnswer', 'reset', 'code', 'malformed', 'stallAfterBytes'];

class Faults {
  constructor() {
    this.table = new Map();
  }

  set(name, fault) {
    if (typeof name !== 'string' || !name) throw new Error('fault needs a route or endpoint name');
    if (!fault || typeof fault !== 'object') throw new Error('fault needs a description object');
    const f = {};
    for (const k of KINDS) if (fault[k] !== undefined && fault[k] !== null && fault[k] !== false) f[k] = fault[k];
    if (Object.keys(f).length === 0) throw new Error(`fault for ${name} names none of ${KINDS.join(', ')}`);
    for (const k of ['delayMs', 'code', 'stallAfterBytes']) {
      if (f[k] !== undefined && !Number.isInteger(f[k])) throw new Error(`fault ${k} must be an integer`);
    }
    const times = fault.times === undefined || fault.times === null ? Infinity : fault.times;
    if (times !== Infinity && !(Number.isInteger(times) && times > 0)) throw new Error('fault times must be a positive integer');
    f.times = times;
    this.table.set(name, f);
    return { name, ...f, times: times === Infinity ? null : times };
  }

  clear(name) {
    if (name === undefined) this.table.clear();
    else this.table.delete(name);
  }

  // The fault that applies to this request, counted as used; null when none.
  take(name) {
    const f = this.table.get(name);
    if (!f) return null;
    f.times -= 1;
    if (f.times <= 0) this.table.delete(name);
    return f;
  }

  list() {
    return [...this.table.entries()].map(([name, f]) => ({ name, ...f, times: f.times === Infinity ? null : f.times }));
  }
}

module.exports = { Faults };
