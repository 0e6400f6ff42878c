'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { Server } = require('socket.io');

const { BehaviourError, BehaviourStore, OUTCOMES, is_plain_object } = require('./behaviour');
const { MfaService } = require('./mfa_service');
const { RequestLog } = require('./request_log');

const SOCKET_PATH = '/ws/socket.io';
const CONTROL_PREFIX = '/_control';
const MAX_BODY_BYTES = 16 * 1024 * 1024;
const MAX_CHANNEL_LENGTH = 256;
const MAX_PENDING_PER_CHANNEL = 8;
const PENDING_EVENT_TTL_MS = 5 * 60 * 1000;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function send_json(res, status, value, headers = {}) {
  send_text(res, status, JSON.stringify(value), 'application/json', headers);
}

function send_text(res, status, text, content_type, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  res.writeHead(status, {
    'Content-Type': content_type,
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

function read_body(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new HttpError(413, 'Request body too large.'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks, size)));
    req.on('error', reject);
    req.on('close', () => {
      if (!req.complete) reject(new HttpError(400, 'Request aborted.'));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Equal-time comparison of two texts of any length. */
function same_text(a, b) {
  const ha = crypto.createHash('sha256').update(String(a)).digest();
  const hb = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(ha, hb);
}

function url_host(host) {
  return host.includes(':') ? `[${host}]` : host;
}

function timestamp() {
  return new Date().toISOString();
}

/**
 * Starts the emulator: REST API, control API and Socket.IO channel on one
 * HTTP port (and the same on an HTTPS port when a certificate is given).
 * Resolves to { http_port, https_port, close() } once listening.
 */
async function start_emulator(options) {
  const {
    host = '127.0.0.1',
    port = 0,
    token = 'emulator-token',
    secret = 'emulator-secret',
    log_file = null,
    log_limit = 100000,
    control_token = null,
    tls_cert = null,
    tls_key = null,
    tls_port = 0,
    ping_interval = 25000,
    ping_timeout = 20000,
    keep_alive_ms = 5000,
    verbose = false,
    out = (line) => process.stdout.write(line + '\n'),
  } = options;

  const note = (line) => out(`${timestamp()} ${line}`);
  const behaviours = new BehaviourStore();
  const request_log = new RequestLog({ limit: log_limit, file: log_file });
  const held = new Set(); // responses that are never answered
  const pending_events = new Map(); // channel -> events emitted before anyone subscribed
  let refuse_sockets = false;

  // Every client connection gets a number, so that the request log shows
  // which requests shared a connection.
  let next_connection = 1;
  const connection_ids = new WeakMap();
  const number_connection = (socket) => connection_ids.set(socket, next_connection++);
  const connection_of = (req) => connection_ids.get(req.socket) ?? 0;

  const http_server = http.createServer((req, res) => route(req, res));
  http_server.keepAliveTimeout = keep_alive_ms;
  http_server.on('connection', number_connection);

  const io = new Server(http_server, {
    path: SOCKET_PATH,
    serveClient: false,
    pingInterval: ping_interval,
    pingTimeout: ping_timeout,
    allowRequest: (req, callback) => callback(refuse_sockets ? 'Connections refused by the emulator' : null, !refuse_sockets),
  });

  // An event for a channel nobody has subscribed to yet is kept for the
  // first subscriber: the proxy's "subscribe" travels on the socket while
  // the call that triggers the event travels over HTTP, so either may win.
  const publish = (channel, event, payload) => {
    const room = io.sockets.adapter.rooms.get(channel);
    if (room && room.size > 0) {
      io.to(channel).emit(event, channel, payload);
      return;
    }
    const list = pending_events.get(channel) || [];
    if (list.length < MAX_PENDING_PER_CHANNEL) list.push({ event, payload, at: Date.now() });
    pending_events.set(channel, list);
  };

  const service = new MfaService({ system_token: token, behaviours, publish });

  const pending_sweep = setInterval(() => {
    const limit = Date.now() - PENDING_EVENT_TTL_MS;
    for (const [channel, list] of pending_events) {
      if (list.every((e) => e.at < limit)) pending_events.delete(channel);
    }
  }, 60000);
  pending_sweep.unref();

  io.on('connection', (socket) => {
    note(`socket connected: ${socket.id} (${socket.conn.transport.name}) from ${socket.handshake.address}`);
    socket.conn.once('upgrade', (transport) => note(`socket upgraded: ${socket.id} (${transport.name})`));
    socket.on('disconnect', (reason) => note(`socket disconnected: ${socket.id} (${reason})`));
    socket.on('subscribe', (arg) => {
      if (!is_plain_object(arg)) return;
      const channel = arg.channel;
      if (typeof channel !== 'string' || channel === '' || channel.length > MAX_CHANNEL_LENGTH) return;
      socket.join(channel);
      const waiting = pending_events.get(channel);
      if (waiting) {
        pending_events.delete(channel);
        for (const e of waiting) socket.emit(e.event, channel, e.payload);
      }
    });
  });

  function signature_valid(raw, header) {
    if (typeof header !== 'string' || !/^[0-9a-f]{64}$/.test(header)) return false;
    const expected = crypto.createHmac('sha256', secret).update(raw).digest();
    return crypto.timingSafeEqual(expected, Buffer.from(header, 'hex'));
  }

  async function route(req, res) {
    const path = req.url.split('?')[0];
    try {
      if (path === CONTROL_PREFIX || path.startsWith(CONTROL_PREFIX + '/')) {
        await handle_control(req, res, path);
      } else {
        await handle_api(req, res, path);
      }
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) process.stderr.write(`${timestamp()} internal error: ${err.stack}\n`);
      send_json(res, status, { status: 'ERROR', message: err.message });
    }
  }

  async function handle_api(req, res, path) {
    const raw = await read_body(req);
    const raw_text = raw.toString('utf8');
    let body = null;
    try {
      body = raw.length > 0 ? JSON.parse(raw_text) : null;
    } catch {
      body = null;
    }
    const valid = signature_valid(raw, req.headers['x-korvel-signature']);
    const entry = {
      time: timestamp(),
      method: req.method,
      path,
      url: req.url,
      remoteAddress: req.socket.remoteAddress,
      remotePort: req.socket.remotePort,
      connection: connection_of(req),
      headers: req.headers,
      rawBody: raw_text,
      body,
      signatureValid: valid,
    };
    // Bytes that are not valid UTF-8 do not survive the text form.
    if (!Buffer.from(raw_text, 'utf8').equals(raw)) entry.rawBodyBase64 = raw.toString('base64');
    request_log.add(entry);

    const answered = (status) => {
      if (verbose) note(`${req.method} ${path} -> ${status}`);
    };
    if (!service.is_known_path(path)) {
      send_json(res, 404, { status: 'ERROR', message: `Not found: ${path}` });
      return answered(404);
    }
    if (req.method !== 'POST') {
      send_json(res, 405, { status: 'ERROR', message: 'Only POST is allowed.' }, { Allow: 'POST' });
      return answered(405);
    }

    const override = behaviours.path_override(service.user_of(path, body), path);
    if (override.dropConnection) {
      req.socket.destroy();
      return answered('connection dropped');
    }
    if (override.noAnswer) {
      held.add(res);
      res.once('close', () => held.delete(res));
      return answered('no answer');
    }
    if (override.delayMs) await sleep(override.delayMs);

    if (override.redirect !== undefined) {
      const status = override.status ?? 302;
      send_override(res, status, override, { message: 'Found', location: override.redirect }, { Location: override.redirect });
      return answered(status);
    }
    if (override.status !== undefined || override.body !== undefined || override.bodyText !== undefined) {
      const status = override.status ?? 200;
      send_override(res, status, override, { message: http.STATUS_CODES[status] || 'Unknown' });
      return answered(status);
    }

    const answer = service.handle(path, body, valid);
    if (answer.after) res.once('close', answer.after);
    send_json(res, answer.status, answer.body);
    return answered(answer.status);
  }

  function send_override(res, status, override, default_body, headers = {}) {
    if (override.bodyText !== undefined) {
      send_text(res, status, override.bodyText, override.contentType || 'text/html; charset=utf-8', headers);
    } else {
      const text = JSON.stringify(override.body !== undefined ? override.body : default_body);
      send_text(res, status, text, override.contentType || 'application/json', headers);
    }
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

  function decode_segment(segment) {
    try {
      return decodeURIComponent(segment);
    } catch {
      throw new HttpError(400, 'Malformed path.');
    }
  }

  function reset() {
    behaviours.reset();
    service.reset();
    request_log.clear();
    pending_events.clear();
    refuse_sockets = false;
    for (const res of held) res.destroy();
    held.clear();
  }

  function socket_list() {
    return [...io.sockets.sockets.values()].map((s) => ({
      id: s.id,
      transport: s.conn.transport.name,
      address: s.handshake.address,
      channels: s.rooms.size - 1, // every socket is also in a room of its own
    }));
  }

  function drop_sockets(mode) {
    const sockets = [...io.sockets.sockets.values()];
    if (mode === 'kick') {
      // Socket.IO disconnect packet, then the connection is closed.
      io.disconnectSockets(true);
    } else {
      // The connection closes under the socket, as when the network drops.
      for (const s of sockets) s.conn.close();
    }
    return sockets.length;
  }

  async function handle_control(req, res, path) {
    if (control_token !== null && !same_text(req.headers['x-control-token'] ?? '', control_token)) {
      // Read nothing more from an unauthorised caller.
      send_json(res, 401, { status: 'ERROR', message: 'Missing or wrong X-Control-Token.' });
      req.resume();
      return;
    }
    const parts = path.slice(CONTROL_PREFIX.length).split('/').filter((p) => p !== '');
    const method = req.method;
    const key = `${method} ${parts[0] ?? ''}`;

    switch (key) {
      case 'GET status':
      case 'GET ':
        return send_json(res, 200, {
          status: 'OK',
          sockets: io.sockets.sockets.size,
          transactions: service.transactions.size,
          requests: request_log.entries.length,
          heldRequests: held.size,
        });
      case 'POST reset':
        reset();
        return send_json(res, 200, { status: 'OK' });
      case 'GET defaults':
        return send_json(res, 200, behaviours.defaults);
      case 'POST defaults':
        behaviours.patch_defaults(check_behaviour(await read_json(req)));
        return send_json(res, 200, behaviours.defaults);
      case 'GET users':
        if (parts.length === 1) return send_json(res, 200, behaviours.snapshot());
        return send_json(res, 200, behaviours.effective(decode_segment(parts[1])));
      case 'POST users':
      case 'DELETE users': {
        if (parts.length !== 2) throw new HttpError(404, 'Use /_control/users/<username>.');
        const username = decode_segment(parts[1]);
        if (method === 'DELETE') {
          behaviours.remove_user(username);
        } else {
          behaviours.patch_user(username, check_behaviour(await read_json(req)));
        }
        return send_json(res, 200, behaviours.effective(username));
      }
      case 'GET requests': {
        const query = new URL(req.url, 'http://emulator').searchParams;
        const since = Number.parseInt(query.get('since') ?? '0', 10);
        return send_json(res, 200, request_log.list({ path: query.get('path'), since: Number.isNaN(since) ? 0 : since }));
      }
      case 'DELETE requests':
        request_log.clear();
        return send_json(res, 200, { status: 'OK' });
      case 'GET transactions': {
        const query = new URL(req.url, 'http://emulator').searchParams;
        return send_json(res, 200, service.list_transactions(query.get('username')));
      }
      case 'POST outcome': {
        const body = await read_json(req);
        if (!is_plain_object(body) || !OUTCOMES.includes(body.outcome) || body.outcome === 'none') {
          throw new HttpError(400, 'outcome must be approve, deny or expire');
        }
        if (typeof body.tid !== 'string' && typeof body.username !== 'string') {
          throw new HttpError(400, 'give "tid" or "username"');
        }
        const tx = service.end_by_hand(body);
        if (!tx) throw new HttpError(404, 'No open transaction found.');
        return send_json(res, 200, service.describe(tx));
      }
      case 'POST connections': {
        if (parts[1] !== 'close-idle') throw new HttpError(404, 'Use /_control/connections/close-idle.');
        // Closes every HTTP connection that waits for its next request; this
        // call's own connection is busy and stays.
        http_server.closeIdleConnections();
        if (https_server) https_server.closeIdleConnections();
        return send_json(res, 200, { status: 'OK' });
      }
      case 'GET syncs':
        return send_json(res, 200, service.list_syncs());
      case 'GET sockets':
        return send_json(res, 200, { refuse: refuse_sockets, sockets: socket_list() });
      case 'POST sockets': {
        const body = await read_json(req);
        if (parts[1] === 'disconnect') {
          const mode = body.mode ?? 'close';
          if (mode !== 'close' && mode !== 'kick') throw new HttpError(400, 'mode must be "close" or "kick"');
          const dropped = drop_sockets(mode);
          note(`dropped ${dropped} socket(s) on request (${mode})`);
          return send_json(res, 200, { status: 'OK', dropped });
        }
        if (parts.length !== 1 || !is_plain_object(body) || typeof body.refuse !== 'boolean') {
          throw new HttpError(400, 'expected {"refuse": true|false}');
        }
        refuse_sockets = body.refuse;
        return send_json(res, 200, { refuse: refuse_sockets });
      }
      default:
        throw new HttpError(404, `Unknown control call: ${method} ${path}`);
    }
  }

  function check_behaviour(patch) {
    try {
      // Checked here so that a bad patch answers 400 and changes nothing.
      new BehaviourStore().patch_defaults(patch);
    } catch (err) {
      if (err instanceof BehaviourError) throw new HttpError(400, err.message);
      throw err;
    }
    return patch;
  }

  // HTTPS, when asked for, feeds the same handlers (REST, control, Socket.IO).
  let https_server = null;
  if (tls_cert || tls_key) {
    if (!tls_cert || !tls_key) throw new Error('--tls-cert and --tls-key go together');
    https_server = https.createServer({ cert: fs.readFileSync(tls_cert), key: fs.readFileSync(tls_key) });
    https_server.keepAliveTimeout = keep_alive_ms;
    // TLS connections are numbered when the handshake is done: the request's
    // socket is the TLS socket, not the TCP one under it.
    https_server.on('secureConnection', number_connection);
    https_server.on('request', (req, res) => http_server.emit('request', req, res));
    https_server.on('upgrade', (req, socket, head) => http_server.emit('upgrade', req, socket, head));
  }

  const listen = (server, listen_port) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      // A deep backlog: a benchmark opens thousands of connections at once.
      server.listen({ host, port: listen_port, backlog: 4096 }, () => {
        server.off('error', reject);
        resolve(server.address().port);
      });
    });

  const https_port = https_server ? await listen(https_server, tls_port) : null;
  const http_port = await listen(http_server, port);

  async function close() {
    clearInterval(pending_sweep);
    service.close();
    for (const res of held) res.destroy();
    held.clear();
    // io.close() also closes the HTTP server, which waits for open connections.
    const io_closed = new Promise((resolve) => io.close(() => resolve()));
    http_server.closeAllConnections();
    const https_closed = https_server ? new Promise((resolve) => https_server.close(() => resolve())) : null;
    if (https_server) https_server.closeAllConnections();
    await Promise.all([io_closed, https_closed, request_log.close()]);
  }

  return {
    http_port,
    https_port,
    http_url: `http://${url_host(host)}:${http_port}`,
    https_url: https_port === null ? null : `https://${url_host(host)}:${https_port}`,
    close,
  };
}

module.exports = { start_emulator, SOCKET_PATH };
