'use strict';

const crypto = require('node:crypto');
const { is_plain_object } = require('./behaviour');

const API_PATHS = Object.freeze({
  CHECK_APP: '/api/app/init',
  INIT: '/api/transaction/init',
  METHOD: '/api/transaction/methodSSH',
  CREDENTIALS: '/api/transaction/credentials',
  CONFIRM_CODE: '/api/transaction/confirmCode',
  CONFIRM_SECURITY_KEY: '/api/transaction/confirmSecurityKeySSH',
  SYNC_INIT: '/api/sync/init',
  SYNC_USERS: '/api/sync/users',
  SYNC_FINALIZE: '/api/sync/finalize',
});

const KNOWN_PATHS = new Set(Object.values(API_PATHS));

// Methods whose outcome comes from a code the user types, not from the user's scheduled answer.
const CODE_METHODS = new Set(['totp', 'yotp']);

const EVENTS = Object.freeze({
  approve: 'transactionConfirmed',
  deny: 'transactionDenied',
  expire: 'transactionExpired',
});

const FINAL_STATES = Object.freeze({ approve: 'confirmed', deny: 'denied', expire: 'expired' });

const SYNC_SOURCE_TYPES = new Set(['activeDirectory', 'openLdap']);

// How many finalised syncs the control API lists (the newest).
const MAX_FINISHED_SYNCS = 1000;

function ok(result) {
  return { status: 200, body: { status: 'OK', result } };
}

function error(exception, extra = {}) {
  return { status: 200, body: { status: 'ERROR', result: { exception, ...extra } } };
}

function missing_field(name) {
  return error('MissingFieldException', { errorMessage: 'Missing required field', name });
}

function non_empty_string(value) {
  return typeof value === 'string' && value !== '';
}

function new_id() {
  return crypto.randomUUID();
}

function new_token() {
  return crypto.randomBytes(24).toString('hex');
}

function channel_of(tid) {
  return `transactionConfirmation.${tid}`;
}

/**
 * The emulated service: transactions, their outcomes, issued tokens and
 * directory syncs. Knows nothing of HTTP; `publish(channel, event, payload)`
 * delivers an event on the Socket.IO channel.
 */
class MfaService {
  constructor({ system_token, behaviours, publish, transaction_ttl_ms = 15 * 60 * 1000 }) {
    this.system_token = system_token;
    this.behaviours = behaviours;
    this.publish = publish;
    this.transaction_ttl_ms = transaction_ttl_ms;
    this.sweep_timer = setInterval(() => this.sweep(), Math.min(60000, transaction_ttl_ms));
    this.sweep_timer.unref();
    this.clear();
  }

  clear() {
    this.transactions = new Map(); // tid -> transaction
    this.access_tokens = new Map(); // credentials token -> tid
    this.security_key_tokens = new Map(); // yotp token -> tid
    this.latest_by_user = new Map(); // username -> tid of the newest transaction
    this.syncs = new Map(); // scid -> sync
    this.directory = new Map(); // source name -> { users: Set, groups: Set }
    this.finished_syncs = []; // finalised syncs, oldest first
  }

  /** Forgets everything and cancels every scheduled outcome. */
  reset() {
    for (const tx of this.transactions.values()) clearTimeout(tx.timer);
    this.clear();
  }

  close() {
    clearInterval(this.sweep_timer);
    for (const tx of this.transactions.values()) clearTimeout(tx.timer);
  }

  is_known_path(path) {
    return KNOWN_PATHS.has(path);
  }

  /** The user a request is about, when it can be told from its body. */
  user_of(path, body) {
    if (!is_plain_object(body)) return null;
    let tid = null;
    switch (path) {
      case API_PATHS.INIT:
        return typeof body.username === 'string' ? body.username : null;
      case API_PATHS.METHOD:
      case API_PATHS.CONFIRM_CODE:
        tid = body.tid;
        break;
      case API_PATHS.CREDENTIALS:
        tid = this.access_tokens.get(body.accessToken);
        break;
      case API_PATHS.CONFIRM_SECURITY_KEY:
        tid = this.security_key_tokens.get(body.accessToken);
        break;
      default:
        return null;
    }
    const tx = typeof tid === 'string' ? this.transactions.get(tid) : undefined;
    return tx ? tx.username : null;
  }

