'use strict';

// Self-test of the emulator: starts the real program on a free port and
// talks to it as the proxy does (signed REST calls, Socket.IO channel).

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');
const { io: connect_socket } = require('socket.io-client');

const SECRET = 'emulator-secret';
const TOKEN = 'emulator-token';
const CONTROL_TOKEN = 'control-secret';

let child;
let base_url;

function sign(text, secret = SECRET) {
  return crypto.createHmac('sha256', secret).update(text).digest('hex');
}

async function api(api_path, fields, { signature } = {}) {
  const text = JSON.stringify({ systemToken: TOKEN, ...fields });
  const res = await fetch(base_url + api_path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Korvel-Signature': signature ?? sign(text) },
    body: text,
  });
  return { status: res.status, body: await res.json() };
}

async function control(method, control_path, body, token = CONTROL_TOKEN) {
  const res = await fetch(base_url + '/_control' + control_path, {
    method,
    headers: { 'X-Control-Token': token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

/** A socket subscribed to a transaction's channel that records the events it gets. */
async function subscribed_socket(tid) {
  const socket = connect_socket(base_url, { path: '/ws/socket.io', transports: ['polling', 'websocket'], reconnection: false });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  const events = [];
  for (const name of ['transactionConfirmed', 'transactionDenied', 'transactionExpired']) {
    socket.on(name, (...args) => events.push({ name, args }));
  }
  socket.emit('subscribe', { channel: `transactionConfirmation.${tid}` });
  return { socket, events };
}

async function wait_for(predicate, limit_ms = 5000) {
  const deadline = Date.now() + limit_ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function wait_for_state(tid, state) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const [tx] = (await control('GET', '/transactions')).body.filter((t) => t.tid === tid);
    if (tx && tx.state === state) return;
    if (Date.now() > deadline) throw new Error(`transaction never reached ${state}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

before(async () => {
  child = spawn(process.execPath, [path.join(__dirname, '..', 'emulator.js'), '--port', '0', '--control-token', CONTROL_TOKEN], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  base_url = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /^listening on (http:\/\/\S+)$/m.exec(seen);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)));
  });
});

after(() => child.kill('SIGTERM'));

beforeEach(async () => {
  assert.equal((await control('POST', '/reset')).status, 200);
});

test('signature and system token checks', async (t) => {
  const rows = [
    { name: 'signed init', fields: {} },
    { name: 'bad signature', fields: {}, signature: '0'.repeat(64), exception: 'InvalidSignatureException' },
    { name: 'upper-case hex', fields: {}, upper: true, exception: 'InvalidSignatureException' },
    { name: 'wrong token', fields: { systemToken: 'other' }, exception: 'ApplicationNotFoundException' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const fields = { username: 'alice', userEmail: 'alice@example.com', params: { userIP: '10.0.0.1' }, ...row.fields };
      let signature = row.signature;
      if (row.upper) signature = sign(JSON.stringify({ systemToken: TOKEN, ...fields })).toUpperCase();
      const { status, body } = await api('/api/transaction/init', fields, { signature });
      assert.equal(status, 200);
      if (row.exception) assert.deepEqual(body, { status: 'ERROR', result: { exception: row.exception } });
      else assert.deepEqual(body.result.methods, ['push', 'email', 'smsLink', 'phoneCall', 'totp', 'yotp']);

      // The log keeps the bytes as received, so the signature can be recomputed from them.
      const log = (await control('GET', '/requests?path=/api/transaction/init')).body;
      assert.equal(log.length, 1);
      assert.equal(log[0].signatureValid, !row.signature && !row.upper);
      assert.equal(sign(log[0].rawBody) === log[0].headers['x-korvel-signature'], !row.signature && !row.upper);
    });
  }
});

test('push approved: transactionConfirmed with channel name and token, then credentials once', async () => {
  await control('POST', '/users/alice', { outcomeDelayMs: 50 });
  const tid = (await api('/api/transaction/init', { username: 'alice', userEmail: null, params: {} })).body.result.tid;
  const { socket, events } = await subscribed_socket(tid);
  try {
    const started = await api('/api/transaction/methodSSH', { tid, method: 'push' });
    assert.equal(started.body.status, 'OK');
    await wait_for(() => events.length > 0);
    const [{ name, args }] = events;
    assert.equal(name, 'transactionConfirmed');
    assert.equal(args.length, 2);
    assert.equal(args[0], `transactionConfirmation.${tid}`);
    const { token } = JSON.parse(args[1].data);
    assert.ok(token);

    const first = await api('/api/transaction/credentials', { accessToken: token });
    assert.deepEqual([first.body.status, first.body.result.status], ['OK', 'OK']);
    const again = await api('/api/transaction/credentials', { accessToken: token });
    assert.equal(again.body.status, 'ERROR');
  } finally {
    socket.close();
  }
});

test('outcomes and codes', async (t) => {
  const rows = [
    { name: 'deny', behaviour: { outcome: 'deny' }, method: 'push', event: 'transactionDenied' },
    { name: 'expire', behaviour: { outcome: 'expire' }, method: 'email', event: 'transactionExpired' },
    { name: 'right code', method: 'totp', code: '123456', event: 'transactionConfirmed' },
    { name: 'wrong code', method: 'totp', code: '654321', exception: 'PasscodeException' },
    { name: 'push failure', behaviour: { pushFails: true }, method: 'push', exception: 'SendPushException' },
    { name: 'method not offered', behaviour: { methods: ['email'] }, method: 'push', exception: 'APIException' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      await control('POST', '/users/bob', { outcomeDelayMs: 0, ...row.behaviour });
      const tid = (await api('/api/transaction/init', { username: 'bob', userEmail: null, params: {} })).body.result.tid;
      const { socket, events } = await subscribed_socket(tid);
      try {
        let answer = await api('/api/transaction/methodSSH', { tid, method: row.method });
        if (row.code && answer.body.status === 'OK') {
          answer = await api('/api/transaction/confirmCode', { tid, vericode: row.code });
        }
        if (row.exception) {
          assert.equal(answer.body.result.exception, row.exception);
          // A refused step emits nothing.
          await new Promise((r) => setTimeout(r, 100));
          assert.equal(events.length, 0);
        } else {
          await wait_for(() => events.length > 0);
          assert.equal(events[0].name, row.event);
          assert.equal(events[0].args[0], `transactionConfirmation.${tid}`);
        }
      } finally {
        socket.close();
      }
    });
  }
});

test('event before subscribe is kept for the first subscriber', async () => {
  await control('POST', '/users/carol', { outcomeDelayMs: 0 });
  const tid = (await api('/api/transaction/init', { username: 'carol', userEmail: null, params: {} })).body.result.tid;
  await api('/api/transaction/methodSSH', { tid, method: 'push' });
  await wait_for_state(tid, 'confirmed');
  const { socket, events } = await subscribed_socket(tid);
  try {
    await wait_for(() => events.length > 0);
    assert.equal(events[0].name, 'transactionConfirmed');
  } finally {
    socket.close();
  }
});

test('control API needs its token and rejects bad behaviour', async () => {
  assert.equal((await control('POST', '/reset', undefined, 'wrong')).status, 401);
  assert.equal((await control('POST', '/users/dave', { outcome: 'sometimes' })).status, 400);
  assert.equal((await control('POST', '/users/dave', { paths: { '/api/app/init': { status: 'x' } } })).status, 400);
});

test('answer overrides: HTML 503 and no answer', async () => {
  await control('POST', '/defaults', {
    paths: {
      '/api/app/init': { status: 503, bodyText: '<html>down</html>' },
      '/api/sync/init': { noAnswer: true },
    },
  });
  const res = await fetch(base_url + '/api/app/init', { method: 'POST', body: '{}' });
  assert.equal(res.status, 503);
  assert.equal(await res.text(), '<html>down</html>');

  const held = fetch(base_url + '/api/sync/init', { method: 'POST', body: '{}', signal: AbortSignal.timeout(300) });
  await assert.rejects(held, { name: 'TimeoutError' });
});

test('dropping the sockets disconnects subscribed clients', async () => {
  const { socket } = await subscribed_socket('x');
  const gone = new Promise((resolve) => socket.once('disconnect', resolve));
  const { body } = await control('POST', '/sockets/disconnect', {});
  assert.equal(body.dropped, 1);
  assert.equal(await gone, 'transport close');
});

test('request log numbers client connections; idle connections can be closed; an override drops the connection', async () => {
  const http = require('node:http');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const post = (api_path, fields) =>
    new Promise((resolve, reject) => {
      const text = JSON.stringify({ systemToken: TOKEN, ...fields });
      const req = http.request(base_url + api_path, {
        method: 'POST',
        agent,
        headers: { 'Content-Type': 'application/json', 'X-Korvel-Signature': sign(text) },
      });
      req.on('response', (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.end(text);
    });
  try {
    await post('/api/app/init', {});
    await post('/api/app/init', {});
    await control('POST', '/connections/close-idle');
    await wait_for(() => agent.freeSockets[Object.keys(agent.freeSockets)[0]] === undefined);
    await post('/api/app/init', {});
    const log = (await control('GET', '/requests?path=/api/app/init')).body;
    assert.equal(log.length, 3);
    assert.equal(log[0].connection, log[1].connection);
    assert.equal(log[0].remotePort, log[1].remotePort);
    assert.notEqual(log[2].connection, log[1].connection);

    await control('POST', '/defaults', { paths: { '/api/sync/init': { dropConnection: true } } });
    await assert.rejects(post('/api/sync/init', {}), { code: 'ECONNRESET' });
    assert.equal((await control('GET', '/requests?path=/api/sync/init')).body.length, 1);
  } finally {
    agent.destroy();
  }
});

test('directory sync: init, uploads with scripted errors and warnings, finalisation counts', async () => {
  await control('POST', '/users/bad', { syncErrors: { email: 'Scripted error.', phone: 'Second.' } });
  await control('POST', '/users/meh', { syncWarnings: { name: 'Scripted warning.' } });
  const user = (username, fields = {}) => ({
    username, name: username, email: `${username}@example.com`, phone: null, groups: ['Staff'],
    notes: null, status: 'active', aliases: [], ...fields,
  });
  const init = await api('/api/sync/init', { sourceName: 'corp', sourceType: 'activeDirectory' });
  const { scid } = init.body.result;
  assert.ok(scid);

  const upload = await api('/api/sync/users', {
    scid,
    sourceName: 'corp',
    users: [user('ok'), user('bad'), user('meh'), user('nomail', { email: null }), user('x', { status: 'gone' })],
  });
  assert.deepEqual(upload.body, {
    status: 'OK',
    result: {
      failedUsersCount: 2,
      errors: [
        { key: 1, messages: { email: 'Scripted error.', phone: 'Second.' } },
        { key: 4, messages: { status: 'This value should be active or denied.' } },
      ],
      warnings: [
        { key: 2, messages: { name: 'Scripted warning.' } },
        { key: 3, messages: { email: 'The user has no email address.' } },
      ],
    },
  });
  // A wrong source name or an unknown sync id is refused.
  const wrong_source = await api('/api/sync/users', { scid, sourceName: 'other', users: [] });
  assert.equal(wrong_source.body.result.exception, 'APIException');
  const no_source = await api('/api/sync/users', { scid, users: [] });
  assert.equal(no_source.body.result.exception, 'MissingFieldException');

  const open = (await control('GET', '/syncs')).body.open;
  assert.deepEqual(open.map((s) => [s.sourceName, s.uploads, s.uploadedUsers, s.failedUsers]), [['corp', 1, 5, 2]]);

  const done = await api('/api/sync/finalize', { scid });
  assert.deepEqual(done.body.result, {
    createdUsersCount: 3, updatedUsersCount: 0, failedUsersCount: 2, removedUsersCount: 0,
    createdGroupsCount: 1, updatedGroupsCount: 0, removedGroupsCount: 0,
  });
  const syncs = (await control('GET', '/syncs')).body;
  assert.deepEqual(syncs.open, []);
  assert.equal(syncs.finished[0].finalized, true);
  assert.deepEqual(syncs.directory.corp, { users: ['meh', 'nomail', 'ok'], groups: ['Staff'] });

  // A second sync without "ok" removes it.
  const again = (await api('/api/sync/init', { sourceName: 'corp', sourceType: 'activeDirectory' })).body.result.scid;
  await api('/api/sync/users', { scid: again, sourceName: 'corp', users: [user('meh'), user('nomail')] });
  const second = await api('/api/sync/finalize', { scid: again });
  assert.equal(second.body.result.removedUsersCount, 1);
  assert.equal(second.body.result.updatedUsersCount, 2);
  // A finalised sync is closed.
  assert.equal((await api('/api/sync/finalize', { scid: again })).body.result.exception, 'APIException');
});

test('directory sync: answers with malformed counts, and the signature check', async () => {
  await control('POST', '/defaults', {
    syncUsersResult: { failedUsersCount: 'two', errors: null },
    syncFinalizeResult: { createdUsersCount: -1 },
  });
  const scid = (await api('/api/sync/init', { sourceName: 'ldap', sourceType: 'openLdap' })).body.result.scid;
  const upload = await api('/api/sync/users', { scid, sourceName: 'ldap', users: [] });
  assert.deepEqual(upload.body.result, { failedUsersCount: 'two', errors: null, warnings: [] });
  const done = await api('/api/sync/finalize', { scid });
  assert.equal(done.body.result.createdUsersCount, -1);

  const unsigned = await api('/api/sync/init', { sourceName: 'ldap', sourceType: 'openLdap' }, { signature: 'f'.repeat(64) });
  assert.equal(unsigned.body.result.exception, 'InvalidSignatureException');
  const bad_type = await api('/api/sync/init', { sourceName: 'ldap', sourceType: 'ad' });
  assert.equal(bad_type.body.result.exception, 'APIException');
  assert.equal((await control('POST', '/users/x', { syncErrors: {} })).status, 400);
  assert.equal((await control('POST', '/users/x', { syncWarnings: { email: 5 } })).status, 400);
});
