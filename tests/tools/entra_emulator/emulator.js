#!/usr/bin/env node
'use strict';

// Emulator of the Entra ID token endpoint and of Microsoft Graph v1.0 for
// tests and benchmarks of korvelauthproxy. See README.md beside this file
// for the command line, the fixture format and the control API.

const fs = require('node:fs');
const { parseArgs } = require('node:util');

const { start_emulator } = require('./lib/emulator_server');
const { GENERATED_IDENTITY, Tenant, TenantError, generate_tenant, parse_generate_spec } = require('./lib/tenant');

const USAGE = `usage: node emulator.js --port N [--host 127.0.0.1]
                        [--fixture FILE | --generate users=N,groups=M,members=K]
                        [--page-size N] [--next-link-base URL]
                        [--tls-cert PEM --tls-key PEM [--tls-port N]]
                        [--control-token X] [--log-limit N] [--verbose]`;

function fail(message) {
  process.stderr.write(`entra emulator: ${message}\n${USAGE}\n`);
  process.exit(2);
}

function parse_int(name, text, min, max) {
  if (text === undefined) return undefined;
  if (!/^\d+$/.test(text)) fail(`--${name} must be a whole number`);
  const value = Number.parseInt(text, 10);
  if (value < min || value > max) fail(`--${name} must be from ${min} to ${max}`);
  return value;
}

function read_tenant(v) {
  if (v.fixture !== undefined && v.generate !== undefined) fail('--fixture and --generate exclude each other');
  try {
    if (v.generate !== undefined) return generate_tenant(parse_generate_spec(v.generate));
  } catch (err) {
    if (err instanceof TenantError) fail(err.message);
    throw err;
  }
  if (v.fixture === undefined) return { ...GENERATED_IDENTITY, domains: [...GENERATED_IDENTITY.domains] };
  let source;
  try {
    source = JSON.parse(fs.readFileSync(v.fixture, 'utf8'));
  } catch (err) {
    fail(`cannot read the fixture ${v.fixture}: ${err.message}`);
  }
  try {
    new Tenant(source); // checked here, so that a bad fixture is a command-line error
  } catch (err) {
    if (err instanceof TenantError) fail(`bad fixture ${v.fixture}: ${err.message}`);
    throw err;
  }
  return source;
}

function parse_command_line(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        port: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        fixture: { type: 'string' },
        generate: { type: 'string' },
        'page-size': { type: 'string' },
        'next-link-base': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        'tls-port': { type: 'string' },
        'control-token': { type: 'string' },
        'log-limit': { type: 'string' },
        verbose: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
      strict: true,
      allowPositionals: false,
    });
  } catch (err) {
    fail(err.message);
  }
  const v = parsed.values;
  if (v.help) {
    process.stdout.write(USAGE + '\n');
    process.exit(0);
  }
  if (v.port === undefined) fail('--port is required (0 picks a free port)');
  if ((v['tls-cert'] === undefined) !== (v['tls-key'] === undefined)) fail('--tls-cert and --tls-key go together');
  if (v['tls-port'] !== undefined && v['tls-cert'] === undefined) fail('--tls-port needs --tls-cert and --tls-key');
  if (v['control-token'] === '') fail('--control-token cannot be empty');
  const base = v['next-link-base'];
  if (base !== undefined && (!/^https?:\/\/[^/?#\s]+(\/[^?#\s]*)?$/.test(base) || base.endsWith('/'))) {
    fail('--next-link-base must be an http(s) address without a trailing "/"');
  }
  return {
    port: parse_int('port', v.port, 0, 65535),
    host: v.host,
    tenant_source: read_tenant(v),
    page_size: parse_int('page-size', v['page-size'], 1, 999) ?? 2,
    next_link_base: base ?? null,
    tls_cert: v['tls-cert'] ?? null,
    tls_key: v['tls-key'] ?? null,
    tls_port: parse_int('tls-port', v['tls-port'], 0, 65535) ?? 0,
    control_token: v['control-token'] ?? null,
    log_limit: parse_int('log-limit', v['log-limit'], 1, 10000000) ?? 100000,
    verbose: v.verbose,
  };
}

async function main() {
  const options = parse_command_line(process.argv.slice(2));
  let emulator;
  try {
    emulator = await start_emulator(options);
  } catch (err) {
    process.stderr.write(`entra emulator: cannot start: ${err.message}\n`);
    process.exit(1);
  }
  if (emulator.https_url) process.stdout.write(`listening on ${emulator.https_url}\n`);
  // Tests wait for this line; it comes last, when every port is open.
  process.stdout.write(`listening on ${emulator.http_url}\n`);

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    process.stdout.write(`${new Date().toISOString()} stopping on ${signal}\n`);
    setTimeout(() => process.exit(0), 3000).unref();
    emulator.close().then(
      () => process.exit(0),
      () => process.exit(0),
    );
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main();