  /**
   * Answers one REST call. Returns { status, body, after }, where `after`
   * (optional) runs once the answer has been written.
   */
  handle(path, body, signature_valid) {
    if (!is_plain_object(body)) {
      return { status: 400, body: { status: 'ERROR', result: { exception: 'APIException', errorMessage: 'Malformed JSON body.' } } };
    }
    // The application is found by its token first; its secret then checks the signature.
    if (body.systemToken !== this.system_token) return error('ApplicationNotFoundException');
    if (!signature_valid) return error('InvalidSignatureException');

    switch (path) {
      case API_PATHS.CHECK_APP:
        return ok({});
      case API_PATHS.INIT:
        return this.init(body);
      case API_PATHS.METHOD:
        return this.start_method(body);
      case API_PATHS.CONFIRM_CODE:
        return this.confirm_code(body);
      case API_PATHS.CONFIRM_SECURITY_KEY:
        return this.confirm_security_key(body);
      case API_PATHS.CREDENTIALS:
        return this.credentials(body);
      case API_PATHS.SYNC_INIT:
        return this.sync_init(body);
      case API_PATHS.SYNC_USERS:
        return this.sync_users(body);
      case API_PATHS.SYNC_FINALIZE:
        return this.sync_finalize(body);
      default:
        return { status: 404, body: { status: 'ERROR', message: `Unknown path: ${path}` } };
    }
  }

  init(body) {
    if (!non_empty_string(body.username)) return missing_field('username');
    const behaviour = this.behaviours.effective(body.username);
    switch (behaviour.init) {
      case 'bypass':
        return error('UserBypassedException');
      case 'denied':
        return ok({ status: 'denied' });
      case 'waiting':
        return ok({ status: 'waiting' });
      default:
        break;
    }
    const tx = {
      tid: new_id(),
      username: body.username,
      user_email: body.userEmail ?? null,
      params: is_plain_object(body.params) ? body.params : null,
      methods: [...behaviour.methods],
      created_at: Date.now(),
      state: 'open',
      method: null,
      timer: null,
      security_key_token: null,
    };
    this.transactions.set(tx.tid, tx);
    this.latest_by_user.set(tx.username, tx.tid);
    return ok({ tid: tx.tid, methods: tx.methods });
  }

  /** The open transaction named by `tid`, or the error answer to give instead. */
  open_transaction(tid) {
    const tx = typeof tid === 'string' ? this.transactions.get(tid) : undefined;
    if (!tx || tx.state !== 'open') return { answer: error('TransactionIdExpiredException') };
    return { tx };
  }

  start_method(body) {
    if (!non_empty_string(body.tid)) return missing_field('tid');
    if (!non_empty_string(body.method)) return missing_field('method');
    const { tx, answer } = this.open_transaction(body.tid);
    if (!tx) return answer;
    const method = body.method;
    if (!tx.methods.includes(method)) {
      return error('APIException', { errorMessage: `Method ${method} is not available for this user.` });
    }
    const behaviour = this.behaviours.effective(tx.username);
    if (method === 'push' && behaviour.pushFails) {
      return error('SendPushException', { errorMessage: 'Unable to send a push notification.' });
    }
    tx.method = method;
    if (method === 'yotp') {
      if (!tx.security_key_token) {
        tx.security_key_token = new_token();
        this.security_key_tokens.set(tx.security_key_token, tx.tid);
      }
      return ok({ method, token: tx.security_key_token });
    }
    if (!CODE_METHODS.has(method)) this.schedule(tx, behaviour.outcome, behaviour.outcomeDelayMs);
    return ok({ method });
  }

  /** Arranges the user's answer to a started method; a later start replaces it. */
  schedule(tx, outcome, delay_ms) {
    clearTimeout(tx.timer);
    tx.timer = null;
    if (outcome === 'none') return;
    tx.timer = setTimeout(() => {
      tx.timer = null;
      this.finish(tx, outcome);
    }, delay_ms);
  }

  /** Ends an open transaction with an outcome and emits its event. */
  finish(tx, outcome) {
    if (tx.state !== 'open') return false;
    clearTimeout(tx.timer);
    tx.timer = null;
    tx.state = FINAL_STATES[outcome];
    const channel = channel_of(tx.tid);
    if (outcome === 'approve') {
      const token = new_token();
      this.access_tokens.set(token, tx.tid);
      this.publish(channel, EVENTS.approve, { data: JSON.stringify({ token }) });
    } else {
      this.publish(channel, EVENTS[outcome], { tid: tx.tid });
    }
    return true;
  }

