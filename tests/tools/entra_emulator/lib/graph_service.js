'use strict';

// Microsoft Graph v1.0 as the directory export reads it: the users and groups
// collections and a group's direct members, each paged with an absolute
// @odata.nextLink, and JSON batching of such GETs with per-item statuses.

const crypto = require('node:crypto');

const {
  ARRAY_PROPERTIES, KINDS, MEMBER_PROPERTIES, USER_DEFAULT_SELECT,
} = require('./tenant');
const { graph_date, is_plain_object, uuid } = require('./util');

const CONTENT_TYPE = 'application/json;odata.metadata=minimal;odata.streaming=true;IEEE754Compatible=false;charset=utf-8';
const MAX_BATCH_REQUESTS = 20;
const MAX_TOP = 999;
const KNOWN_OPTIONS = new Set(['$select', '$top', '$skiptoken']);

// The error code and message Graph puts in the body for a scripted status.
const STATUS_ERRORS = Object.freeze({
  400: ['BadRequest', 'Bad request.'],
  401: ['InvalidAuthenticationToken', 'Access token validation failure.'],
  403: ['Authorization_RequestDenied', 'Insufficient privileges to complete the operation.'],
  404: ['Request_ResourceNotFound', 'Resource does not exist or one of its queried reference-property objects are not present.'],
  429: ['TooManyRequests', 'Too many requests, please retry after the time given in Retry-After.'],
  500: ['InternalServerError', 'An internal server error occurred.'],
  502: ['BadGateway', 'Bad gateway.'],
  503: ['serviceNotAvailable', 'Service unavailable, please retry later.'],
  504: ['GatewayTimeout', 'Gateway timeout.'],
});

/** An error answer with Graph's error body. */
class GraphError {
  constructor(status, code, message, headers = {}) {
    this.status = status;
    this.code = code;
    this.message = message;
    this.headers = headers;
  }
}

function bad_request(message) {
  return new GraphError(400, 'BadRequest', message);
}

function error_body(code, message, client_request_id) {
  const request_id = uuid();
  return {
    error: {
      code,
      message,
      innerError: { date: graph_date(), 'request-id': request_id, 'client-request-id': client_request_id ?? request_id },
    },
  };
}

function error_answer(err, client_request_id) {
  return {
    status: err.status,
    headers: { 'Content-Type': CONTENT_TYPE, ...err.headers },
    body: error_body(err.code, err.message, client_request_id),
  };
}

function decode_query_component(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw bad_request(`Malformed query text "${text}".`);
  }
}

/** The query options, plus the raw parts other than $skiptoken in order (for the next link). */
function parse_query(query) {
  const options = new Map();
  const kept = [];
  for (const part of query.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = decode_query_component(eq < 0 ? part : part.slice(0, eq));
    const value = eq < 0 ? '' : decode_query_component(part.slice(eq + 1));
    if (name.startsWith('$') && !KNOWN_OPTIONS.has(name)) throw bad_request(`Query option '${name}' is not supported.`);
    if (options.has(name)) throw bad_request(`Query option '${name}' was specified more than once, but it must be specified at most once.`);
    options.set(name, value);
    if (name !== '$skiptoken') kept.push(part);
  }
  return { options, kept };
}

function parse_select(text, allowed, type_name) {
  if (text === undefined) return null;
  const names = text.split(',').map((n) => n.trim());
  for (const name of names) {
    if (name === '') throw bad_request("Syntax error: character ',' is not valid in $select.");
    if (!allowed.includes(name)) throw bad_request(`Could not find a property named '${name}' on type '${type_name}'.`);
  }
  return names;
}

/**
 * One object as Graph returns it: "@odata.type" (members only), "id", then
 * the selected (or default) properties, unset ones as null ([] for
 * collections).
 */
function project(object, kind, select, with_type) {
  const spec = KINDS[kind];
  const names = select ?? (kind === 'users' ? USER_DEFAULT_SELECT : spec.properties);
  const out = {};
  if (with_type) out['@odata.type'] = spec.type;
  out.id = object.id;
  for (const name of names) {
    if (name === 'id') continue;
    const value = spec.properties.includes(name) ? object[name] : undefined;
    out[name] = value === undefined || value === null ? (ARRAY_PROPERTIES.has(name) ? [] : null) : value;
  }
  return out;
}

