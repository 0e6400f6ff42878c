'use strict';

const fs = require('node:fs');

const FLUSH_DELAY_MS = 50;
const FLUSH_BYTES = 64 * 1024;

/**
 * Every REST request the emulator received: kept in memory (the newest
 * `limit` entries) and, when a file is given, appended to it as JSON lines.
 * File writes are batched and asynchronous so that a busy benchmark never
 * waits for the disk.
 */
class RequestLog {
  constructor({ limit = 100000, file = null } = {}) {
    this.limit = limit;
    this.entries = [];
    this.next_seq = 1;
    this.stream = null;
    this.pending = [];
    this.pending_bytes = 0;
    this.flush_timer = null;
    if (file) {
      this.stream = fs.createWriteStream(file, { flags: 'a' });
      this.stream.on('error', (err) => {
        process.stderr.write(`request log file error: ${err.message}\n`);
        this.stream = null;
      });
    }
  }

  /** Appends one entry and returns it with its sequence number. */
  add(fields) {
    const entry = { seq: this.next_seq++, ...fields };
    this.entries.push(entry);
    // Trim in chunks so that a full log does not cost a shift per request.
    if (this.entries.length > this.limit + Math.max(1, this.limit >> 3)) {
      this.entries.splice(0, this.entries.length - this.limit);
    }
    if (this.stream) this.queue_line(JSON.stringify(entry) + '\n');
    return entry;
  }

  /** Entries, optionally only those of one path and/or after a sequence number. */
  list({ path = null, since = 0 } = {}) {
    return this.entries.filter((e) => e.seq > since && (path === null || e.path === path));
  }

  clear() {
    this.entries = [];
  }

  queue_line(line) {
    this.pending.push(line);
    this.pending_bytes += line.length;
    if (this.pending_bytes >= FLUSH_BYTES) {
      this.flush();
    } else if (!this.flush_timer) {
      this.flush_timer = setTimeout(() => this.flush(), FLUSH_DELAY_MS);
      this.flush_timer.unref();
    }
  }

  flush() {
    if (this.flush_timer) {
      clearTimeout(this.flush_timer);
      this.flush_timer = null;
    }
    if (this.pending.length === 0 || !this.stream) return;
    this.stream.write(this.pending.join(''));
    this.pending = [];
    this.pending_bytes = 0;
  }

  /** Writes what is queued and closes the file; resolves when it is on disk. */
  close() {
    this.flush();
    const stream = this.stream;
    this.stream = null;
    if (!stream) return Promise.resolve();
    return new Promise((resolve) => stream.end(resolve));
  }
}

module.exports = { RequestLog };
