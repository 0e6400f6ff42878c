'use strict';

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');

const { FaultError, FaultStore } = require('./faults');
const { GraphService } = require('./graph_service');
const { Tenant, TenantError } = require('./tenant');
const { TokenStore, handle_token_request, openid_configuration } = require('./token_service');
const { HttpError, is_plain_object, read_body, same_text } = require('./util');

const CONTROL_PREFIX = '/_control';
const TOKEN_PATH = /^\/([^/]+)\/oauth2\/v2\.0\/token$/;
const OPENID_PATH = /^\/([^/]+)\/v2\.0\/\.well-known\/openid-configuration$/;
const GRAPH_PREFIX = '/v1.0';
const MODES = Object.freeze(['normal', 'slow', 'silent', 'drop']);
const TARGETS = Object.freeze(['token', 'graph']);
const BATCH_ORDERS = Object.freeze(['reversed', 'request']);
const MAX_DELAY_MS = 24 * 60 * 60 * 1000;
const FILL_CHUNK = 64 * 1024;

/** Percent-decodes a path segment; a bad escape leaves it as it stands. */
function safe_decode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function url_host(host) {
  return host.includes(':') ? `[${host}]` : host;
}

function send_text(res, status, text, headers) {
  if (res.headersSent || res.destroyed) return;
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function send_json(res, status, value, headers = {}) {
  send_text(res, status, JSON.stringify(value), { 'Content-Type': 'application/json; charset=utf-8', ...headers });
}

/** Writes `count` bytes of `fill` in chunks, waiting whenever the socket is full. */
async function send_filled(res, status, count, fill, headers) {
  res.writeHead(status, { 'Content-Length': count, ...headers });
  const chunk = Buffer.alloc(Math.min(FILL_CHUNK, Math.max(count, 1)), fill);
  let left = count;
  while (left > 0 && !res.destroyed) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
    left -= piece.length;
    if (!res.write(piece)) await new Promise((resolve) => { res.once('drain', resolve); res.once('close', resolve); });
  }
  res.end();
}

function check_page_size(value) {
  if (!Number.isInteger(value) || value < 1 || value > 999) throw new HttpError(400, 'pageSize must be an integer from 1 to 999');
}