/**
 * Graph v1.0. `state` gives the live tenant, the token store and the
 * settings; `scripts` are the per-group status sequences; `item_fault(path)`
 * may hand back a raw batch item that replaces the emulated one.
 */
class GraphService {
  constructor({ state, item_fault = () => null }) {
    this.state = state;
    this.item_fault = item_fault;
    this.scripts = new Map();
    this.skiptoken_key = crypto.randomBytes(16);
  }

  /** Sets the status sequence of one group's members requests; null or [] removes it. */
  set_script(group_id, steps) {
    if (steps === null || steps.length === 0) this.scripts.delete(group_id.toLowerCase());
    else this.scripts.set(group_id.toLowerCase(), steps.map((s) => (typeof s === 'number' ? { status: s } : { ...s })));
  }

  scripts_snapshot() {
    return Object.fromEntries(this.scripts);
  }

  clear_scripts() {
    this.scripts.clear();
  }

  /**
   * One request below /v1.0: `path` (decoded, e.g. "/users"), `query` (raw
   * text after "?"), `method`, `headers`, `body`, `base` (the address the
   * request came to). Answers { status, headers, body }.
   */
  handle(request) {
    const client_request_id = request.headers['client-request-id'];
    try {
      this.authorise(request.headers.authorization);
      if (request.path === '/$batch') {
        if (request.method !== 'POST') throw new GraphError(405, 'Request_BadRequest', 'The $batch endpoint accepts POST only.');
        return this.batch(request.body, request.base, client_request_id);
      }
      if (request.method !== 'GET') {
        throw new GraphError(405, 'Request_BadRequest', `The method ${request.method} is not supported by the emulator.`);
      }
      return this.get(request.path, request.query, request.base, client_request_id);
    } catch (err) {
      if (err instanceof GraphError) return error_answer(err, client_request_id);
      throw err;
    }
  }

  authorise(header) {
    if (typeof header !== 'string' || header.trim() === '') {
      throw new GraphError(401, 'InvalidAuthenticationToken', 'Access token is empty.');
    }
    const m = /^Bearer (\S+)$/.exec(header);
    if (!m) throw new GraphError(401, 'InvalidAuthenticationToken', 'IDX14100: JWT is not well formed, there are no dots (.).');
    const verdict = this.state.tokens.check_app_token(m[1]);
    if (verdict === 'expired') throw new GraphError(401, 'InvalidAuthenticationToken', 'Lifetime validation failed, the token is expired.');
    if (verdict !== 'valid') throw new GraphError(401, 'InvalidAuthenticationToken', 'Access token validation failure. Invalid audience.');
  }

  link_base(base) {
    return `${this.state.settings.next_link_base ?? base}/v1.0`;
  }

  get(path, query, base, client_request_id) {
    const segments = path.split('/').filter((s) => s !== '');
    const tenant = this.state.tenant;
    const root = this.link_base(base);
    const { options, kept } = parse_query(query);
    const answer = (body) => ({ status: 200, headers: { 'Content-Type': CONTENT_TYPE }, body });

    if (segments.length === 1 && (segments[0] === 'users' || segments[0] === 'groups')) {
      const kind = segments[0];
      const select = parse_select(options.get('$select'), KINDS[kind].properties, KINDS[kind].type.slice(1));
      const items = tenant.kinds[kind];
      return answer(this.page({
        items, options, kept, root, path: `/${kind}`,
        context: `${root}/$metadata#${kind}${select ? `(${select.join(',')})` : ''}`,
        render: (o) => project(o, kind, select, false),
      }));
    }
    if (segments.length === 2 && (segments[0] === 'users' || segments[0] === 'groups')) {
      const kind = segments[0];
      const select = parse_select(options.get('$select'), KINDS[kind].properties, KINDS[kind].type.slice(1));
      const found = tenant.lookup(segments[1]) ?? (kind === 'users' ? { kind, object: tenant.user_by_upn(segments[1]) } : undefined);
      if (!found || found.kind !== kind || !found.object) throw this.not_found(segments[1]);
      return answer({ '@odata.context': `${root}/$metadata#${kind}/$entity`, ...project(found.object, kind, select, false) });
    }
    if (segments.length === 3 && segments[0] === 'groups' && segments[2] === 'members') {
      const scripted = this.next_script_step(segments[1]);
      if (scripted) return scripted;
      const group = tenant.group(segments[1]);
      if (!group) throw this.not_found(segments[1]);
      const select = parse_select(options.get('$select'), MEMBER_PROPERTIES, 'microsoft.graph.directoryObject');
      return answer(this.page({
        items: group.members ?? [], options, kept, root, path: `/groups/${group.id}/members`,
        context: `${root}/$metadata#directoryObjects${select ? `(${select.join(',')})` : ''}`,
        render: (id) => {
          const member = tenant.lookup(id);
          return project(member.object, member.kind, select, true);
        },
      }));
    }
    throw bad_request(`Resource not found for the segment '${unknown_segment(segments)}'.`);
  }

