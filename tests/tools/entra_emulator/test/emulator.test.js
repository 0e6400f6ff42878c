'use strict';

// Self-test of the emulator: starts the real program on free ports and talks
// to it over HTTP(S) as the proxy's token and Graph clients do.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { Tenant, generate_tenant } = require('../lib/tenant');

const EMULATOR = path.join(__dirname, '..', 'emulator.js');
const FIXTURE_FILE = path.join(__dirname, '..', '..', '..', 'data', 'entra', 'tenant_small.json');
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_FILE, 'utf8'));
const CONTROL_TOKEN = 'control-secret';
const TENANT = FIXTURE.tenantId;
const CLIENT = FIXTURE.clientId;
const SECRET = FIXTURE.clientSecret;
const SCOPE = 'https://graph.microsoft.com/.default';
const USERS_SELECT = 'id,displayName,givenName,surname,mail,userPrincipalName,accountEnabled';
const [SALES, ENGINEERING, EMPTY] = FIXTURE.groups.map((g) => g.id);

let child;
let base;

/** Starts the emulator with `args`; resolves to its process and its listening URLs. */
function start(args) {
  const proc = spawn(process.execPath, [EMULATOR, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let seen = '';
    let err = '';
    proc.stderr.on('data', (chunk) => { err += chunk; });
    proc.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /^listening on (http:\/\/\S+)$/m.exec(seen);
      if (m) resolve({ proc, http: m[1], https: (/^listening on (https:\/\/\S+)$/m.exec(seen) || [])[1] });
    });
    proc.once('exit', (code) => reject(new Error(`emulator exited with ${code}: ${err}`)));
  });
}

