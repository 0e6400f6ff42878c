'use strict';

// The emulated tenant: its identity (tenant id, domains, the one confidential
// client), its users with their passwords, and its directory objects. Loaded
// from a JSON fixture, generated for benchmarks, or replaced through the
// control API; always checked first, so a bad fixture fails loudly instead of
// answering strangely later.

const { is_plain_object } = require('./util');

// Properties Graph knows on each type. The fixture may set any of them; a
// $select may name any of them, and one that is not set comes back as null.
const USER_PROPERTIES = Object.freeze([
  'id', 'displayName', 'givenName', 'surname', 'mail', 'userPrincipalName', 'accountEnabled',
  'jobTitle', 'mobilePhone', 'officeLocation', 'businessPhones', 'preferredLanguage', 'department',
  'employeeId', 'onPremisesSamAccountName',
]);
const GROUP_PROPERTIES = Object.freeze([
  'id', 'displayName', 'description', 'securityEnabled', 'mailEnabled', 'mail', 'mailNickname', 'groupTypes',
]);
const DEVICE_PROPERTIES = Object.freeze(['id', 'displayName', 'deviceId', 'operatingSystem', 'accountEnabled']);
const SERVICE_PRINCIPAL_PROPERTIES = Object.freeze(['id', 'displayName', 'appId', 'accountEnabled']);
const CONTACT_PROPERTIES = Object.freeze(['id', 'displayName', 'givenName', 'surname', 'mail']);

// What Graph answers without $select (users: its documented default set).
const USER_DEFAULT_SELECT = Object.freeze([
  'businessPhones', 'displayName', 'givenName', 'jobTitle', 'mail', 'mobilePhone', 'officeLocation',
  'preferredLanguage', 'surname', 'userPrincipalName', 'id',
]);

// Collection-valued properties come back as [] rather than null when unset.
const ARRAY_PROPERTIES = new Set(['businessPhones', 'groupTypes']);

/** Fixture key, @odata.type and properties of each kind of directory object. */
const KINDS = Object.freeze({
  users: { type: '#microsoft.graph.user', properties: USER_PROPERTIES, extra: ['password', 'behaviour'] },
  groups: { type: '#microsoft.graph.group', properties: GROUP_PROPERTIES, extra: ['members'] },
  devices: { type: '#microsoft.graph.device', properties: DEVICE_PROPERTIES, extra: [] },
  servicePrincipals: { type: '#microsoft.graph.servicePrincipal', properties: SERVICE_PRINCIPAL_PROPERTIES, extra: [] },
  contacts: { type: '#microsoft.graph.orgContact', properties: CONTACT_PROPERTIES, extra: [] },
});

// Every property that some member type has: what a members $select may name.
const MEMBER_PROPERTIES = Object.freeze([...new Set(Object.values(KINDS).flatMap((k) => k.properties))]);

/** Sign-in outcomes a fixture user can be given with "behaviour". */
const BEHAVIOURS = Object.freeze([
  'normal', 'mfa_required', 'mfa_registration_required', 'interaction_required', 'locked', 'password_expired',
  'disabled', 'conditional_access_blocked',
]);

/** Identity of a generated (or empty) tenant. */
const GENERATED_IDENTITY = Object.freeze({
  tenantId: '7c1d0a2e-0000-4000-8000-000000000001',
  domains: ['generated.example'],
  clientId: '7c1d0a2e-0000-4000-8000-000000000002',
  clientSecret: 'generated-client-secret',
});

class TenantError extends Error {}

function check_string(value, where, { allow_empty = false } = {}) {
  if (typeof value !== 'string' || (!allow_empty && value === '')) {
    throw new TenantError(`${where} must be a ${allow_empty ? '' : 'non-empty '}string`);
  }
}

function check_object(kind, object, index, seen_ids) {
  const where = `${kind}[${index}]`;
  if (!is_plain_object(object)) throw new TenantError(`${where} must be an object`);
  const spec = KINDS[kind];
  for (const key of Object.keys(object)) {
    if (!spec.properties.includes(key) && !spec.extra.includes(key)) {
      throw new TenantError(`${where} has an unknown key "${key}"`);
    }
  }
  check_string(object.id, `${where}.id`);
  if (seen_ids.has(object.id.toLowerCase())) throw new TenantError(`${where}.id "${object.id}" is used twice`);
  seen_ids.add(object.id.toLowerCase());
  for (const key of ['accountEnabled', 'securityEnabled', 'mailEnabled']) {
    if (key in object && object[key] !== null && typeof object[key] !== 'boolean') {
      throw new TenantError(`${where}.${key} must be a boolean or null`);
    }
  }
  if (kind === 'users') {
    if ('password' in object && object.password !== null) check_string(object.password, `${where}.password`, { allow_empty: true });
    if ('behaviour' in object && !BEHAVIOURS.includes(object.behaviour)) {
      throw new TenantError(`${where}.behaviour must be one of ${BEHAVIOURS.join(', ')}`);
    }
  }
  if (kind === 'groups') {
    const members = object.members ?? [];
    if (!Array.isArray(members) || !members.every((m) => typeof m === 'string' && m !== '')) {
      throw new TenantError(`${where}.members must be an array of ids`);
    }
  }
}

/**
 * A checked tenant with its lookup tables. `source` is the JSON form, kept
 * as given so that the control API can hand it back.
 */
