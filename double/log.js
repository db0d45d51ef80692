'use strict';
// The double's own diagnostics and its request log.
//
// Quiet mode (the default) prints only start-up lines and refusals of malformed input;
// verbose mode prints every request. The request log keeps the most recent entries in
// memory for the control interface; secrets (session ids, cookies, tokens) are masked.

const SECRET_KEYS = new Set(['sid', 'uploadToken', 'cookie', 'token', 'ut']);

// Content and upload URLs carry capabilities in their path or query.
function maskUrl(u) {
  return u.replace(/(content\/|[?&]s=)[A-Za-z0-9_-]+/g, '$1***');
}

function redact(value, depth = 0) {
  if (value === null || typeof value !== 'object' || depth > 4) return value;
  if (Array.isArray(value)) return value.slice(0, 50).map((v) => redact(v, depth + 1));
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (SECRET_KEYS.has(k)) out[k] = '***';
    else if (k === 'url' && typeof v === 'string') out[k] = maskUrl(v);
    else out[k] = redact(v, depth + 1);
  }
  return out;
}

class Log {
  constructor({ quiet = true, out = process.stdout, limit = 20000 } = {}) {
    this.quiet = quiet;
    this.out = out;
    this.limit = limit;
    this.entries = [];
    this.nextId = 1;
  }

  // Always printed: start-up, shut-down.
  info(line) {
    if (this.out) this.out.write(`[double] ${line}\n`);
  }

  // Printed only in verbose mode.
  debug(line) {
    if (!this.quiet && this.out) this.out.write(`[double] ${line}\n`);
  }

  // One request or refusal. entry: {channel, what, user, body, result, error}.
  record(entry) {
    const e = { id: this.nextId++, time: Date.now(), ...entry };
    if (e.body !== undefined) e.body = redact(e.body);
    if (e.result !== undefined) e.result = redact(e.result);
    this.entries.push(e);
    // Trimmed by a quarter of the limit at a time: trimming one entry per record moved the
    // whole array at every request once the log was full.
    if (this.entries.length > this.limit + (this.limit >> 2)) this.entries.splice(0, this.entries.length - this.limit);
    if (e.error) {
      if (this.out) this.out.write(`[double] refused ${e.channel} ${e.what}: ${e.error}\n`);
    } else {
      this.debug(`${e.channel} ${e.what} ${e.result !== undefined ? JSON.stringify(e.result).slice(0, 200) : ''}`);
    }
    return e;
  }

  since(id = 0) {
    return this.entries.filter((e) => e.id > id);
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { Log, redact };
