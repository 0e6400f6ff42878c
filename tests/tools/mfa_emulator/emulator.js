#!/usr/bin/env node
'use strict';

// Emulator of the Korvel MFA service for tests and trials of korvelauthproxy.
// See README.md beside this file for the command line and the control API.

const { parseArgs } = require('node:util');
const { start_emulator } = require('./lib/emulator_server');

const USAGE = `usage: node emulator.js --port N [--host 127.0.0.1] [--token T] [--secret S]
                        [--log FILE] [--log-limit N] [--control-token X]
                        [--tls-cert PEM --tls-key PEM [--tls-port N]]
                        [--ping-interval MS] [--ping-timeout MS] [--keep-alive-ms MS]
                        [--verbose]`;

function fail(message) {
  process.stderr.write(`emulator: ${message}\n${USAGE}\n`);
  process.exit(2);
}

function parse_int(name, text, min, max) {
  if (text === undefined) return undefined;
  if (!/^\d+$/.test(text)) fail(`--${name} must be a whole number`);
  const value = Number.parseInt(text, 10);
  if (value < min || value > max) fail(`--${name} must be from ${min} to ${max}`);
  return value;
}

function parse_command_line(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        port: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        token: { type: 'string', default: 'emulator-token' },
        secret: { type: 'string', default: 'emulator-secret' },
        log: { type: 'string' },
        'log-limit': { type: 'string' },
        'control-token': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        'tls-port': { type: 'string' },
        'ping-interval': { type: 'string' },
        'ping-timeout': { type: 'string' },
        'keep-alive-ms': { type: 'string' },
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
  if (v.token === '' || v.secret === '') fail('--token and --secret cannot be empty');
  if (v['control-token'] === '') fail('--control-token cannot be empty');
  if ((v['tls-cert'] === undefined) !== (v['tls-key'] === undefined)) fail('--tls-cert and --tls-key go together');
  if (v['tls-port'] !== undefined && v['tls-cert'] === undefined) fail('--tls-port needs --tls-cert and --tls-key');
  return {
    port: parse_int('port', v.port, 0, 65535),
    host: v.host,
    token: v.token,
    secret: v.secret,
    log_file: v.log ?? null,
    log_limit: parse_int('log-limit', v['log-limit'], 1, 10000000) ?? 100000,
    control_token: v['control-token'] ?? null,
    tls_cert: v['tls-cert'] ?? null,
    tls_key: v['tls-key'] ?? null,
    tls_port: parse_int('tls-port', v['tls-port'], 0, 65535) ?? 0,
    ping_interval: parse_int('ping-interval', v['ping-interval'], 100, 3600000) ?? 25000,
    ping_timeout: parse_int('ping-timeout', v['ping-timeout'], 100, 3600000) ?? 20000,
    keep_alive_ms: parse_int('keep-alive-ms', v['keep-alive-ms'], 1, 3600000) ?? 5000,
    verbose: v.verbose,
  };
}

async function main() {
  const options = parse_command_line(process.argv.slice(2));
  let emulator;
  try {
    emulator = await start_emulator(options);
  } catch (err) {
    process.stderr.write(`emulator: cannot start: ${err.message}\n`);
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
    // Do not let a stuck connection keep the process alive.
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
