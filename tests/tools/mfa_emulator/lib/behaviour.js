'use strict';

// Per-user behaviour of the emulated MFA service: what a user is offered,
// how the user answers a started method, and per-path answer overrides.

const DEFAULT_METHODS = Object.freeze(['push', 'email', 'smsLink', 'phoneCall', 'totp', 'yotp']);

// 44 characters of the modhex alphabet, the shape of a YubiKey one-time password.
const DEFAULT_OTP = 'ccccccbcgujhingjrdejhgfnuetrgigvejhhgbkugded';

const INIT_RESULTS = Object.freeze(['ok', 'bypass', 'denied', 'waiting']);
const OUTCOMES = Object.freeze(['approve', 'deny', 'expire', 'none']);
const MAX_DELAY_MS = 24 * 60 * 60 * 1000;

/** Built-in behaviour of every user until the control API changes it. */
function builtin_behaviour() {
  return {
    methods: [...DEFAULT_METHODS],
    init: 'ok',
    pushFails: false,
    outcome: 'approve',
    outcomeDelayMs: 1000,
    code: '123456',
    otp: DEFAULT_OTP,
    credentials: null,
    syncErrors: null,
    syncWarnings: null,
    syncUsersResult: null,
    syncFinalizeResult: null,
    paths: {},
  };
}

class BehaviourError extends Error {}