function check_link_base(value) {
  if (value === null) return;
  if (typeof value !== 'string' || !/^https?:\/\/[^/?#\s]+(\/[^?#\s]*)?$/.test(value) || value.endsWith('/')) {
    throw new HttpError(400, 'nextLinkBase must be an http(s) address without a trailing "/" (or null)');
  }
}

/**
 * Starts the emulator: token endpoint, Graph and the control API on one HTTP
 * port (and the same on an HTTPS port when a certificate is given). Resolves
 * to { http_url, https_url, close() } once listening.
 */
async function start_emulator(options) {
  const {
    host = '127.0.0.1',
    port = 0,
    tenant_source,
    page_size = 2,
    next_link_base = null,
    control_token = null,
    tls_cert = null,
    tls_key = null,
    tls_port = 0,
    log_limit = 100000,
    verbose = false,
    out = (line) => process.stdout.write(line + '\n'),
  } = options;

  const initial_tenant = new Tenant(tenant_source);
  const initial_settings = { page_size, next_link_base, batch_order: 'reversed', leading_empty_page: false };
  const state = {
    tenant: initial_tenant,
    tokens: new TokenStore(),
    settings: { ...initial_settings },
    modes: { token: { mode: 'normal' }, graph: { mode: 'normal' } },
  };
  const faults = new FaultStore();
  const graph = new GraphService({
    state,
    item_fault: (path, url) => {
      const fault = faults.match(path, url, true);
      return fault ? structuredClone(fault.batchItem) : null;
    },
  });
  let log = [];
  let next_seq = 1;
  const held = new Set(); // responses that are never answered
  const delayed = new Map(); // response -> timer of a slow answer still waiting

  let next_connection = 1;
  const connection_ids = new WeakMap();
  const number_connection = (socket) => connection_ids.set(socket, next_connection++);

  function add_log(entry) {
    log.push({ seq: next_seq++, ...entry });
    if (log.length > log_limit + Math.max(1, log_limit >> 3)) log.splice(0, log.length - log_limit);
  }

  function reset() {
    state.tenant = initial_tenant;
    state.tokens.clear();
    state.settings = { ...initial_settings };
    state.modes = { token: { mode: 'normal' }, graph: { mode: 'normal' } };
    faults.clear();
    graph.clear_scripts();
    log = [];
    for (const res of held) res.destroy();
    held.clear();
    for (const [res, timer] of delayed) {
      clearTimeout(timer);
      res.destroy();
    }
    delayed.clear();
  }

  /** Waits `ms` before answering `res`; false when a reset closed it meanwhile. */
  function delay(res, ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        delayed.delete(res);
        resolve(!res.destroyed);
      }, ms);
      delayed.set(res, timer);
      res.once('close', () => {
        if (delayed.get(res) === timer) {
          clearTimeout(timer);
          delayed.delete(res);
          resolve(false);
        }
      });
    });
  }

  const servers = [];
  function serve(scheme, server) {
    server.on('request', (req, res) => route(scheme, server, req, res));
    server.on(scheme === 'https' ? 'secureConnection' : 'connection', number_connection);
    servers.push(server);
  }

  async function route(scheme, server, req, res) {
    const raw_url = req.url;
    const q = raw_url.indexOf('?');
    const raw_path = q < 0 ? raw_url : raw_url.slice(0, q);
    try {
      if (raw_path === CONTROL_PREFIX || raw_path.startsWith(CONTROL_PREFIX + '/')) {
        await handle_control(req, res, raw_path, q < 0 ? '' : raw_url.slice(q + 1));
      } else {
        await handle_service(scheme, server, req, res, raw_url, raw_path, q < 0 ? '' : raw_url.slice(q + 1));
      }
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) process.stderr.write(`${new Date().toISOString()} internal error: ${err.stack}\n`);
      send_json(res, status, { status: 'ERROR', message: err.message });
    }
  }

  function base_of(scheme, server, req) {
    const address = server.address();
    return `${scheme}://${req.headers.host ?? `${url_host(host)}:${address.port}`}`;
  }

  async function handle_service(scheme, server, req, res, raw_url, raw_path, query) {
    const raw = await read_body(req);
    const text = raw.toString('utf8');
    const entry = {
      time: new Date().toISOString(),
      scheme,
      method: req.method,
      path: raw_url,
      headers: req.headers,
      body: text,
      connection: connection_ids.get(req.socket) ?? 0,
      remotePort: req.socket.remotePort,
    };
    if (!Buffer.from(text, 'utf8').equals(raw)) entry.bodyBase64 = raw.toString('base64');
    add_log(entry);

    const token_match = TOKEN_PATH.exec(raw_path);
    const openid_match = OPENID_PATH.exec(raw_path);
    const is_graph = raw_path === GRAPH_PREFIX || raw_path.startsWith(GRAPH_PREFIX + '/');
    const target = token_match || openid_match ? 'token' : is_graph ? 'graph' : null;
    const answered = (status) => {
      if (verbose) out(`${new Date().toISOString()} ${req.method} ${raw_path} -> ${status}`);
    };

    if (target) {
      const mode = state.modes[target];
      if (mode.mode === 'silent') return hold(res, answered);
      if (mode.mode === 'drop') return drop(req, answered);
      if (mode.mode === 'slow' && !(await delay(res, mode.delayMs))) return answered('closed while delayed');
    }

    const fault = faults.match(raw_path, raw_url, false);
    if (fault) {
      if (fault.delayMs && !(await delay(res, fault.delayMs))) return answered('closed while delayed');
      if (fault.silent) return hold(res, answered);
      if (fault.dropConnection) return drop(req, answered);
      const status = fault.status ?? 200;
      const headers = { 'Content-Type': fault.contentType ?? 'application/json; charset=utf-8', ...(fault.headers ?? {}) };
      if (fault.bodyBytes !== undefined) {
        await send_filled(res, status, fault.bodyBytes, fault.fill ?? 'x', headers);
      } else {
        send_text(res, status, fault.body ?? (fault.json !== undefined ? JSON.stringify(fault.json) : ''), headers);
      }
      return answered(`${status} (fault ${fault.id})`);
    }

    const base = base_of(scheme, server, req);
    if (token_match) {
      const answer = handle_token_request(state.tenant, state.tokens, {
        method: req.method, tenant_name: safe_decode(token_match[1]), headers: req.headers, body: text, base_url: base,
      });
      send_json(res, answer.status, answer.body, { 'Cache-Control': 'no-store, no-cache', Pragma: 'no-cache' });
      return answered(answer.status);
    }
    if (openid_match) {
      if (!state.tenant.is_named(safe_decode(openid_match[1]))) {
        send_json(res, 400, { error: 'invalid_tenant', error_description: `AADSTS90002: Tenant '${openid_match[1]}' not found.`, error_codes: [90002] });
        return answered(400);
      }
      send_json(res, 200, openid_configuration(state.tenant, base));
      return answered(200);
    }
    if (is_graph) {
      const path = safe_decode(raw_path.slice(GRAPH_PREFIX.length)) || '/';
      const answer = graph.handle({ method: req.method, path, query, headers: req.headers, body: text, base });
      send_json(res, answer.status, answer.body, answer.headers);
      return answered(answer.status);
    }
    send_json(res, 404, { error: { code: 'NotFound', message: `The emulator serves no resource at ${raw_path}.` } });
    return answered(404);
  }

  function hold(res, answered) {
    held.add(res);
    res.once('close', () => held.delete(res));
    answered('no answer');
  }

  function drop(req, answered) {
    req.socket.destroy();
    answered('connection dropped');
  }

  async function read_json(req) {
    const raw = await read_body(req);
    if (raw.length === 0) return {};
    try {
      return JSON.parse(raw.toString('utf8'));
    } catch {
      throw new HttpError(400, 'The body is not valid JSON.');
    }
  }

  function public_modes() {
    return structuredClone(state.modes);
  }

  function public_settings() {
    const s = state.settings;
    return { pageSize: s.page_size, nextLinkBase: s.next_link_base, batchOrder: s.batch_order, leadingEmptyPage: s.leading_empty_page };
  }

  function set_mode(body) {
    if (!is_plain_object(body)) throw new HttpError(400, 'expected {"mode": ..., "target": ...}');
    const target = body.target ?? 'token';
    if (target !== 'all' && !TARGETS.includes(target)) throw new HttpError(400, 'target must be token, graph or all');
    if (!MODES.includes(body.mode)) throw new HttpError(400, `mode must be one of ${MODES.join(', ')}`);
    const mode = { mode: body.mode };
    if (body.mode === 'slow') {
      if (!Number.isInteger(body.delayMs) || body.delayMs < 0 || body.delayMs > MAX_DELAY_MS) {
        throw new HttpError(400, `slow needs delayMs, an integer from 0 to ${MAX_DELAY_MS}`);
      }
      mode.delayMs = body.delayMs;
    } else if ('delayMs' in body) {
      throw new HttpError(400, 'delayMs goes with the slow mode only');
    }
    for (const t of target === 'all' ? TARGETS : [target]) state.modes[t] = { ...mode };
    // Requests held by a silent mode stay held until a reset.
  }

  function set_settings(body) {
    if (!is_plain_object(body)) throw new HttpError(400, 'the settings must be a JSON object');
    const next = { ...state.settings };
    for (const [key, value] of Object.entries(body)) {
      switch (key) {
        case 'pageSize':
          check_page_size(value);
          next.page_size = value;
          break;
        case 'nextLinkBase':
          check_link_base(value);
          next.next_link_base = value;
          break;
        case 'batchOrder':
          if (!BATCH_ORDERS.includes(value)) throw new HttpError(400, `batchOrder must be one of ${BATCH_ORDERS.join(', ')}`);
          next.batch_order = value;
          break;
        case 'leadingEmptyPage':
          if (typeof value !== 'boolean') throw new HttpError(400, 'leadingEmptyPage must be a boolean');
          next.leading_empty_page = value;
          break;
        default:
          throw new HttpError(400, `unknown setting "${key}"`);
      }
    }
    state.settings = next;
  }

  function set_scripts(body) {
    if (!is_plain_object(body)) throw new HttpError(400, 'expected {"<group id>": [status, ...] or null}');
    const checked = [];
    for (const [group_id, steps] of Object.entries(body)) {
      if (steps !== null && !Array.isArray(steps)) throw new HttpError(400, `the script of ${group_id} must be an array or null`);
      for (const step of steps ?? []) {
        const status = typeof step === 'number' ? step : is_plain_object(step) ? step.status : undefined;
        if (!Number.isInteger(status) || status < 100 || status > 599) {
          throw new HttpError(400, `each step of ${group_id} must be a status or {"status", "retryAfter", "headers", "body"}`);
        }
        if (is_plain_object(step)) {
          for (const key of Object.keys(step)) {
            if (!['status', 'retryAfter', 'headers', 'body'].includes(key)) throw new HttpError(400, `unknown step key "${key}"`);
          }
          if (step.headers !== undefined && (!is_plain_object(step.headers) || !Object.values(step.headers).every((v) => typeof v === 'string'))) {
            throw new HttpError(400, 'step headers must be an object of strings');
          }
          if (step.retryAfter !== undefined && typeof step.retryAfter !== 'number' && typeof step.retryAfter !== 'string') {
            throw new HttpError(400, 'retryAfter must be a number or a string');
          }
        }
      }
      checked.push([group_id, steps]);
    }
    for (const [group_id, steps] of checked) graph.set_script(group_id, steps);
  }

  async function handle_control(req, res, path, query) {
    if (control_token !== null && !same_text(req.headers['x-control-token'] ?? '', control_token)) {
      send_json(res, 401, { status: 'ERROR', message: 'Missing or wrong X-Control-Token.' });
      req.resume();
      return;
    }
    const parts = path.slice(CONTROL_PREFIX.length).split('/').filter((p) => p !== '');
    const key = `${req.method} ${parts.join('/')}`;
    const params = new URLSearchParams(query);
    switch (key) {
      case 'GET ':
      case 'GET status':
        return send_json(res, 200, {
          status: 'OK',
          tenantId: state.tenant.tenant_id,
          users: state.tenant.kinds.users.length,
          groups: state.tenant.kinds.groups.length,
          requests: log.length,
          heldRequests: held.size,
          delayedRequests: delayed.size,
          tokens: state.tokens.tokens.size,
        });
      case 'POST reset':
        reset();
        return send_json(res, 200, { status: 'OK' });
      case 'GET requests': {
        const since = Number.parseInt(params.get('since') ?? '0', 10);
        const prefix = params.get('prefix');
        return send_json(res, 200, log.filter((e) => e.seq > (Number.isNaN(since) ? 0 : since) && (prefix === null || e.path.startsWith(prefix))));
      }
      case 'DELETE requests':
        log = [];
        return send_json(res, 200, { status: 'OK' });
      case 'GET mode':
        return send_json(res, 200, public_modes());
      case 'POST mode':
        set_mode(await read_json(req));
        return send_json(res, 200, public_modes());
      case 'GET settings':
        return send_json(res, 200, public_settings());
      case 'POST settings':
        set_settings(await read_json(req));
        return send_json(res, 200, public_settings());
      case 'GET batch-scripts':
        return send_json(res, 200, graph.scripts_snapshot());
      case 'POST batch-scripts':
        set_scripts(await read_json(req));
        return send_json(res, 200, graph.scripts_snapshot());
      case 'DELETE batch-scripts':
        graph.clear_scripts();
        return send_json(res, 200, {});
      case 'GET faults':
        return send_json(res, 200, faults.list());
      case 'POST faults': {
        try {
          return send_json(res, 200, faults.add(await read_json(req)));
        } catch (err) {
          if (err instanceof FaultError) throw new HttpError(400, err.message);
          throw err;
        }
      }
      case 'DELETE faults':
        faults.clear();
        return send_json(res, 200, []);
      case 'GET tenant':
        return send_json(res, 200, state.tenant.source);
      case 'PUT tenant':
      case 'POST tenant': {
        const body = await read_json(req);
        try {
          state.tenant = new Tenant(body);
        } catch (err) {
          if (err instanceof TenantError) throw new HttpError(400, err.message);
          throw err;
        }
        return send_json(res, 200, { status: 'OK', tenantId: state.tenant.tenant_id });
      }
      case 'POST tokens/expire':
        state.tokens.expire_all();
        return send_json(res, 200, { status: 'OK' });
      default:
        if (parts[0] === 'faults' && parts.length === 2 && req.method === 'DELETE') {
          if (!faults.remove(Number.parseInt(parts[1], 10))) throw new HttpError(404, `No fault ${parts[1]}.`);
          return send_json(res, 200, faults.list());
        }
        throw new HttpError(404, `Unknown control call ${req.method} ${path}.`);
    }
  }

  const listen = (server, p) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(p, host, () => {
      server.removeListener('error', reject);
      resolve(server.address().port);
    });
  });

  let https_port = null;
  if (tls_cert) {
    const https_server = https.createServer({ cert: fs.readFileSync(tls_cert), key: fs.readFileSync(tls_key) });
    serve('https', https_server);
    https_port = await listen(https_server, tls_port);
  }
  const http_server = http.createServer();
  serve('http', http_server);
  const http_port = await listen(http_server, port);

  async function close() {
    for (const res of held) res.destroy();
    for (const [res, timer] of delayed) {
      clearTimeout(timer);
      res.destroy();
    }
    await Promise.all(servers.map((server) => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    })));
  }

  return {
    http_url: `http://${url_host(host)}:${http_port}`,
    https_url: https_port === null ? null : `https://${url_host(host)}:${https_port}`,
    close,
  };
}

module.exports = { start_emulator };