  not_found(id) {
    return new GraphError(404, 'Request_ResourceNotFound',
      `Resource '${id}' does not exist or one of its queried reference-property objects are not present.`);
  }

  /** The answer a group's status script gives for this attempt, or null for the emulated one. */
  next_script_step(group_id) {
    const steps = this.scripts.get(group_id.toLowerCase());
    if (!steps || steps.length === 0) return null;
    const step = steps.shift();
    if (steps.length === 0) this.scripts.delete(group_id.toLowerCase());
    if (step.status >= 200 && step.status < 300 && step.body === undefined) return null;
    const headers = { 'Content-Type': CONTENT_TYPE, ...(step.headers ?? {}) };
    if ((step.status === 429 || step.status === 503) && !('Retry-After' in headers)) {
      headers['Retry-After'] = String(step.retryAfter ?? 1);
    } else if (step.retryAfter !== undefined) {
      headers['Retry-After'] = String(step.retryAfter);
    }
    const [code, message] = STATUS_ERRORS[step.status] ?? ['UnknownError', 'Scripted answer.'];
    return { status: step.status, headers, body: step.body !== undefined ? step.body : error_body(code, message) };
  }

  skiptoken(path, offset) {
    const payload = Buffer.from(JSON.stringify({ p: path.toLowerCase(), o: offset })).toString('base64url');
    const mac = crypto.createHmac('sha256', this.skiptoken_key).update(payload).digest('base64url').slice(0, 22);
    return `${payload}.${mac}`;
  }

  read_skiptoken(path, token) {
    const [payload, mac] = token.split('.');
    const expected = payload ? crypto.createHmac('sha256', this.skiptoken_key).update(payload).digest('base64url').slice(0, 22) : '';
    if (!payload || mac !== expected) throw new GraphError(400, 'Request_BadRequest', `Invalid $skiptoken value '${token}'.`);
    const decoded = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    if (decoded.p !== path.toLowerCase()) throw new GraphError(400, 'Request_BadRequest', `The $skiptoken value '${token}' belongs to another collection.`);
    return decoded.o;
  }

  /** One page of `items` from the $skiptoken's offset, with a next link while items remain. */
  page({ items, options, kept, root, path, context, render }) {
    let size = this.state.settings.page_size;
    if (options.has('$top')) {
      const top = options.get('$top');
      if (!/^\d{1,4}$/.test(top) || Number(top) < 1 || Number(top) > MAX_TOP) {
        throw bad_request(`Invalid page size specified: '${top}'. Must be between 1 and ${MAX_TOP} inclusive.`);
      }
      size = Number(top);
    }
    const token = options.get('$skiptoken');
    const link = (offset) => `${root}${path}?${[...kept, `$skiptoken=${this.skiptoken(path, offset)}`].join('&')}`;
    if (token === undefined && this.state.settings.leading_empty_page && items.length > 0) {
      return { '@odata.context': context, value: [], '@odata.nextLink': link(0) };
    }
    const offset = token === undefined ? 0 : this.read_skiptoken(path, token);
    const body = { '@odata.context': context, value: items.slice(offset, offset + size).map(render) };
    if (offset + size < items.length) body['@odata.nextLink'] = link(offset + size);
    return body;
  }

