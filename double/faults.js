'use strict';
// Faults injected per Pomelo route or file-server endpoint, for tests.
//
// A fault is {delayMs, noAnswer, reset, code, malformed, stallAfterBytes, status, times, after};
// `times` (default: until cleared) counts the requests it applies to, `after` (default 0) the
// requests it lets through unchanged first. Names are the full route
// ("zodOzuzu.fileHandler.rename") or the endpoint path ("/file/filePreUpload.do"); the
// content transfers are "content" (downloads) and "upload" (content posts).

// body: the answer's whole text instead of the real one; url: the "url" of a successful answer
// replaced; redirect: content answered with a redirect there; truncateAfterBytes: content
// sends that many bytes of its body and closes the connection; extraBytes: content sends that
// many bytes more than the content (and announces them in its length); status: the request is
// answered with that HTTP status and an HTML error page.
const KINDS = ['delayMs', 'noAnswer', 'reset', 'code', 'malformed', 'stallAfterBytes', 'body', 'url', 'redirect', 'truncateAfterBytes', 'extraBytes', 'status'];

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
    for (const k of ['body', 'url', 'redirect']) {
      if (f[k] !== undefined && typeof f[k] !== 'string') throw new Error(`fault ${k} must be a string`);
    }
    for (const k of ['delayMs', 'code', 'stallAfterBytes', 'truncateAfterBytes', 'extraBytes', 'status']) {
      if (f[k] !== undefined && !Number.isInteger(f[k])) throw new Error(`fault ${k} must be an integer`);
    }
    const times = fault.times === undefined || fault.times === null ? Infinity : fault.times;
    if (times !== Infinity && !(Number.isInteger(times) && times > 0)) throw new Error('fault times must be a positive integer');
    f.times = times;
    const after = fault.after === undefined || fault.after === null ? 0 : fault.after;
    if (!(Number.isInteger(after) && after >= 0)) throw new Error('fault after must be a count');
    f.after = after;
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
    if (f.after > 0) {
      f.after -= 1;
      return null;
    }
    f.times -= 1;
    if (f.times <= 0) this.table.delete(name);
    return f;
  }

  list() {
    return [...this.table.entries()].map(([name, f]) => ({ name, ...f, times: f.times === Infinity ? null : f.times }));
  }
}

module.exports = { Faults };