  confirm_code(body) {
    if (!non_empty_string(body.tid)) return missing_field('tid');
    if (typeof body.vericode !== 'string') return missing_field('vericode');
    const { tx, answer } = this.open_transaction(body.tid);
    if (!tx) return answer;
    if (body.vericode !== this.behaviours.effective(tx.username).code) {
      return error('PasscodeException', { errorMessage: 'Invalid passcode.' });
    }
    return { ...ok({}), after: () => this.finish(tx, 'approve') };
  }

  confirm_security_key(body) {
    if (!non_empty_string(body.accessToken)) return missing_field('accessToken');
    if (typeof body.otp !== 'string') return missing_field('otp');
    const { tx, answer } = this.open_transaction(this.security_key_tokens.get(body.accessToken));
    if (!tx) return answer;
    if (body.otp !== this.behaviours.effective(tx.username).otp) {
      return error('SecurityKeyException', { errorMessage: 'Invalid security key.' });
    }
    return { ...ok({}), after: () => this.finish(tx, 'approve') };
  }

  credentials(body) {
    const token = body.accessToken;
    const tid = non_empty_string(token) ? this.access_tokens.get(token) : undefined;
    const tx = tid === undefined ? undefined : this.transactions.get(tid);
    const override = this.behaviours.effective(tx ? tx.username : null).credentials;
    if (override !== null && override !== undefined) return { status: 200, body: structuredClone(override) };
    if (!non_empty_string(token)) return missing_field('accessToken');
    if (!tx) return error('APIException', { errorMessage: 'Invalid access token.' });
    // An access token is good for one credentials call.
    this.access_tokens.delete(token);
    return ok({ status: 'OK', username: tx.username, userEmail: tx.user_email, tid: tx.tid, method: tx.method });
  }

  sync_init(body) {
    if (!non_empty_string(body.sourceName)) return missing_field('sourceName');
    if (!SYNC_SOURCE_TYPES.has(body.sourceType)) {
      return error('APIException', { errorMessage: `Unknown source type: ${String(body.sourceType)}` });
    }
    const sync = {
      scid: new_id(),
      source_name: body.sourceName,
      source_type: body.sourceType,
      created_at: Date.now(),
      users: new Map(), // username -> groups
      failed: 0,
      uploads: 0,
      uploaded: 0,
      finalized: false,
    };
    this.syncs.set(sync.scid, sync);
    return ok({ scid: sync.scid });
  }

  open_sync(scid) {
    const sync = typeof scid === 'string' ? this.syncs.get(scid) : undefined;
    return sync || null;
  }

  sync_users(body) {
    if (!non_empty_string(body.scid)) return missing_field('scid');
    if (!non_empty_string(body.sourceName)) return missing_field('sourceName');
    if (!Array.isArray(body.users)) return missing_field('users');
    const sync = this.open_sync(body.scid);
    if (!sync) return error('APIException', { errorMessage: 'Unknown synchronization id.' });
    if (body.sourceName !== sync.source_name) {
      return error('APIException', { errorMessage: `The synchronization was started for source ${sync.source_name}.` });
    }
    const errors = [];
    const warnings = [];
    body.users.forEach((user, key) => {
      if (!is_plain_object(user) || !non_empty_string(user.username)) {
        errors.push({ key, messages: { username: 'This value should not be blank.' } });
        return;
      }
      // Scripted answers for this user (control API) come before the checks.
      const behaviour = this.behaviours.effective(user.username);
      if (behaviour.syncErrors) {
        errors.push({ key, messages: { ...behaviour.syncErrors } });
        return;
      }
      if (user.status !== 'active' && user.status !== 'denied') {
        errors.push({ key, messages: { status: 'This value should be active or denied.' } });
        return;
      }
      if (user.email !== null && user.email !== undefined && (typeof user.email !== 'string' || !user.email.includes('@'))) {
        errors.push({ key, messages: { email: 'This value is not a valid email address.' } });
        return;
      }
      if (behaviour.syncWarnings) {
        warnings.push({ key, messages: { ...behaviour.syncWarnings } });
      } else if (user.email === null || user.email === undefined) {
        warnings.push({ key, messages: { email: 'The user has no email address.' } });
      }
      const groups = Array.isArray(user.groups) ? user.groups.filter((g) => typeof g === 'string') : [];
      sync.users.set(user.username, groups);
    });
    sync.failed += errors.length;
    sync.uploads += 1;
    sync.uploaded += body.users.length;
    // The defaults may replace members of the answer, e.g. with counts of the wrong type.
    return ok({ failedUsersCount: errors.length, errors, warnings, ...this.result_override('syncUsersResult') });
  }

