'use strict';

// The tenant's OAuth2 token endpoint (v2.0): the resource-owner password
// grant and the client-credentials grant for one confidential client, with
// the error answers of the real service (error, error_description with its
// trace lines, error_codes, timestamp, trace_id, correlation_id, error_uri).

const crypto = require('node:crypto');

const { FormError, base64url, decode_form_component, parse_form, same_text, token_timestamp, uuid } = require('./util');

const TOKEN_LIFETIME_S = 3599;
const GRAPH_APP_ID = '00000003-0000-0000-c000-000000000000';
const GUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// A fixture user's behaviour once the password is right: [status, error, code, text].
const BEHAVIOUR_ERRORS = Object.freeze({
  mfa_required: [400, 'invalid_grant', 50076,
    `Due to a configuration change made by your administrator, or because you moved to a new location, you must use multi-factor authentication to access '${GRAPH_APP_ID}'.`],
  mfa_registration_required: [400, 'invalid_grant', 50079,
    `Due to a configuration change made by your administrator, or because you moved to a new location, you must enroll in multi-factor authentication to access '${GRAPH_APP_ID}'.`],
  interaction_required: [400, 'interaction_required', 50158,
    'External security challenge not satisfied. User will be redirected to another page or authentication provider to satisfy additional authentication challenges.'],
  locked: [400, 'invalid_grant', 50053,
    "The account is locked, you've tried to sign in too many times with an incorrect user ID or password."],
  password_expired: [400, 'invalid_grant', 50055, 'The password is expired.'],
  disabled: [400, 'invalid_grant', 50057, 'The user account is disabled.'],
  conditional_access_blocked: [400, 'invalid_grant', 53003,
    'Access has been blocked by Conditional Access policies. The access policy does not allow token issuance.'],
});

const BAD_PASSWORD = [400, 'invalid_grant', 50126, 'Error validating credentials due to invalid username or password.'];

/** A rejected token request: the HTTP status and the fields of the error body. */
class TokenError {
  constructor(status, error, code, text) {
    this.status = status;
    this.error = error;
    this.code = code;
    this.text = text;
  }
}

function missing(name) {
  return new TokenError(400, 'invalid_request', 900144, `The request body must contain the following parameter: '${name}'.`);
}

function malformed(reason) {
  return new TokenError(400, 'invalid_request', 9002313, `Invalid request. Request is malformed or invalid. - The reason: ${reason}`);
}

