'use strict';

// Answers injected through the control API for bad-input tests: for a path
// (and optionally only its Nth call), a given status, headers and raw body,
// or no answer at all; for a request inside a batch, a raw batch item.

const { is_plain_object } = require('./util');

const MAX_FILL_BYTES = 256 * 1024 * 1024;
const MAX_DELAY_MS = 24 * 60 * 60 * 1000;

class FaultError extends Error {}

const CHECKS = {
  path: (v) => {
    if (typeof v !== 'string' || !v.startsWith('/')) throw new FaultError('path must be a string starting with "/"');
  },
  call: (v) => check_count(v, 'call'),
  times: (v) => check_count(v, 'times'),
  status: (v) => {
    if (!Number.isInteger(v) || v < 100 || v > 599) throw new FaultError('status must be an HTTP status from 100 to 599');
  },
  headers: (v) => {
    if (!is_plain_object(v) || !Object.entries(v).every(([k, x]) => /^[!#-'*+.0-9A-Z^-z|~-]+$/.test(k) && typeof x === 'string' && !/[\r\n]/.test(x))) {
      throw new FaultError('headers must be an object of one-line string values');
    }
  },
  body: (v) => {
    if (typeof v !== 'string') throw new FaultError('body must be a string (the raw body); use "json" for a JSON value');
  },
  json: () => {},
  bodyBytes: (v) => {
    if (!Number.isInteger(v) || v < 0 || v > MAX_FILL_BYTES) throw new FaultError(`bodyBytes must be an integer from 0 to ${MAX_FILL_BYTES}`);
  },
  fill: (v) => {
    if (typeof v !== 'string' || Buffer.byteLength(v) !== 1) throw new FaultError('fill must be one single-byte character');
  },
  contentType: (v) => {
    if (typeof v !== 'string' || /[\r\n]/.test(v)) throw new FaultError('contentType must be a one-line string');
  },
  delayMs: (v) => {
    if (!Number.isInteger(v) || v < 0 || v > MAX_DELAY_MS) throw new FaultError(`delayMs must be an integer from 0 to ${MAX_DELAY_MS}`);
  },
  silent: (v) => check_bool(v, 'silent'),
  dropConnection: (v) => check_bool(v, 'dropConnection'),
  batchItem: (v) => {
    if (!is_plain_object(v)) throw new FaultError('batchItem must be an object (sent as the item, as it stands)');
  },
};

function check_count(v, name) {
  if (!Number.isInteger(v) || v < 1) throw new FaultError(`${name} must be a whole number from 1`);
}

function check_bool(v, name) {
  if (typeof v !== 'boolean') throw new FaultError(`${name} must be a boolean`);
}

function check_fault(spec) {
  if (!is_plain_object(spec)) throw new FaultError('a fault must be a JSON object');
  for (const [key, value] of Object.entries(spec)) {
    const check = CHECKS[key];
    if (!check) throw new FaultError(`unknown fault key "${key}"`);
    check(value);
  }
  if (spec.path === undefined) throw new FaultError('path is required');
  const bodies = ['body', 'json', 'bodyBytes'].filter((k) => k in spec);
  if (bodies.length > 1) throw new FaultError(`give only one of ${bodies.join(', ')}`);
  if ('call' in spec && 'times' in spec) throw new FaultError('give call or times, not both');
  if ('batchItem' in spec) {
    const others = Object.keys(spec).filter((k) => !['path', 'call', 'times', 'batchItem'].includes(k));
    if (others.length > 0) throw new FaultError(`a batchItem fault takes only path, call and times (not ${others.join(', ')})`);
  }
}

function decoded(path) {
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

/** Whether `fault` names this request: with a query it must match path and query exactly. */
function names(fault, path, url) {
  return fault.path.includes('?') ? decoded(fault.path) === decoded(url) : decoded(fault.path) === decoded(path);
}

class FaultStore {
  constructor() {
    this.clear();
  }

  clear() {
    this.faults = [];
    this.next_id = 1;
  }

  /** Checks and adds a fault; answers it with its id. */
  add(spec) {
    check_fault(spec);
    const fault = { id: this.next_id++, ...structuredClone(spec), seen: 0, fired: 0 };
    this.faults.push(fault);
    return fault;
  }

  remove(id) {
    const before = this.faults.length;
    this.faults = this.faults.filter((f) => f.id !== id);
    return this.faults.length !== before;
  }

  list() {
    return this.faults;
  }

  /**
   * The fault that answers this request, if any. Every fault that names the
   * request counts the call, so "call": N means the Nth request to its path
   * since the fault was set.
   */
  match(path, url, in_batch) {
    let chosen = null;
    for (const fault of this.faults) {
      if (('batchItem' in fault) !== in_batch || !names(fault, path, url)) continue;
      fault.seen += 1;
      if (chosen) continue;
      const due = fault.call !== undefined ? fault.seen === fault.call : fault.times === undefined || fault.fired < fault.times;
      if (due) {
        fault.fired += 1;
        chosen = fault;
      }
    }
    return chosen;
  }
}

module.exports = { FaultError, FaultStore };
