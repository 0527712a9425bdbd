// Two-factor log-on on the dashboard in a real browser (the system's chromium, headless), on a
// board with the default rule: a sysop without it is taken to the account page and reaches
// nothing else, turns it on with a code Debian's oathtool computes from the secret shown, is
// given the recovery codes once, and logs on again with the password and then a code, a wrong
// code sending the log-on back to its start. No cookie is set before the code is right.
// Screenshots go to BUILD/browser-screenshots for a reviewer.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');
const { Board, SYSOP_PASSWORD } = require('./board');

const buildDir = path.resolve(process.argv[2] || 'build');
const shots = path.join(buildDir, 'browser-screenshots');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

// The code of `secret` (base32, in groups) `ahead` seconds from now, as an app shows it.
function code(secret, ahead = 0) {
  const at = Math.floor(Date.now() / 1000) + ahead;
  return execFileSync('oathtool', ['--totp', '-b', '--now', '@' + at, secret.replace(/ /g, '')], { encoding: 'utf8' }).trim();
}

async function passwordStep(page, board) {
  await page.goto(board.url + '/');
  await page.fill('#logon-userid', 'Sysop');
  await page.fill('#logon-password', SYSOP_PASSWORD);
  await page.click('#logon-form button[type=submit]');
}

async function hasSessionCookie(context) {
  return (await context.cookies()).some((c) => c.name === 'bbs_session');
}

(async () => {
  fs.mkdirSync(shots, { recursive: true });
  const board = new Board(buildDir);
  let browser;
  let failed = false;
  try {
    await board.start();
    browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error' && !/status of 40[13]/.test(m.text())) errors.push(m.text()); });

    // The rule: the account page and nothing else until two-factor log-on is on.
    await passwordStep(page, board);
    await page.waitForSelector('#view-me:not([hidden])');
    await page.waitForSelector('#enrol-notice:not([hidden])');
    assert.ok(await page.locator('.tab[data-view=accounts]').isHidden(), 'the other tabs are hidden');
    await page.click('#enrol-begin');
    await page.waitForSelector('#enrol-form:not([hidden])');
    const secret = await page.textContent('#enrol-secret');
    assert.match(secret, /^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/, 'the secret in groups of four');
    assert.match(await page.textContent('#enrol-uri'), /^otpauth:\/\/totp\/.*Sysop\?secret=/);
    await page.screenshot({ path: path.join(shots, 'two-factor-enrol.png'), fullPage: true });
    await page.fill('#enrol-code', code(secret));
    await page.click('#enrol-form button[type=submit]');
    await page.waitForSelector('#recovery-codes:not([hidden])');
    assert.strictEqual(await page.locator('#recovery-list li').count(), 10);
    assert.ok(await page.locator('#enrol-notice').isHidden(), 'the rule holds no more');
    assert.strictEqual(await page.textContent('#enrol-secret'), '', 'the secret is shown no more');
    await page.screenshot({ path: path.join(shots, 'two-factor-recovery-codes.png'), fullPage: true });
    // The accounts view shows it.
    await page.click('.tab[data-view=accounts]');
    await page.waitForSelector('#accounts tr[data-userid="Sysop"]');
    assert.strictEqual(await page.textContent('#accounts tr[data-userid="Sysop"] td.two-factor'), 'on');

    // Logging on again: the password, then the code; nothing is let in before it.
    await page.click('#logout');
    await page.waitForSelector('#logon:not([hidden])');
    await passwordStep(page, board);
    await page.waitForSelector('#code-form:not([hidden])');
    assert.ok(!(await hasSessionCookie(context)), 'no cookie after the password alone');
    await page.fill('#logon-code', '000000' === code(secret) ? '111111' : '000000');
    await page.click('#code-form button[type=submit]');
    await page.waitForSelector('#logon-form:not([hidden])');
    assert.match(await page.textContent('#logon-error'), /Wrong code/);
    assert.ok(!(await hasSessionCookie(context)), 'no cookie after a wrong code');

    await passwordStep(page, board);
    await page.waitForSelector('#code-form:not([hidden])');
    await page.screenshot({ path: path.join(shots, 'two-factor-code.png') });
    // The code of the step after the one that turned it on (one step of drift is allowed).
    await page.fill('#logon-code', code(secret, 30));
    await page.click('#code-form button[type=submit]');
    await page.waitForSelector('#dashboard:not([hidden])');
    assert.ok(await hasSessionCookie(context), 'the cookie once the code is right');
    assert.ok(await page.locator('#enrol-notice').isHidden());
    await page.waitForSelector('#view-calendar:not([hidden])');

    const violations = errors.filter((e) => /Content Security Policy|Refused to/.test(e));
    assert.deepStrictEqual(violations, [], 'the pages broke their own policy');
    assert.ok(!board.console.includes(secret.replace(/ /g, '')), 'the secret on the console');
    console.log('ok     a sysop enrols on the dashboard and logs on again with a code');
  } catch (e) {
    failed = true;
    console.log('FAILED ' + (e.stack || e) + '\n' + board.console);
  } finally {
    if (browser) await browser.close();
    board.stop();
  }
  console.log(`screenshots in ${shots}`);
  process.exit(failed ? 1 : 0);
})();