/** Client id and secret from HTTP Basic ("urlencode(id):urlencode(secret)"), or null. */
function basic_credentials(header) {
  if (typeof header !== 'string') return null;
  const m = /^Basic\s+([A-Za-z0-9+/=]+)\s*$/i.exec(header);
  if (!m) return null;
  const text = Buffer.from(m[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  if (colon < 0) throw malformed('the Basic credentials have no ":"');
  try {
    return { id: decode_form_component(text.slice(0, colon)), secret: decode_form_component(text.slice(colon + 1)) };
  } catch (err) {
    throw malformed(`the Basic credentials: ${err.message}`);
  }
}

/** Issued access tokens: what Graph accepts. */
class TokenStore {
  constructor() {
    this.tokens = new Map();
  }

  issue(kind, { tenant, scope, upn = null }) {
    const now = Math.floor(Date.now() / 1000);
    const header = base64url(JSON.stringify({ typ: 'JWT', alg: 'RS256', kid: 'emulator' }));
    const claims = base64url(JSON.stringify({
      aud: GRAPH_APP_ID, tid: tenant.tenant_id, appid: tenant.client_id, iat: now, exp: now + TOKEN_LIFETIME_S,
      ...(upn ? { upn } : { roles: ['User.Read.All', 'Group.Read.All', 'GroupMember.Read.All'] }),
      uti: uuid(),
    }));
    const token = `${header}.${claims}.${base64url(crypto.randomBytes(32))}`;
    this.tokens.set(token, { kind, scope, upn, expires_at: Date.now() + TOKEN_LIFETIME_S * 1000 });
    return token;
  }

  /** "valid", "expired" or "unknown" for an application token. */
  check_app_token(token) {
    const entry = this.tokens.get(token);
    if (!entry || entry.kind !== 'app') return 'unknown';
    return entry.expires_at > Date.now() ? 'valid' : 'expired';
  }

  /** Every token issued so far counts as expired from now on. */
  expire_all() {
    for (const entry of this.tokens.values()) entry.expires_at = 0;
  }

  clear() {
    this.tokens.clear();
  }
}

/**
 * Handles one token request. `request` has method, tenant_name (the path
 * segment), headers, body (text) and base_url; answers { status, body }.
 */
function handle_token_request(tenant, tokens, request) {
  const trace_id = uuid();
  const client_request_id = request.headers['client-request-id'];
  const correlation_id = typeof client_request_id === 'string' && GUID.test(client_request_id) ? client_request_id : uuid();
  try {
    return { status: 200, body: grant(tenant, tokens, request) };
  } catch (err) {
    if (!(err instanceof TokenError)) throw err;
    const timestamp = token_timestamp();
    return {
      status: err.status,
      body: {
        error: err.error,
        error_description:
          `AADSTS${err.code}: ${err.text}\r\nTrace ID: ${trace_id}\r\nCorrelation ID: ${correlation_id}\r\nTimestamp: ${timestamp}`,
        error_codes: [err.code],
        timestamp,
        trace_id,
        correlation_id,
        error_uri: `${request.base_url}/error?code=${err.code}`,
      },
    };
  }
}

function grant(tenant, tokens, request) {
  if (request.method !== 'POST') {
    throw new TokenError(400, 'invalid_request', 900561, `The endpoint only accepts POST, OPTIONS requests. Received a ${request.method} request.`);
  }
  if (!tenant.is_named(request.tenant_name)) {
    throw new TokenError(400, 'invalid_request', 90002,
      `Tenant '${request.tenant_name}' not found. Check to make sure you have the correct tenant ID and are signing into the correct cloud. Check with your subscription administrator, this may happen if there are no active subscriptions for the tenant.`);
  }
  // Like the real service, a body of another type is not read at all.
  const type = String(request.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  let form;
  try {
    form = parse_form(type === 'application/x-www-form-urlencoded' ? request.body : '');
  } catch (err) {
    if (err instanceof FormError) throw malformed(err.message);
    throw err;
  }
  const grant_type = form.get('grant_type');
  if (!grant_type) throw missing('grant_type');
  if (grant_type !== 'password' && grant_type !== 'client_credentials') {
    throw new TokenError(400, 'unsupported_grant_type', 70003, `The app requested an unsupported grant type '${grant_type}'.`);
  }

  // The client: id in the body or in HTTP Basic, secret in one of the two.
  const basic = basic_credentials(request.headers.authorization);
  if (basic && form.has('client_secret')) throw malformed('the client secret is given both in the body and in the Authorization header');
  if (basic && form.has('client_id') && form.get('client_id') !== basic.id) {
    throw malformed('the client_id of the body differs from the one in the Authorization header');
  }
  const client_id = basic ? basic.id : form.get('client_id');
  if (!client_id) throw missing('client_id');
  if (client_id.toLowerCase() !== tenant.client_id.toLowerCase()) {
    throw new TokenError(400, 'unauthorized_client', 700016,
      `Application with identifier '${client_id}' was not found in the directory '${tenant.tenant_id}'. This can happen if the application has not been installed by the administrator of the tenant or consented to by any user in the tenant. You may have sent your authentication request to the wrong tenant.`);
  }
  const secret = basic ? basic.secret : form.get('client_secret');
  if (secret === undefined || secret === '') {
    throw new TokenError(401, 'invalid_client', 7000218, "The request body must contain the following parameter: 'client_assertion' or 'client_secret'.");
  }
  if (!same_text(secret, tenant.client_secret)) {
    throw new TokenError(401, 'invalid_client', 7000215,
      `Invalid client secret provided. Ensure the secret being sent in the request is the client secret value, not the client secret ID, for a secret added to app '${tenant.client_id}'.`);
  }
  const scope = form.get('scope');
  if (!scope) throw missing('scope');

  if (grant_type === 'client_credentials') {
    const scopes = scope.split(' ').filter((s) => s !== '');
    if (scopes.length !== 1 || !scopes[0].endsWith('/.default')) {
      throw new TokenError(400, 'invalid_scope', 1002012,
        `The provided value for scope ${scope} is not valid. Client credential flows must have a scope value with /.default suffixed to the resource identifier (application ID URI).`);
    }
    return {
      token_type: 'Bearer',
      expires_in: TOKEN_LIFETIME_S,
      ext_expires_in: TOKEN_LIFETIME_S,
      access_token: tokens.issue('app', { tenant, scope }),
    };
  }

  const username = form.get('username');
  if (username === undefined || username === '') throw missing('username');
  if (!form.has('password')) throw missing('password');
  const password = form.get('password');
  const user = tenant.user_by_upn(username);
  if (!user) throw new TokenError(...BAD_PASSWORD);
  if (typeof user.password !== 'string') {
    throw new TokenError(400, 'invalid_grant', 50056, 'Invalid or null password: password does not exist in the directory for this user.');
  }
  if (!same_text(password, user.password)) throw new TokenError(...BAD_PASSWORD);
  if (user.behaviour && user.behaviour !== 'normal') throw new TokenError(...BEHAVIOUR_ERRORS[user.behaviour]);
  if (user.accountEnabled === false) throw new TokenError(...BEHAVIOUR_ERRORS.disabled);

  const scopes = scope.split(' ').filter((s) => s !== '');
  const answer = {
    token_type: 'Bearer',
    scope: scopes.filter((s) => !['openid', 'profile', 'offline_access'].includes(s)).join(' '),
    expires_in: TOKEN_LIFETIME_S,
    ext_expires_in: TOKEN_LIFETIME_S,
    access_token: tokens.issue('user', { tenant, scope, upn: user.userPrincipalName }),
  };
  if (scopes.includes('offline_access')) answer.refresh_token = base64url(crypto.randomBytes(48));
  if (scopes.includes('openid')) {
    answer.id_token = [
      base64url(JSON.stringify({ typ: 'JWT', alg: 'none' })),
      base64url(JSON.stringify({ tid: tenant.tenant_id, oid: user.id, preferred_username: user.userPrincipalName })),
      '',
    ].join('.');
  }
  return answer;
}

/** The OpenID metadata of the tenant's v2.0 authority. */
function openid_configuration(tenant, base_url) {
  const authority = `${base_url}/${tenant.tenant_id}`;
  return {
    token_endpoint: `${authority}/oauth2/v2.0/token`,
    token_endpoint_auth_methods_supported: ['client_secret_post', 'private_key_jwt', 'client_secret_basic'],
    jwks_uri: `${base_url}/${tenant.tenant_id}/discovery/v2.0/keys`,
    response_modes_supported: ['query', 'fragment', 'form_post'],
    subject_types_supported: ['pairwise'],
    id_token_signing_alg_values_supported: ['RS256'],
    response_types_supported: ['code', 'id_token', 'code id_token', 'id_token token'],
    scopes_supported: ['openid', 'profile', 'email', 'offline_access'],
    issuer: `${authority}/v2.0`,
    authorization_endpoint: `${authority}/oauth2/v2.0/authorize`,
    tenant_region_scope: 'EU',
  };
}

module.exports = { BEHAVIOUR_ERRORS, TOKEN_LIFETIME_S, TokenStore, handle_token_request, openid_configuration };
