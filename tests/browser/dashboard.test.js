// The dashboard and the terminal page in a real browser (the system's chromium, headless),
// against a fresh board: the calendar shows what a telnet caller plans, in the right row and
// colour; a sysop's change of credits is what the member's next step pays with; "who" follows
// callers live; a hostile user-ID stays text; a caller plans a vacation on the terminal page; and
// a sysop whose rights are taken is sent back to the log-on, told why.
// Screenshots go to BUILD/browser-screenshots for a reviewer.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { Board, Telnet, until, addDays, isoDate, SYSOP_PASSWORD, MEMBER_PASSWORD } = require('./board');

const buildDir = path.resolve(process.argv[2] || 'build');
const shots = path.join(buildDir, 'browser-screenshots');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Colours of the calendar's bars (web/dashboard.css).
const COLOURS = { planned: 'rgb(59, 130, 246)', running: 'rgb(22, 163, 74)', ended: 'rgb(217, 119, 6)' };

const steps = [];
function step(name, fn) { steps.push({ name, fn }); }

// Plans a vacation from the first day offered to a week later over telnet; returns its dates.
async function planOverTelnet(t) {
  t.line('1');
  await t.expect('Your choice: ');
  t.line('P');
  const prompt = await t.expect(', ? for help, X to go back: ');
  const first = /Start date \((\d\d\/\d\d\/\d\d) to/.exec(prompt)[1];
  t.line(first);
  await t.expect('Day you are back (');
  await t.expect('X to go back: ');
  const back = addDays(first, 7);
  t.line(back);
  await t.expect('is set up');
  return { first, back };
}

async function logOnDashboard(page, board) {
  await page.goto(board.url + '/');
  await page.fill('#logon-userid', 'Sysop');
  await page.fill('#logon-password', SYSOP_PASSWORD);
  await page.click('#logon-form button[type=submit]');
  await page.waitForSelector('#dashboard:not([hidden])');
}

step('a vacation planned over telnet shows on the calendar in its row and colour', async ({ board, page }) => {
  board.addMember('Bob', '--class', 'Member', '--days', '30');
  const t = new Telnet(board.telnetPort);
  await t.logOn('Bob', MEMBER_PASSWORD);
  const { first, back } = await planOverTelnet(t);
  t.close();

  await logOnDashboard(page, board);
  const [, mm, , yy] = /^(\d\d)\/(\d\d)\/(\d\d)$/.exec(first);
  // The month of the vacation's start (today's month, or the next when it starts on the 1st).
  const wanted = new Date(Date.UTC(2000 + Number(yy), Number(mm) - 1, 1)).toLocaleDateString('en', { month: 'long', year: 'numeric', timeZone: 'UTC' });
  const label = () => page.textContent('#month-label');
  await until(async () => (await label()) !== '', 10000, 'the calendar');
  for (let i = 0; i < 2 && (await label()) !== wanted; i++) {
    const before = await label();
    await page.click('#month-next');
    await until(async () => (await label()) !== before, 10000, 'the next month');
  }
  assert.strictEqual(await label(), wanted);
  const row = page.locator('.cal-row[data-userid="Bob"]');
  await row.waitFor();
  assert.strictEqual(await row.getAttribute('data-state'), 'planned');
  const bar = row.locator('.cal-bar');
  assert.strictEqual(await bar.evaluate((e) => getComputedStyle(e).backgroundColor), COLOURS.planned);
  assert.match(await bar.getAttribute('title'), new RegExp(`${isoDate(first)} to ${isoDate(back)}`));
  assert.strictEqual(await page.locator('.cal-row .cal-user', { hasText: 'Bob' }).count(), 1);
  // Today is marked on the calendar of the current month.
  if (new Date().getMonth() + 1 === Number(mm)) {
    assert.strictEqual(await row.locator('.cal-today').count(), 1, 'today is marked');
  }
  // Searched by part of the user-ID, in any case.
  await page.fill('#calendar-user', 'bO');
  await page.click('#calendar-form button[type=submit]');
  await page.waitForSelector('.cal-row[data-userid="Bob"]');
  assert.strictEqual(await label(), wanted);
  await page.fill('#calendar-user', '');
  await page.click('#calendar-form button[type=submit]');
  await page.waitForSelector('.cal-row[data-userid="Bob"]');
  await page.screenshot({ path: path.join(shots, 'calendar.png'), fullPage: true });
});

step('a change of credits is what the member pays with at the next step', async ({ board, page }) => {
  // Five counted days, no credits: a vacation (100 credits or 10 days) cannot be paid.
  board.addMember('Carl', '--class', 'Member', '--days', '5', '--credits', '0');
  const t = new Telnet(board.telnetPort);
  await t.logOn('Carl', MEMBER_PASSWORD);
  t.line('1');
  // The planner offers no planning to a member who cannot pay, and P does nothing.
  assert.ok(!(await t.expect('Your choice: ')).includes('Plan a vacation'));
  t.line('P');
  assert.ok(!(await t.expect('Your choice: ')).includes('Start date'));

  await page.click('.tab[data-view=accounts]');
  await page.fill('#accounts-q', 'carl');
  await page.click('#accounts-form button[type=submit]');
  await page.click('#accounts tr[data-userid="Carl"] a');
  await page.waitForSelector('#account-form:not([hidden])');
  assert.strictEqual(await page.textContent('#account-online'), '(on line)');
  await page.fill('#account-credits', '500');
  await page.click('#account-form button[type=submit]');
  await until(async () => (await page.textContent('#account-result')).includes('credits=500'), 10000, 'the change');

  // The member, still on line, can now plan; the price comes off the new credits.
  t.line('P');
  const prompt = await t.expect(', ? for help, X to go back: ');
  const first = /Start date \((\d\d\/\d\d\/\d\d)/.exec(prompt)[1];
  t.line(first);
  await t.expect('Day you are back (');
  await t.expect('X to go back: ');
  t.line(addDays(first, 7));
  await t.expect('is set up');
  await page.click('#accounts tr[data-userid="Carl"] a');
  await until(async () => (await page.inputValue('#account-credits')) === '400', 10000, 'credits 400 after paying');
  t.close();
});

step('who is on line follows telnet callers live; the sysop sends and kicks', async ({ board, page }) => {
  await page.click('.tab[data-view=who]');
  await page.waitForSelector('#who tbody tr');
  assert.strictEqual(await page.locator('#who tr[data-userid="Bob"]').count(), 0);
  const t = new Telnet(board.telnetPort);
  await t.logOn('Bob', MEMBER_PASSWORD);
  const row = page.locator('#who tr[data-userid="Bob"]');
  await row.waitFor({ timeout: 10000 });
  assert.match(await row.textContent(), /host menu/);
  await page.fill('#send-userid', 'Bob');
  await page.fill('#send-text', 'Tea is ready <b>now</b>');
  await page.click('#send-form button[type=submit]');
  await t.expect('*** From the sysop: Tea is ready <b>now</b>');
  page.once('dialog', (d) => d.accept());
  await row.locator('button', { hasText: 'Kick' }).click();
  await until(() => t.closed, 10000, 'the kicked caller to be hung up on');
  await row.waitFor({ state: 'detached', timeout: 10000 });
});

step('a hostile user-ID shows as text', async ({ board, page }) => {
  const hostile = '<script>alert(1)</script>';
  board.addMember(hostile, '--class', 'Member');
  board.addMember('<img src=x onerror=alert(2)>', '--class', 'Member');
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  await page.click('.tab[data-view=accounts]');
  await page.fill('#accounts-q', '<');
  await page.click('#accounts-form button[type=submit]');
  const cells = page.locator('#accounts tbody tr td:first-child');
  await until(async () => (await cells.allTextContents()).includes(hostile), 10000, 'the search');
  const names = await cells.allTextContents();
  assert.ok(names.includes(hostile), JSON.stringify(names));
  assert.ok(names.includes('<img src=x onerror=alert(2)>'), JSON.stringify(names));
  assert.strictEqual(await page.locator('#accounts img').count(), 0);
  assert.strictEqual(await page.locator('#accounts script').count(), 0);
  assert.strictEqual(dialogs, 0);
});

step('a caller plans a vacation on the terminal page, and the calendar shows it', async ({ board, browser, page }) => {
  board.addMember('Dora', '--class', 'Member', '--days', '30');
  const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  const term = await context.newPage();
  await term.goto(board.url + '/terminal');
  // The terminal's buffer, lines the terminal wrapped joined again.
  const screen = () => term.evaluate(() => {
    const b = window.term.buffer.active;
    let out = '';
    for (let i = 0; i < b.length; i++) {
      const line = b.getLine(i);
      out += (line.isWrapped ? '' : '\n') + line.translateToString(true);
    }
    return out;
  });
  const columns = () => term.evaluate(() => window.term.cols);
  const waitFor = (what) => until(async () => (await screen()).includes(what), 10000, JSON.stringify(what) + ' on the terminal page');
  await waitFor('User-ID:');
  // The page's size reached the board: a smaller window, fewer columns, and still usable.
  const wide = await columns();
  await term.setViewportSize({ width: 640, height: 420 });
  await until(async () => (await columns()) < wide, 5000, 'the terminal to fit the smaller window');
  await term.keyboard.type('Dora\r');
  await waitFor('Password:');
  await term.keyboard.type(MEMBER_PASSWORD + '\r');
  await waitFor('Your choice:');
  assert.ok(!(await screen()).includes(MEMBER_PASSWORD), 'the password is not echoed');
  await term.keyboard.type('1\r');
  await waitFor('Vacation planner');
  await term.keyboard.type('P\r');
  await waitFor('X to go back:');
  const first = /Start date \((\d\d\/\d\d\/\d\d)/.exec(await screen())[1];
  await term.keyboard.type(first + '\r');
  await waitFor('Day you are back (');
  await term.keyboard.type(addDays(first, 7) + '\r');
  await waitFor('is set up');
  await term.screenshot({ path: path.join(shots, 'terminal.png') });

  await page.click('.tab[data-view=calendar]');
  await page.fill('#calendar-user', 'dora');
  await page.click('#calendar-form button[type=submit]');
  const row = page.locator('.cal-row[data-userid="Dora"]');
  await row.waitFor();
  assert.strictEqual(await row.getAttribute('data-state'), 'planned');
  await context.close();
});

step('a sysop whose sysop key is taken is sent back to the log-on and told why', async ({ board, browser, page }) => {
  board.addMember('Sys Two', '--class', 'Sysop');
  board.command('account', 'set', 'Sys Two', '--keys', 'USER,SYSOP');
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const other = await context.newPage();
  await other.goto(board.url + '/');
  await other.fill('#logon-userid', 'Sys Two');
  await other.fill('#logon-password', MEMBER_PASSWORD);
  await other.click('#logon-form button[type=submit]');
  await other.waitForSelector('#dashboard:not([hidden])');
  await other.click('.tab[data-view=who]');
  await other.waitForSelector('#who tbody tr');
  board.command('account', 'set', 'Sys Two', '--keys', 'USER');
  // The who socket is told at once; the page goes back to the log-on and says why.
  await other.waitForSelector('#logon:not([hidden])', { timeout: 10000 });
  assert.match(await other.textContent('#logon-error'), /keys/);
  await other.screenshot({ path: path.join(shots, 'session-ended.png') });
  await context.close();
  // The other sysop's list of sessions has it no more.
  await page.click('.tab[data-view=sessions]');
  await page.waitForSelector('#sessions tbody tr');
  const rows = await page.locator('#sessions tbody tr').allTextContents();
  assert.ok(rows.some((r) => r.includes('Sysop')) && !rows.some((r) => r.includes('Sys Two')), JSON.stringify(rows));
});

(async () => {
  fs.mkdirSync(shots, { recursive: true });
  // Its sysops log on with the password alone (the two-factor test enrols one).
  const board = new Board(buildDir, 'two_factor = "optional"\n');
  let browser;
  let failed = 0;
  try {
    await board.start();
    browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    for (const s of steps) {
      try {
        await s.fn({ board, browser, page });
        console.log('ok     ' + s.name);
      } catch (e) {
        failed++;
        console.log('FAILED ' + s.name + '\n  ' + (e.stack || e));
        await page.screenshot({ path: path.join(shots, 'failed-' + steps.indexOf(s) + '.png'), fullPage: true }).catch(() => {});
      }
    }
    // The strict policy refused nothing the pages need.
    const violations = errors.filter((e) => /Content Security Policy|Refused to/.test(e));
    if (violations.length) { failed++; console.log('FAILED the pages broke their own policy:\n  ' + violations.join('\n  ')); }
  } catch (e) {
    failed++;
    console.log('FAILED ' + (e.stack || e) + '\n' + board.console);
  } finally {
    if (browser) await browser.close();
    board.stop();
  }
  console.log(`screenshots in ${shots}`);
  process.exit(failed ? 1 : 0);
})();