  /** Members that replace those of a sync answer (defaults key `key`), or none. */
  result_override(key) {
    const override = this.behaviours.effective(null)[key];
    return is_plain_object(override) ? structuredClone(override) : {};
  }

  sync_finalize(body) {
    if (!non_empty_string(body.scid)) return missing_field('scid');
    const sync = this.open_sync(body.scid);
    if (!sync) return error('APIException', { errorMessage: 'Unknown synchronization id.' });
    this.syncs.delete(sync.scid);
    sync.finalized = true;

    // The source's users and groups are replaced by those of this sync.
    const before = this.directory.get(sync.source_name) || { users: new Set(), groups: new Set() };
    const users = new Set(sync.users.keys());
    const groups = new Set([...sync.users.values()].flat());
    const count_new = (now, old) => [...now].filter((x) => !old.has(x)).length;
    const result = {
      createdUsersCount: count_new(users, before.users),
      updatedUsersCount: users.size - count_new(users, before.users),
      failedUsersCount: sync.failed,
      removedUsersCount: count_new(before.users, users),
      createdGroupsCount: count_new(groups, before.groups),
      updatedGroupsCount: groups.size - count_new(groups, before.groups),
      removedGroupsCount: count_new(before.groups, groups),
    };
    this.directory.set(sync.source_name, { users, groups });
    this.finished_syncs.push(sync);
    if (this.finished_syncs.length > MAX_FINISHED_SYNCS) this.finished_syncs.shift();
    return ok({ ...result, ...this.result_override('syncFinalizeResult') });
  }

  describe_sync(sync) {
    return {
      scid: sync.scid,
      sourceName: sync.source_name,
      sourceType: sync.source_type,
      createdAt: new Date(sync.created_at).toISOString(),
      uploads: sync.uploads,
      uploadedUsers: sync.uploaded,
      failedUsers: sync.failed,
      finalized: sync.finalized,
    };
  }

  /** Open syncs, finished syncs, and the users and groups each source has now. */
  list_syncs() {
    const directory = {};
    for (const [source, { users, groups }] of this.directory) {
      directory[source] = { users: [...users].sort(), groups: [...groups].sort() };
    }
    return {
      open: [...this.syncs.values()].map((sync) => this.describe_sync(sync)),
      finished: this.finished_syncs.map((sync) => this.describe_sync(sync)),
      directory,
    };
  }

  /**
   * Ends a transaction by hand (control API): by `tid`, or the newest one
   * of `username`. Returns the transaction, or null when none is open.
   */
  end_by_hand({ tid, username, outcome }) {
    const id = tid ?? this.latest_by_user.get(username);
    const tx = typeof id === 'string' ? this.transactions.get(id) : undefined;
    if (!tx || !this.finish(tx, outcome)) return null;
    return tx;
  }

  describe(tx) {
    return {
      tid: tx.tid,
      username: tx.username,
      userEmail: tx.user_email,
      methods: tx.methods,
      method: tx.method,
      state: tx.state,
      outcomePending: tx.timer !== null,
      createdAt: new Date(tx.created_at).toISOString(),
    };
  }

  list_transactions(username = null) {
    const all = [...this.transactions.values()];
    return (username === null ? all : all.filter((tx) => tx.username === username)).map((tx) => this.describe(tx));
  }

  /** Drops transactions and syncs older than the time to live. */
  sweep(now = Date.now()) {
    const limit = now - this.transaction_ttl_ms;
    for (const [tid, tx] of this.transactions) {
      if (tx.created_at >= limit) continue;
      clearTimeout(tx.timer);
      this.transactions.delete(tid);
      if (tx.security_key_token) this.security_key_tokens.delete(tx.security_key_token);
      if (this.latest_by_user.get(tx.username) === tid) this.latest_by_user.delete(tx.username);
    }
    for (const [token, tid] of this.access_tokens) {
      if (!this.transactions.has(tid)) this.access_tokens.delete(token);
    }
    for (const [scid, sync] of this.syncs) {
      if (sync.created_at < limit) this.syncs.delete(scid);
    }
  }
}

module.exports = { API_PATHS, MfaService, channel_of };
