'use strict';

const crypto = require('node:crypto');

const MAX_BODY_BYTES = 16 * 1024 * 1024;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function is_plain_object(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function uuid() {
  return crypto.randomUUID();
}

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

/** Equal-time comparison of two texts of any length. */
function same_text(a, b) {
  const ha = crypto.createHash('sha256').update(String(a)).digest();
  const hb = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(ha, hb);
}

/** Reads a request body, at most MAX_BODY_BYTES. */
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

class FormError extends Error {}

/** Percent-decodes one form field ("+" is a space); throws FormError on a bad escape. */
function decode_form_component(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '+') {
      bytes.push(0x20);
    } else if (c === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) throw new FormError(`malformed percent escape at "${text.slice(i, i + 3)}"`);
      bytes.push(Number.parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(c, 'utf8'));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

/**
 * Parses an application/x-www-form-urlencoded body into a Map. A field given
 * twice or a bad escape throws FormError: a client that does not encode "&",
 * "=" or "%" in a password should see an error, not a silently cut value.
 */
function parse_form(text) {
  const fields = new Map();
  if (text === '') return fields;
  for (const pair of text.split('&')) {
    if (pair === '') continue;
    const eq = pair.indexOf('=');
    const name = decode_form_component(eq < 0 ? pair : pair.slice(0, eq));
    const value = eq < 0 ? '' : decode_form_component(pair.slice(eq + 1));
    if (fields.has(name)) throw new FormError(`the parameter '${name}' is given more than once`);
    fields.set(name, value);
  }
  return fields;
}

/** "2024-05-01 10:00:00Z", the token service's time stamp form. */
function token_timestamp(date = new Date()) {
  return date.toISOString().replace('T', ' ').replace(/\.\d{3}Z$/, 'Z');
}

/** "2024-05-01T10:00:00", Graph's innerError date form. */
function graph_date(date = new Date()) {
  return date.toISOString().replace(/\.\d{3}Z$/, '');
}

module.exports = {
  FormError,
  HttpError,
  MAX_BODY_BYTES,
  base64url,
  decode_form_component,
  graph_date,
  is_plain_object,
  parse_form,
  read_body,
  same_text,
  sleep,
  token_timestamp,
  uuid,
};