  /** POST /$batch: up to 20 GETs, answered in the configured order. */
  batch(text, base, client_request_id) {
    let payload;
    try {
      payload = JSON.parse(text);
    } catch {
      throw bad_request('Invalid batch payload format: the body is not JSON.');
    }
    if (!is_plain_object(payload) || !Array.isArray(payload.requests)) {
      throw bad_request('Invalid batch payload format: "requests" must be an array.');
    }
    const requests = payload.requests;
    if (requests.length === 0) throw bad_request('Invalid batch payload format: at least one request is required.');
    if (requests.length > MAX_BATCH_REQUESTS) throw bad_request(`Limit of ${MAX_BATCH_REQUESTS} requests per batch exceeded.`);
    const ids = new Set();
    for (const [index, item] of requests.entries()) {
      if (!is_plain_object(item)) throw bad_request(`Invalid batch payload format: request ${index} is not an object.`);
      for (const key of ['id', 'method', 'url']) {
        if (typeof item[key] !== 'string' || item[key] === '') {
          throw bad_request(`Invalid batch payload format: request ${index} needs a string "${key}".`);
        }
      }
      if (ids.has(item.id.toLowerCase())) throw bad_request(`Request id '${item.id}' is duplicated in the batch.`);
      ids.add(item.id.toLowerCase());
    }
    for (const item of requests) {
      const depends = item.dependsOn ?? [];
      if (!Array.isArray(depends) || !depends.every((d) => typeof d === 'string' && ids.has(d.toLowerCase()))) {
        throw bad_request(`Request '${item.id}' depends on an id that is not in the batch.`);
      }
    }

    const statuses = new Map();
    const responses = requests.map((item) => {
      const answer = this.batch_item(item, statuses, base);
      statuses.set(item.id.toLowerCase(), answer.status);
      return answer;
    });
    if (this.state.settings.batch_order === 'reversed') responses.reverse();
    return { status: 200, headers: { 'Content-Type': CONTENT_TYPE }, body: { responses } };
  }

  batch_item(item, statuses, base) {
    const failed = (item.dependsOn ?? []).some((d) => (statuses.get(d.toLowerCase()) ?? 0) >= 400);
    let answer;
    if (failed) {
      answer = error_answer(new GraphError(424, 'FailedDependency', 'A request this one depends on failed.'));
    } else if (/^[a-z][a-z0-9+.-]*:/i.test(item.url)) {
      answer = error_answer(bad_request(`Invalid request URL '${item.url}': batch request URLs must be relative to the version root, such as /users.`));
    } else if (item.method.toUpperCase() !== 'GET') {
      answer = error_answer(new GraphError(405, 'Request_BadRequest', `The method ${item.method} is not supported by the emulator.`));
    } else {
      const url = item.url.startsWith('/') ? item.url : `/${item.url}`;
      const q = url.indexOf('?');
      const raw_path = q < 0 ? url : url.slice(0, q);
      const raw = this.item_fault(raw_path, url);
      if (raw) return raw;
      try {
        answer = this.get(decode_path(raw_path), q < 0 ? '' : url.slice(q + 1), base);
      } catch (err) {
        if (!(err instanceof GraphError)) throw err;
        answer = error_answer(err);
      }
    }
    return { id: item.id, status: answer.status, headers: answer.headers, body: answer.body };
  }
}

/** The first segment of a path that the emulator does not serve. */
function unknown_segment(segments) {
  if (segments.length === 0 || !['users', 'groups'].includes(segments[0])) return segments[0] ?? '';
  if (segments.length >= 3 && (segments[0] !== 'groups' || segments[2] !== 'members')) return segments[2];
  return segments[3] ?? segments[segments.length - 1];
}

/** Percent-decodes a path; a bad escape is a 400. */
function decode_path(path) {
  try {
    return decodeURIComponent(path);
  } catch {
    throw bad_request(`Malformed path '${path}'.`);
  }
}

module.exports = { CONTENT_TYPE, GraphError, GraphService, MAX_BATCH_REQUESTS, decode_path, error_body };
