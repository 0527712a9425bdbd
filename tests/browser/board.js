// What the browser tests drive beside the browser: a fresh board (`bbshost serve` on free
// ports), the sysop's commands, and telnet callers.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const SYSOP_PASSWORD = 'browser test sysop';
const MEMBER_PASSWORD = 'secret-word';

// Resolves once `test()` is true, checking every 50 ms; rejects after `ms`.
async function until(test, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Board {
  // `config`: lines added to bbshost.toml.
  constructor(buildDir, config = '') {
    this.bin = path.join(buildDir, 'bin', 'bbshost');
    this.dir = fs.mkdtempSync(path.join(buildDir, 'browser-test-'));
    this.data = path.join(this.dir, 'data');
    fs.mkdirSync(this.data);
    fs.writeFileSync(path.join(this.data, 'bbshost.toml'),
      'telnet_listen = "127.0.0.1:0"\nssh_listen = ""\nweb_listen = "127.0.0.1:0"\n' + config);
    this.console = '';
  }

  async start() {
    this.child = spawn(this.bin, ['serve', '--data', this.data], {
      env: { ...process.env, BBSHOST_SYSOP_PASSWORD: SYSOP_PASSWORD },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout.on('data', (d) => { this.console += d; });
    this.child.stderr.on('data', (d) => { this.console += d; });
    await until(() => /web pages at http:\/\/127\.0\.0\.1:\d+/.test(this.console), 20000, 'the board to start');
    this.telnetPort = Number(/ on 127\.0\.0\.1:(\d+)/.exec(this.console)[1]);
    this.url = /web pages at (http:\/\/127\.0\.0\.1:\d+)\//.exec(this.console)[1];
  }

  stop() {
    if (this.child) this.child.kill('SIGKILL');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  command(...args) {
    return execFileSync(this.bin, [...args, '--data', this.data], { encoding: 'utf8' });
  }

  addMember(userid, ...fields) {
    const file = path.join(this.dir, 'password');
    fs.writeFileSync(file, MEMBER_PASSWORD + '\n');
    return this.command('account', 'add', userid, '--keys', 'USER', '--password-file', file, ...fields);
  }
}

// A telnet caller: reads what the board sends (telnet commands taken out) and types lines.
class Telnet {
  constructor(port) {
    this.text = '';
    this.mark = 0;
    this.closed = false;
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (bytes) => {
      let out = '';
      for (let i = 0; i < bytes.length; i++) {
        if (bytes[i] === 255 && i + 1 < bytes.length) {
          i += bytes[i + 1] >= 251 ? 2 : 1;  // IAC WILL/WONT/DO/DONT option, or IAC command
          continue;
        }
        out += String.fromCharCode(bytes[i]);
      }
      this.text += out;
    });
    this.socket.on('close', () => { this.closed = true; });
  }

  // Waits for `what` after the previous match; the text up to it.
  async expect(what, ms = 10000) {
    const at = await until(() => {
      const i = this.text.indexOf(what, this.mark);
      return i >= 0 ? i + 1 : 0;
    }, ms, JSON.stringify(what) + ' over telnet; got ' + JSON.stringify(this.text.slice(this.mark)));
    const seen = this.text.slice(this.mark, at - 1 + what.length);
    this.mark = at - 1 + what.length;
    return seen;
  }

  line(text) { this.socket.write(text + '\r\n'); }

  async logOn(userid, password) {
    await this.expect('User-ID: ');
    this.line(userid);
    await this.expect('Password: ');
    this.line(password);
    await this.expect('Your choice: ');
  }

  close() { this.socket.destroy(); }
}

// MM/DD/YY of `text` (MM/DD/YY) moved on by `days`.
function addDays(text, days) {
  const [m, d, y] = text.split('/').map(Number);
  const t = new Date(Date.UTC(2000 + y, m - 1, d + days));
  const two = (n) => String(n).padStart(2, '0');
  return `${two(t.getUTCMonth() + 1)}/${two(t.getUTCDate())}/${two(t.getUTCFullYear() % 100)}`;
}

// YYYY-MM-DD of MM/DD/YY.
function isoDate(text) {
  const [m, d, y] = text.split('/');
  return `20${y}-${m}-${d}`;
}

module.exports = { Board, Telnet, until, addDays, isoDate, SYSOP_PASSWORD, MEMBER_PASSWORD };