/** One HTTP(S) call on its own connection: { status, headers, text, json }. */
function call(url, { method = 'GET', headers = {}, body, ca } = {}) {
  const target = new URL(url);
  const lib = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(target, { method, headers, agent: false, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function control(method, control_path, body) {
  const answer = await call(`${base}/_control${control_path}`, {
    method,
    headers: { 'X-Control-Token': CONTROL_TOKEN },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: answer.status, body: answer.json };
}

function form(fields) {
  return Object.entries(fields).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
}

function token_call(fields, { tenant = TENANT, headers = {}, raw, url = base } = {}) {
  return call(`${url}/${tenant}/oauth2/v2.0/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
    body: raw ?? form(fields),
  });
}

async function app_token(url = base, { tenant = TENANT, client_id = CLIENT, client_secret = SECRET } = {}) {
  const answer = await token_call({ grant_type: 'client_credentials', client_id, client_secret, scope: SCOPE }, { url, tenant });
  assert.equal(answer.status, 200, answer.text);
  return answer.json.access_token;
}

async function graph_get(url, token) {
  return call(url, { headers: token === null ? {} : { Authorization: `Bearer ${token}` } });
}

async function batch(token, requests) {
  const answer = await call(`${base}/v1.0/$batch`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: typeof requests === 'string' ? requests : JSON.stringify({ requests }),
  });
  return answer;
}

function members_url(group_id) {
  return `/groups/${group_id}/members?$select=id`;
}

/** Every page of a collection from `url`, following next links verbatim. */
async function all_pages(url, token) {
  const pages = [];
  for (let next = url; next; ) {
    const page = await graph_get(next, token);
    assert.equal(page.status, 200, page.text);
    pages.push(page.json);
    next = page.json['@odata.nextLink'];
  }
  return pages;
}

before(async () => {
  ({ proc: child, http: base } = await start(['--fixture', FIXTURE_FILE, '--control-token', CONTROL_TOKEN]));
});

after(() => child.kill('SIGTERM'));

beforeEach(async () => {
  assert.equal((await control('POST', '/reset')).status, 200);
});

const ALICE = { username: 'alice@corp.example', password: 'P@ss w0rd&=+%!' };
const password_grant = (fields = {}) => ({
  grant_type: 'password', client_id: CLIENT, client_secret: SECRET, scope: SCOPE, ...ALICE, ...fields,
});

test('password grant: answers and error bodies', async (t) => {
  const basic = (id, secret) => ({ Authorization: `Basic ${Buffer.from(`${encodeURIComponent(id)}:${encodeURIComponent(secret)}`).toString('base64')}` });
  const { client_secret: _unused, ...without_secret } = password_grant();
  const rows = [
    { name: 'right password with & = + % and a space', fields: password_grant() },
    { name: 'principal name in other case', fields: password_grant({ username: 'ALICE@Corp.Example' }) },
    { name: 'space sent as +', raw: form(password_grant()).replace('P%40ss%20w0rd', 'P%40ss+w0rd') },
    { name: 'tenant named by its domain', fields: password_grant(), tenant: 'corp.example' },
    { name: 'secret as HTTP Basic', fields: without_secret, headers: basic(CLIENT, SECRET) },
    { name: 'refresh and id token on request', fields: password_grant({ scope: `${SCOPE} openid offline_access` }), extra: ['refresh_token', 'id_token'] },
    { name: 'wrong password', fields: password_grant({ password: 'P@ss w0rd' }), status: 400, error: 'invalid_grant', code: 50126 },
    { name: 'password not percent-encoded', raw: form(password_grant()).replace('P%40ss%20w0rd%26%3D%2B%25!', 'P@ss w0rd&=+%!'), status: 400, error: 'invalid_request', code: 9002313 },
    { name: 'unknown user', fields: password_grant({ username: 'nobody@corp.example' }), status: 400, error: 'invalid_grant', code: 50126 },
    { name: 'empty password', fields: password_grant({ username: 'bob@corp.example', password: '' }), status: 400, error: 'invalid_grant', code: 50126 },
    { name: 'needs MFA', fields: password_grant({ username: 'carol@corp.example', password: 'carol-password' }), status: 400, error: 'invalid_grant', code: 50076 },
    { name: 'needs interaction', fields: password_grant({ username: 'dave@corp.example', password: 'dave-password' }), status: 400, error: 'interaction_required', code: 50158 },
    { name: 'disabled account', fields: password_grant({ username: 'erin@corp.example', password: 'erin-password' }), status: 400, error: 'invalid_grant', code: 50057 },
    { name: 'disabled account, wrong password', fields: password_grant({ username: 'erin@corp.example', password: 'x' }), status: 400, error: 'invalid_grant', code: 50126 },
    { name: 'wrong client secret', fields: password_grant({ client_secret: 'secret-id-not-value' }), status: 401, error: 'invalid_client', code: 7000215 },
    { name: 'no client secret', fields: without_secret, status: 401, error: 'invalid_client', code: 7000218 },
    { name: 'secret in body and Basic', fields: password_grant(), headers: basic(CLIENT, SECRET), status: 400, error: 'invalid_request', code: 9002313 },
    { name: 'unknown client', fields: password_grant({ client_id: '00000000-0000-0000-0000-000000000000' }), status: 400, error: 'unauthorized_client', code: 700016 },
    { name: 'unknown tenant', fields: password_grant(), tenant: 'other.example', status: 400, error: 'invalid_request', code: 90002 },
    { name: 'JSON instead of a form', raw: JSON.stringify(password_grant()), headers: { 'Content-Type': 'application/json' }, status: 400, error: 'invalid_request', code: 900144 },
    { name: 'field given twice', raw: `${form(password_grant())}&scope=x`, status: 400, error: 'invalid_request', code: 9002313 },
    { name: 'no scope', fields: password_grant({ scope: '' }), status: 400, error: 'invalid_request', code: 900144 },
    { name: 'unsupported grant', fields: password_grant({ grant_type: 'authorization_code' }), status: 400, error: 'unsupported_grant_type', code: 70003 },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const answer = await token_call(row.fields, { tenant: row.tenant, headers: row.headers, raw: row.raw });
      assert.equal(answer.status, row.status ?? 200, answer.text);
      const body = answer.json;
      if (!row.status) {
        assert.equal(body.token_type, 'Bearer');
        assert.equal(body.expires_in, 3599);
        assert.ok(body.access_token.length > 20);
        for (const key of ['refresh_token', 'id_token']) assert.equal(key in body, (row.extra ?? []).includes(key), key);
        return;
      }
      assert.equal(body.error, row.error);
      assert.deepEqual(body.error_codes, [row.code]);
      assert.match(body.timestamp, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/);
      assert.match(body.trace_id, /^[0-9a-f-]{36}$/);
      assert.equal(body.error_description.split('\r\n')[0].startsWith(`AADSTS${row.code}: `), true, body.error_description);
      assert.equal(body.error_description.split('\r\n').slice(1).join('|'),
        `Trace ID: ${body.trace_id}|Correlation ID: ${body.correlation_id}|Timestamp: ${body.timestamp}`);
      assert.equal('access_token' in body, false);
    });
  }
});

test('client credentials: Graph takes only a valid application token', async (t) => {
  const user_token = (await token_call(password_grant())).json.access_token;
  const rows = [
    { name: 'application token', token: async () => app_token(), status: 200 },
    { name: 'no token', token: async () => null, status: 401, message: 'Access token is empty.' },
    { name: 'made-up token', token: async () => 'abc.def.ghi', status: 401 },
    { name: 'user token from the password grant', token: async () => user_token, status: 401 },
    { name: 'expired application token', token: async () => { const tk = await app_token(); await control('POST', '/tokens/expire'); return tk; }, status: 401, message: 'Lifetime validation failed, the token is expired.' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const answer = await graph_get(`${base}/v1.0/users`, await row.token());
      assert.equal(answer.status, row.status, answer.text);
      if (row.status === 401) {
        assert.equal(answer.json.error.code, 'InvalidAuthenticationToken');
        assert.match(answer.json.error.innerError['request-id'], /^[0-9a-f-]{36}$/);
        if (row.message) assert.equal(answer.json.error.message, row.message);
      }
    });
  }
  await t.test('wrong secret or a scope without /.default', async () => {
    for (const [fields, status, code] of [[{ client_secret: 'nope' }, 401, 7000215], [{ scope: 'https://graph.microsoft.com/User.Read' }, 400, 1002012]]) {
      const answer = await token_call({ grant_type: 'client_credentials', client_id: CLIENT, client_secret: SECRET, scope: SCOPE, ...fields });
      assert.equal(answer.status, status);
      assert.deepEqual(answer.json.error_codes, [code]);
    }
  });
});

test('paging: every page, properties as null, next links verbatim', async (t) => {
  await t.test('users with $select', async () => {
    const token = await app_token();
    const pages = await all_pages(`${base}/v1.0/users?$select=${USERS_SELECT}`, token);
    assert.equal(pages.length, 4); // seven users, two per page
    for (const page of pages.slice(0, -1)) {
      assert.ok(page['@odata.nextLink'].startsWith(`${base}/v1.0/users?$select=${USERS_SELECT}&$skiptoken=`));
    }
    const users = pages.flatMap((p) => p.value);
    assert.deepEqual(users.map((u) => u.id), FIXTURE.users.map((u) => u.id));
    for (const user of users) assert.deepEqual(Object.keys(user), USERS_SELECT.split(','));
    assert.equal(users[1].givenName, null); // not set in the fixture
    assert.equal(users[1].mail, null);
    assert.equal(users[3].userPrincipalName, null);
    assert.equal(users[2].displayName, 'Doe, Jane');
  });
  await t.test('members carry their type; an empty group has one empty page', async () => {
    const token = await app_token();
    const members = (await all_pages(`${base}/v1.0${members_url(SALES)}`, token)).flatMap((p) => p.value);
    assert.deepEqual(members.map((m) => m['@odata.type']), [
      '#microsoft.graph.user', '#microsoft.graph.user', '#microsoft.graph.group', '#microsoft.graph.device',
      '#microsoft.graph.servicePrincipal']);
    assert.deepEqual(members.map((m) => m.id), FIXTURE.groups[0].members);
    const empty = await all_pages(`${base}/v1.0${members_url(EMPTY)}`, token);
    assert.deepEqual(empty.map((p) => p.value), [[]]);
  });
  await t.test('page size, $top, next link base and a leading empty page', async () => {
    const token = await app_token();
    await control('POST', '/settings', { pageSize: 3, nextLinkBase: 'http://127.0.0.2:9', leadingEmptyPage: true });
    const first = await graph_get(`${base}/v1.0/groups?$select=id,displayName`, token);
    assert.deepEqual(first.json.value, []);
    const link = first.json['@odata.nextLink'];
    assert.ok(link.startsWith('http://127.0.0.2:9/v1.0/groups?$select=id,displayName&$skiptoken='), link);
    const second = await graph_get(link.replace('http://127.0.0.2:9', base), token);
    assert.equal(second.json.value.length, 3);
    assert.equal(second.json['@odata.nextLink'], undefined);
    await control('POST', '/settings', { leadingEmptyPage: false });
    const top = await graph_get(`${base}/v1.0/users?$top=5`, token);
    assert.equal(top.json.value.length, 5);
    assert.ok(top.json['@odata.nextLink'].includes('$top=5&$skiptoken='));
  });
  await t.test('bad requests', async () => {
    const token = await app_token();
    const rows = [
      [`/v1.0/users?$select=id,nickname`, 400, "Could not find a property named 'nickname' on type 'microsoft.graph.user'."],
      [`/v1.0/users?$skiptoken=forged`, 400],
      [`/v1.0/users?$top=0`, 400],
      [`/v1.0/users?$filter=x`, 400],
      [`/v1.0/groups/unknown-group/members`, 404],
      [`/v1.0/devices`, 400, "Resource not found for the segment 'devices'."],
    ];
    for (const [url, status, message] of rows) {
      const answer = await graph_get(base + url, token);
      assert.equal(answer.status, status, url);
      if (message) assert.equal(answer.json.error.message, message);
    }
    // A skip token is bound to its collection.
    const link = (await graph_get(`${base}/v1.0/users`, token)).json['@odata.nextLink'];
    const token_text = new URL(link).searchParams.get('$skiptoken');
    assert.equal((await graph_get(`${base}/v1.0/groups?$skiptoken=${token_text}`, token)).status, 400);
  });
});

test('batch: order, next links, scripted statuses and limits', async (t) => {
  await t.test('answers come reversed and match by id', async () => {
    const token = await app_token();
    const answer = await batch(token, [
      { id: '0', method: 'GET', url: members_url(SALES) },
      { id: '1', method: 'GET', url: members_url(ENGINEERING) },
      { id: '2', method: 'GET', url: members_url('unknown-group') },
    ]);
    assert.equal(answer.status, 200);
    const items = answer.json.responses;
    assert.deepEqual(items.map((i) => i.id), ['2', '1', '0']);
    assert.deepEqual(items.map((i) => i.status), [404, 200, 200]);
    assert.deepEqual(items[1].body.value.map((m) => m.id), FIXTURE.groups[1].members);
    // The follow-up from a next link, made relative, continues the list.
    const link = items[2].body['@odata.nextLink'];
    assert.ok(link.startsWith(`${base}/v1.0/groups/${SALES}/members?$select=id&$skiptoken=`));
    const follow = await batch(token, [{ id: '0', method: 'GET', url: link.slice(`${base}/v1.0`.length) }]);
    assert.deepEqual(follow.json.responses[0].body.value.map((m) => m.id), FIXTURE.groups[0].members.slice(2, 4));
    await control('POST', '/settings', { batchOrder: 'request' });
    const in_order = await batch(token, [{ id: 'a', method: 'GET', url: '/users' }, { id: 'b', method: 'GET', url: 'groups' }]);
    assert.deepEqual(in_order.json.responses.map((i) => [i.id, i.status]), [['a', 200], ['b', 200]]);
  });
  await t.test('a script is used one step per attempt', async () => {
    const token = await app_token();
    await control('POST', '/batch-scripts', {
      [SALES]: [429, { status: 429, retryAfter: '2.5' }, 200],
      [ENGINEERING]: [503, 500, 404],
    });
    const attempt = async () => {
      const items = (await batch(token, [
        { id: '0', method: 'GET', url: members_url(SALES) },
        { id: '1', method: 'GET', url: members_url(ENGINEERING) },
      ])).json.responses;
      const by_id = Object.fromEntries(items.map((i) => [i.id, i]));
      return [by_id['0'], by_id['1']];
    };
    const rows = [
      [429, '1', 503], [429, '2.5', 500], [200, undefined, 404], [200, undefined, 200],
    ];
    for (const [sales_status, retry_after, engineering_status] of rows) {
      const [sales, engineering] = await attempt();
      assert.equal(sales.status, sales_status);
      assert.equal(sales.headers['Retry-After'], retry_after);
      assert.equal(engineering.status, engineering_status);
      if (sales_status === 429) assert.equal(sales.body.error.code, 'TooManyRequests');
    }
  });
  await t.test('malformed batches and items', async () => {
    const token = await app_token();
    const many = Array.from({ length: 21 }, (_, i) => ({ id: String(i), method: 'GET', url: '/users' }));
    const rows = [
      [many, 400],
      [[{ id: '0', method: 'GET', url: '/users' }, { id: '0', method: 'GET', url: '/groups' }], 400],
      [[{ method: 'GET', url: '/users' }], 400],
      [[], 400],
      ['not json', 400],
    ];
    for (const [requests, status] of rows) assert.equal((await batch(token, requests)).status, status);
    const items = (await batch(token, [
      { id: '0', method: 'GET', url: `${base}/v1.0/users` },
      { id: '1', method: 'GET', url: '/v1.0/users' },
      { id: '2', method: 'GET', url: '/users', dependsOn: ['0'] },
    ])).json.responses;
    assert.deepEqual(items.map((i) => [i.id, i.status]), [['2', 424], ['1', 400], ['0', 400]]);
    assert.equal((await call(`${base}/v1.0/$batch`, { method: 'POST', body: '{}' })).status, 401);
  });
});

test('faults: status, headers and raw bodies for a path or its Nth call', async (t) => {
  await t.test('the second call of a path gets the raw body', async () => {
    const token = await app_token();
    await control('POST', '/faults', { path: '/v1.0/users', call: 2, status: 200, body: '<html>not json</html>', contentType: 'text/html' });
    const answers = [];
    for (let i = 0; i < 3; i++) answers.push(await graph_get(`${base}/v1.0/users?$select=id`, token));
    assert.deepEqual(answers.map((a) => a.json === undefined), [false, true, false]);
    assert.equal(answers[1].text, '<html>not json</html>');
    assert.equal(answers[1].headers['content-type'], 'text/html');
  });
  await t.test('JSON bodies, headers, huge bodies, a token answer without a token', async () => {
    const token = await app_token();
    await control('POST', '/faults', { path: '/v1.0/groups', json: { value: 'not an array' }, headers: { 'Retry-After': '3' }, status: 429 });
    await control('POST', '/faults', { path: `/v1.0/groups/${SALES}/members`, bodyBytes: 5 * 1024 * 1024 + 7 });
    await control('POST', '/faults', { path: `/${TENANT}/oauth2/v2.0/token`, json: { token_type: 'Bearer', expires_in: 3599 } });
    const groups = await graph_get(`${base}/v1.0/groups`, token);
    assert.equal(groups.status, 429);
    assert.equal(groups.headers['retry-after'], '3');
    assert.deepEqual(groups.json, { value: 'not an array' });
    assert.equal((await graph_get(`${base}/v1.0${members_url(SALES)}`, token)).text.length, 5 * 1024 * 1024 + 7);
    assert.deepEqual((await token_call(password_grant())).json, { token_type: 'Bearer', expires_in: 3599 });
  });
  await t.test('a raw batch item, here without id and status', async () => {
    const token = await app_token();
    await control('POST', '/faults', { path: `/groups/${ENGINEERING}/members`, batchItem: { body: { value: [] } } });
    const items = (await batch(token, [
      { id: '0', method: 'GET', url: members_url(SALES) },
      { id: '1', method: 'GET', url: members_url(ENGINEERING) },
    ])).json.responses;
    assert.deepEqual(items[0], { body: { value: [] } });
    assert.equal(items[1].id, '0');
  });
  await t.test('bad faults are refused', async () => {
    for (const fault of [{ status: 200 }, { path: 'v1.0/users' }, { path: '/x', body: 'a', json: {} }, { path: '/x', colour: 'red' }, { path: '/x', batchItem: {}, status: 500 }]) {
      assert.equal((await control('POST', '/faults', fault)).status, 400, JSON.stringify(fault));
    }
  });
});

test('modes: slow and silent requests stay open until answered or reset', async (t) => {
  const rows = [
    { mode: { mode: 'silent' }, counter: 'heldRequests' },
    { mode: { mode: 'slow', delayMs: 600000 }, counter: 'delayedRequests' },
    { mode: { mode: 'slow', delayMs: 600000, target: 'graph' }, counter: 'delayedRequests', graph: true },
  ];
  for (const row of rows) {
    await t.test(`${row.mode.mode} ${row.mode.target ?? 'token'}`, async () => {
      const token = row.graph ? await app_token() : null;
      assert.equal((await control('POST', '/mode', row.mode)).status, 200);
      let settled = false;
      const pending = (row.graph ? graph_get(`${base}/v1.0/users`, token) : token_call(password_grant()))
        .then(() => 'answered', () => 'closed').finally(() => { settled = true; });
      for (;;) {
        const status = (await control('GET', '/status')).body;
        if (status[row.counter] === 1) break;
        await new Promise((r) => setTimeout(r, 10));
      }
      assert.equal(settled, false);
      // The other endpoint still answers.
      if (row.graph) assert.equal((await token_call(password_grant())).status, 200);
      await control('POST', '/reset');
      assert.equal(await pending, 'closed');
    });
  }
  await t.test('a short delay still answers', async () => {
    await control('POST', '/mode', { mode: 'slow', delayMs: 50, target: 'all' });
    assert.equal((await token_call(password_grant())).status, 200);
  });
  await t.test('bad modes are refused', async () => {
    for (const mode of [{ mode: 'slow' }, { mode: 'asleep' }, { mode: 'silent', target: 'ldap' }]) {
      assert.equal((await control('POST', '/mode', mode)).status, 400);
    }
  });
});

test('control API: request log, tenant replacement, token', async (t) => {
  await t.test('the log holds every request in order with its body and headers', async () => {
    await control('DELETE', '/requests');
    const token = await app_token();
    await graph_get(`${base}/v1.0/users?$select=id`, token);
    const log = (await control('GET', '/requests')).body;
    assert.deepEqual(log.map((e) => [e.method, e.path]), [
      ['POST', `/${TENANT}/oauth2/v2.0/token`], ['GET', '/v1.0/users?$select=id']]);
    assert.ok(log[0].body.includes('grant_type=client_credentials'));
    assert.equal(log[1].headers.authorization, `Bearer ${token}`);
    assert.equal((await control('GET', `/requests?since=${log[0].seq}`)).body.length, 1);
  });
  await t.test('a replaced tenant is served, a bad one refused, reset restores', async () => {
    const tenant = { tenantId: 't1', clientId: 'c1', clientSecret: 's1', users: [{ id: 'u1', userPrincipalName: 'u@t1', password: 'pw' }] };
    assert.equal((await control('PUT', '/tenant', tenant)).status, 200);
    assert.equal((await token_call({ grant_type: 'password', client_id: 'c1', client_secret: 's1', scope: SCOPE, username: 'u@t1', password: 'pw' }, { tenant: 't1' })).status, 200);
    for (const bad of [{ ...tenant, groups: [{ id: 'g', members: ['missing'] }] }, { ...tenant, users: [{ id: 'u1' }, { id: 'U1' }] }, { ...tenant, users: [{ id: 'u', nickname: 'x' }] }]) {
      assert.equal((await control('PUT', '/tenant', bad)).status, 400);
    }
    await control('POST', '/reset');
    assert.equal((await control('GET', '/tenant')).body.tenantId, TENANT);
  });
  await t.test('the control token is required', async () => {
    const answer = await call(`${base}/_control/status`);
    assert.equal(answer.status, 401);
  });
});

test('generated tenant: deterministic, and served by the command line', async () => {
  const spec = { users: 50, groups: 4, members: 10 };
  const one = generate_tenant(spec);
  assert.deepEqual(generate_tenant(spec), one);
  new Tenant(one); // it passes the fixture checks
  for (const group of one.groups) {
    assert.equal(new Set(group.members).size, 10);
  }
  assert.notDeepEqual(one.groups[0].members, one.groups[1].members);
  assert.equal(generate_tenant({ users: 5, groups: 1, members: 5 }).groups[0].members.length, 5);

  const generated = await start(['--generate', 'users=50,groups=4,members=10', '--page-size', '100']);
  try {
    const token = await app_token(generated.http, { tenant: one.tenantId, client_id: one.clientId, client_secret: one.clientSecret });
    const users = await graph_get(`${generated.http}/v1.0/users`, token);
    assert.equal(users.json.value.length, 50);
    assert.equal(users.json['@odata.nextLink'], undefined);
    const members = await graph_get(`${generated.http}/v1.0/groups/${one.groups[2].id}/members?$select=id`, token);
    assert.deepEqual(members.json.value.map((m) => m.id), one.groups[2].members);
    const login = await token_call({ grant_type: 'password', client_id: one.clientId, client_secret: one.clientSecret, scope: SCOPE, username: 'user7@generated.example', password: 'Password-7' }, { tenant: one.tenantId, url: generated.http });
    assert.equal(login.status, 200);
  } finally {
    generated.proc.kill('SIGTERM');
  }
});

test('bad command lines exit with status 2', () => {
  const rows = [
    [],
    ['--port', '0', '--fixture', FIXTURE_FILE, '--generate', 'users=1,groups=1,members=1'],
    ['--port', '0', '--generate', 'users=1,groups=1,members=2'],
    ['--port', '0', '--generate', 'users=1,groups=1'],
    ['--port', '0', '--fixture', '/nonexistent.json'],
    ['--port', '0', '--page-size', '0'],
    ['--port', '0', '--tls-cert', 'x.pem'],
  ];
  for (const args of rows) {
    const result = spawnSync(process.execPath, [EMULATOR, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
  }
});

test('HTTPS with a certificate for 127.0.0.1', async (t) => {
  const openssl = spawnSync('openssl', ['version']);
  if (openssl.status !== 0) {
    t.skip('openssl is not installed');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'entra-emulator-'));
  try {
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
    assert.equal(made.status, 0, String(made.stderr));
    const secure = await start(['--fixture', FIXTURE_FILE, '--tls-cert', cert, '--tls-key', key]);
    try {
      assert.match(secure.https, /^https:\/\/127\.0\.0\.1:\d+$/);
      const ca = fs.readFileSync(cert);
      const grant = await call(`${secure.https}/${TENANT}/oauth2/v2.0/token`, {
        method: 'POST', ca, headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: form({ grant_type: 'client_credentials', client_id: CLIENT, client_secret: SECRET, scope: SCOPE }),
      });
      assert.equal(grant.status, 200);
      const page = await call(`${secure.https}/v1.0/users`, { ca, headers: { Authorization: `Bearer ${grant.json.access_token}` } });
      assert.ok(page.json['@odata.nextLink'].startsWith(`${secure.https}/v1.0/users?$skiptoken=`));
      // Both schemes share one state and one log.
      const log = JSON.parse((await call(`${secure.http}/_control/requests`)).text);
      assert.deepEqual(log.map((e) => e.scheme), ['https', 'https']);
    } finally {
      secure.proc.kill('SIGTERM');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