class Tenant {
  constructor(source) {
    if (!is_plain_object(source)) throw new TenantError('the tenant must be a JSON object');
    const known = ['tenantId', 'domains', 'clientId', 'clientSecret', ...Object.keys(KINDS)];
    for (const key of Object.keys(source)) {
      if (!known.includes(key)) throw new TenantError(`unknown tenant key "${key}"`);
    }
    check_string(source.tenantId, 'tenantId');
    check_string(source.clientId, 'clientId');
    check_string(source.clientSecret, 'clientSecret');
    const domains = source.domains ?? [];
    if (!Array.isArray(domains) || !domains.every((d) => typeof d === 'string' && d !== '')) {
      throw new TenantError('domains must be an array of names');
    }
    this.source = source;
    this.tenant_id = source.tenantId;
    this.domains = domains;
    this.client_id = source.clientId;
    this.client_secret = source.clientSecret;

    const seen_ids = new Set();
    this.kinds = {};
    this.by_id = new Map(); // lower-case id -> { kind, object }
    for (const kind of Object.keys(KINDS)) {
      const list = source[kind] ?? [];
      if (!Array.isArray(list)) throw new TenantError(`${kind} must be an array`);
      list.forEach((object, index) => {
        check_object(kind, object, index, seen_ids);
        this.by_id.set(object.id.toLowerCase(), { kind, object });
      });
      this.kinds[kind] = list;
    }
    this.users_by_upn = new Map();
    this.kinds.users.forEach((user, index) => {
      if (typeof user.userPrincipalName !== 'string' || user.userPrincipalName === '') return;
      const upn = user.userPrincipalName.toLowerCase();
      if (this.users_by_upn.has(upn)) throw new TenantError(`users[${index}].userPrincipalName is used twice`);
      this.users_by_upn.set(upn, user);
    });
    this.kinds.groups.forEach((group, index) => {
      for (const member of group.members ?? []) {
        if (!this.by_id.has(member.toLowerCase())) {
          throw new TenantError(`groups[${index}] lists the unknown member "${member}"`);
        }
      }
    });
  }

  /** Whether `name` (tenant id or one of the domains) names this tenant; case-insensitive. */
  is_named(name) {
    const lower = name.toLowerCase();
    return lower === this.tenant_id.toLowerCase() || this.domains.some((d) => d.toLowerCase() === lower);
  }

  /** The user whose principal name is `name` (case-insensitive), or undefined. */
  user_by_upn(name) {
    return this.users_by_upn.get(name.toLowerCase());
  }

  /** The group with this id, or undefined. */
  group(id) {
    const found = this.by_id.get(String(id).toLowerCase());
    return found && found.kind === 'groups' ? found.object : undefined;
  }

  /** A member id's kind ("users", "groups", ...) and object. */
  lookup(id) {
    return this.by_id.get(id.toLowerCase());
  }
}

// mulberry32: a small seeded generator, so that a generated tenant is the
// same on every run.
function seeded_random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function numbered_id(prefix, n) {
  return `${prefix}-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
}

/** Parses "users=N,groups=M,members=K" into numbers; throws TenantError. */
function parse_generate_spec(text) {
  const counts = { users: null, groups: null, members: null };
  for (const part of String(text).split(',')) {
    const m = /^(users|groups|members)=(\d{1,9})$/.exec(part.trim());
    if (!m) throw new TenantError(`--generate: "${part}" is not users=N, groups=M or members=K`);
    if (counts[m[1]] !== null) throw new TenantError(`--generate: ${m[1]} is given twice`);
    counts[m[1]] = Number.parseInt(m[2], 10);
  }
  for (const key of Object.keys(counts)) {
    if (counts[key] === null) throw new TenantError(`--generate: ${key}= is missing`);
  }
  if (counts.members > counts.users) throw new TenantError('--generate: members cannot exceed users');
  if (counts.users > 10000000 || counts.groups > 1000000) throw new TenantError('--generate: too many objects');
  return counts;
}

/**
 * A tenant of `users` users and `groups` groups with `members` user members
 * each, drawn from the users with a generator seeded by the group's number.
 * User n (from 1): id 10000000-0000-4000-8000-<n in hex>, principal name and
 * mail user<n>@generated.example, password "Password-<n>".
 */
function generate_tenant({ users, groups, members }) {
  const domain = GENERATED_IDENTITY.domains[0];
  const user_list = [];
  for (let n = 1; n <= users; n++) {
    user_list.push({
      id: numbered_id('10000000', n),
      displayName: `User ${n}`,
      givenName: 'User',
      surname: String(n),
      mail: `user${n}@${domain}`,
      userPrincipalName: `user${n}@${domain}`,
      accountEnabled: true,
      password: `Password-${n}`,
    });
  }
  const group_list = [];
  for (let g = 1; g <= groups; g++) {
    const random = seeded_random(g);
    const chosen = new Set();
    if (members * 2 > users) {
      // Dense: a partial shuffle of all the users.
      const order = user_list.map((_, i) => i);
      for (let i = 0; i < members; i++) {
        const j = i + Math.floor(random() * (order.length - i));
        [order[i], order[j]] = [order[j], order[i]];
        chosen.add(order[i]);
      }
    } else {
      while (chosen.size < members) chosen.add(Math.floor(random() * users));
    }
    group_list.push({
      id: numbered_id('20000000', g),
      displayName: `Group ${g}`,
      securityEnabled: true,
      mailEnabled: false,
      mail: null,
      members: [...chosen].map((i) => user_list[i].id),
    });
  }
  return { ...GENERATED_IDENTITY, domains: [...GENERATED_IDENTITY.domains], users: user_list, groups: group_list };
}

module.exports = {
  ARRAY_PROPERTIES,
  BEHAVIOURS,
  GENERATED_IDENTITY,
  KINDS,
  MEMBER_PROPERTIES,
  Tenant,
  TenantError,
  USER_DEFAULT_SELECT,
  generate_tenant,
  parse_generate_spec,
};
