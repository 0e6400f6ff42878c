#!/usr/bin/env node
// An application that reads an LDAP directory the way directory-aware
// applications do, through the ldapts client library: it may read the root
// DSE before it binds, binds, resolves group membership both ways (a user's
// groups through its memberOf values, a group's members through its member
// values, each entry then read by DN with a base search), and pages through
// the users. It prints one JSON document on standard output; see README.md.
'use strict';

const { Client } = require('ldapts');

function usage(message) {
  process.stderr.write(`${message}\n` +
    'usage: client.js --url URL --base DN [--bind-dn NAME --password PASSWORD] [--before-bind]\n' +
    '                 [--user UID]... [--group CN]... [--page-size N]\n');
  process.exit(2);
}

function parse_arguments(argv) {
  const options = { users: [], groups: [], pageSize: 2, beforeBind: false };
  for (let i = 0; i < argv.length; ++i) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${flag} needs a value`);
      return argv[++i];
    };
    switch (flag) {
      case '--url': options.url = value(); break;
      case '--base': options.base = value(); break;
      case '--bind-dn': options.bindDn = value(); break;
      case '--password': options.password = value(); break;
      case '--user': options.users.push(value()); break;
      case '--group': options.groups.push(value()); break;
      case '--page-size': options.pageSize = Number.parseInt(value(), 10); break;
      case '--before-bind': options.beforeBind = true; break;
      default: usage(`unknown argument ${flag}`);
    }
  }
  if (!options.url || options.base === undefined) usage('--url and --base are required');
  if (!Number.isInteger(options.pageSize) || options.pageSize < 1) usage('--page-size must be a positive number');
  return options;
}

/// The values of `name` in an ldapts entry, always as an array (its names
/// are as the server sent them; looked up without regard to case).
function values_of(entry, name) {
  const key = Object.keys(entry).find((k) => k.toLowerCase() === name.toLowerCase());
  if (key === undefined) return [];
  const value = entry[key];
  return Array.isArray(value) ? value.map(String) : [String(value)];
}

/// An LDAP refusal as {code, error}; anything else is not an answer and ends the program.
function refusal(error) {
  if (typeof error.code === 'number') return { code: error.code, error: error.name };
  throw error;
}

/// The one entry a base search of `dn` gives, with `attributes`.
async function read_entry(client, dn, attributes) {
  const { searchEntries } = await client.search(dn, { scope: 'base', filter: '(objectClass=*)', attributes });
  return searchEntries.map((entry) => {
    const out = { dn: entry.dn };
    for (const attribute of attributes) out[attribute] = values_of(entry, attribute);
    return out;
  });
}

/// A filter assertion value escaped as RFC 4515 asks.
function escape_value(text) {
  return text.replace(/[\\*()\0]/g, (c) => `\\${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

async function main() {
  const options = parse_arguments(process.argv.slice(2));
  const client = new Client({ url: options.url, timeout: 20000, connectTimeout: 5000 });
  const report = {};
  try {
    if (options.beforeBind) {
      // many applications look at the root DSE and the schema before they log in
      report.beforeBind = {};
      try {
        report.beforeBind.rootDse = { entries: await read_entry(client, '', ['objectClass']) };
      } catch (error) {
        report.beforeBind.rootDse = refusal(error);
      }
      try {
        const { searchEntries } = await client.search('cn=Subschema', {
          scope: 'base',
          filter: '(objectClass=subschema)',
          attributes: ['objectClasses', 'attributeTypes'],
        });
        report.beforeBind.subschema = {
          entries: searchEntries.map((entry) => ({
            dn: entry.dn,
            objectClasses: values_of(entry, 'objectClasses').length,
            attributeTypes: values_of(entry, 'attributeTypes').length,
          })),
        };
      } catch (error) {
        report.beforeBind.subschema = refusal(error);
      }
    }
    if (options.bindDn !== undefined) {
      try {
        await client.bind(options.bindDn, options.password ?? '');
        report.bind = { code: 0 };
      } catch (error) {
        report.bind = refusal(error);
        return report;
      }
    }

    // a user's groups: its memberOf values, each group read by its DN
    report.users = [];
    for (const uid of options.users) {
      const { searchEntries } = await client.search(options.base, {
        scope: 'sub',
        filter: `(&(objectClass=user)(uid=${escape_value(uid)}))`,
        attributes: ['memberOf'],
      });
      const found = [];
      for (const entry of searchEntries) {
        const groups = [];
        for (const dn of values_of(entry, 'memberOf')) groups.push(...(await read_entry(client, dn, ['cn'])));
        found.push({ dn: entry.dn, memberOf: values_of(entry, 'memberOf'), groups });
      }
      report.users.push({ uid, found });
    }

    // a group's members: its member values, each member read by its DN
    report.groups = [];
    for (const cn of options.groups) {
      const { searchEntries } = await client.search(options.base, {
        scope: 'sub',
        filter: `(&(objectClass=group)(cn=${escape_value(cn)}))`,
        attributes: ['cn', 'member'],
      });
      const found = [];
      for (const entry of searchEntries) {
        const members = [];
        for (const dn of values_of(entry, 'member')) members.push(...(await read_entry(client, dn, ['uid', 'mail'])));
        found.push({ dn: entry.dn, member: values_of(entry, 'member'), members });
      }
      report.groups.push({ cn, found });
    }

    // every user, asked for in pages
    const pages = [];
    const uids = [];
    for await (const page of client.searchPaginated(options.base, {
      scope: 'sub',
      filter: '(objectClass=user)',
      attributes: ['uid'],
      paged: { pageSize: options.pageSize },
    })) {
      pages.push(page.searchEntries.length);
      for (const entry of page.searchEntries) uids.push(...values_of(entry, 'uid'));
    }
    report.paged = { pageSize: options.pageSize, pages, uids };
    return report;
  } finally {
    await client.unbind().catch(() => {});
  }
}

main().then(
  (report) => {
    process.stdout.write(`${JSON.stringify(report, null, 2)}\n`);
  },
  (error) => {
    process.stderr.write(`ldap_app_client: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
  },
);