function is_plain_object(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function check_delay(value, where) {
  if (!Number.isInteger(value) || value < 0 || value > MAX_DELAY_MS) {
    throw new BehaviourError(`${where} must be an integer from 0 to ${MAX_DELAY_MS}`);
  }
}

/** Per-user sync messages: an object from a field name to a message text. */
function check_sync_messages(value, key) {
  if (!is_plain_object(value) || Object.keys(value).length === 0 || !Object.values(value).every((m) => typeof m === 'string')) {
    throw new BehaviourError(`${key} must be a non-empty object from field names to message texts`);
  }
}

const PATH_OVERRIDE_CHECKS = {
  status: (v) => {
    if (!Number.isInteger(v) || v < 100 || v > 599) throw new BehaviourError('status must be an HTTP status from 100 to 599');
  },
  body: () => {},
  bodyText: (v) => {
    if (typeof v !== 'string') throw new BehaviourError('bodyText must be a string');
  },
  contentType: (v) => {
    if (typeof v !== 'string' || /[\r\n]/.test(v)) throw new BehaviourError('contentType must be a one-line string');
  },
  delayMs: (v) => check_delay(v, 'delayMs'),
  noAnswer: (v) => {
    if (typeof v !== 'boolean') throw new BehaviourError('noAnswer must be a boolean');
  },
  dropConnection: (v) => {
    if (typeof v !== 'boolean') throw new BehaviourError('dropConnection must be a boolean');
  },
  redirect: (v) => {
    if (typeof v !== 'string' || v === '' || /[\r\n]/.test(v)) throw new BehaviourError('redirect must be a non-empty one-line string');
  },
};

function check_path_override(path, override) {
  if (path !== '*' && !path.startsWith('/')) {
    throw new BehaviourError(`path "${path}" must start with "/" or be "*"`);
  }
  if (override === null) return;
  if (!is_plain_object(override)) throw new BehaviourError(`override of "${path}" must be an object or null`);
  for (const [key, value] of Object.entries(override)) {
    const check = PATH_OVERRIDE_CHECKS[key];
    if (!check) throw new BehaviourError(`unknown key "${key}" in the override of "${path}"`);
    check(value);
  }
  if ('body' in override && 'bodyText' in override) {
    throw new BehaviourError(`override of "${path}" cannot have both body and bodyText`);
  }
}

const BEHAVIOUR_CHECKS = {
  methods: (v) => {
    if (!Array.isArray(v) || !v.every((m) => typeof m === 'string')) throw new BehaviourError('methods must be an array of strings');
  },
  init: (v) => {
    if (!INIT_RESULTS.includes(v)) throw new BehaviourError(`init must be one of ${INIT_RESULTS.join(', ')}`);
  },
  pushFails: (v) => {
    if (typeof v !== 'boolean') throw new BehaviourError('pushFails must be a boolean');
  },
  outcome: (v) => {
    if (!OUTCOMES.includes(v)) throw new BehaviourError(`outcome must be one of ${OUTCOMES.join(', ')}`);
  },
  outcomeDelayMs: (v) => check_delay(v, 'outcomeDelayMs'),
  code: (v) => {
    if (typeof v !== 'string') throw new BehaviourError('code must be a string');
  },
  otp: (v) => {
    if (typeof v !== 'string') throw new BehaviourError('otp must be a string');
  },
  credentials: () => {},
  syncErrors: (v) => check_sync_messages(v, 'syncErrors'),
  syncWarnings: (v) => check_sync_messages(v, 'syncWarnings'),
  syncUsersResult: (v) => {
    if (!is_plain_object(v)) throw new BehaviourError('syncUsersResult must be an object');
  },
  syncFinalizeResult: (v) => {
    if (!is_plain_object(v)) throw new BehaviourError('syncFinalizeResult must be an object');
  },
  paths: (v) => {
    if (!is_plain_object(v)) throw new BehaviourError('paths must be an object');
    for (const [path, override] of Object.entries(v)) check_path_override(path, override);
  },
};

/** Throws BehaviourError when `patch` is not a valid behaviour change. */
function check_patch(patch) {
  if (!is_plain_object(patch)) throw new BehaviourError('the behaviour must be a JSON object');
  for (const [key, value] of Object.entries(patch)) {
    const check = BEHAVIOUR_CHECKS[key];
    if (!check) throw new BehaviourError(`unknown behaviour key "${key}"`);
    // null removes a key (back to the default); "credentials" null means no override.
    if (value !== null) check(value);
  }
}

/**
 * Applies a checked patch to a behaviour: keys are replaced, null removes a
 * key, and "paths" is merged path by path (a null override removes that path).
 */
function apply_patch(target, patch) {
  const result = { ...target, paths: { ...(target.paths || {}) } };
  for (const [key, value] of Object.entries(patch)) {
    if (key === 'paths') {
      if (value === null) {
        result.paths = {};
        continue;
      }
      for (const [path, override] of Object.entries(value)) {
        if (override === null) delete result.paths[path];
        else result.paths[path] = { ...override };
      }
    } else if (value === null) {
      delete result[key];
    } else {
      result[key] = structuredClone(value);
    }
  }
  return result;
}

/** The default behaviour plus per-user changes, all set through the control API. */
class BehaviourStore {
  constructor() {
    this.reset();
  }

  reset() {
    this.defaults = builtin_behaviour();
    this.users = new Map();
  }

  /** Changes the behaviour every user starts from. */
  patch_defaults(patch) {
    check_patch(patch);
    // A removed default key falls back to its built-in value.
    this.defaults = { ...builtin_behaviour(), ...apply_patch(this.defaults, patch) };
  }

  /** Changes one user's own behaviour (merged over the defaults when used). */
  patch_user(username, patch) {
    check_patch(patch);
    this.users.set(username, apply_patch(this.users.get(username) || { paths: {} }, patch));
  }

  remove_user(username) {
    return this.users.delete(username);
  }

  /** The behaviour in force for `username` (the defaults when absent or unknown). */
  effective(username) {
    const own = username === undefined || username === null ? undefined : this.users.get(username);
    if (!own) return this.defaults;
    return { ...this.defaults, ...own, paths: { ...this.defaults.paths, ...own.paths } };
  }

  /** The answer override in force for `path`: "*" then the path, defaults then the user's. */
  path_override(username, path) {
    const own = username === undefined || username === null ? undefined : this.users.get(username);
    return {
      ...this.defaults.paths['*'],
      ...this.defaults.paths[path],
      ...(own ? own.paths['*'] : undefined),
      ...(own ? own.paths[path] : undefined),
    };
  }

  snapshot() {
    return { defaults: this.defaults, users: Object.fromEntries(this.users) };
  }
}

module.exports = {
  BehaviourError,
  BehaviourStore,
  DEFAULT_METHODS,
  DEFAULT_OTP,
  OUTCOMES,
  builtin_behaviour,
  is_plain_object,
};
