// The sysop's dashboard. Every value from the board is put on the page as text (textContent),
// never as markup, so a user-ID such as <script> shows as what it is.
'use strict';

// A page is asked for by where the one before it ended (its `next`), kept here by page number.
const state = { csrf: '', year: 0, month: 0, calendarPage: 0, auditPage: 0, accountsPage: 0, who: null, attempt: '', userid: '', enrol: false,
  cursors: { calendar: [''], audit: [''], accounts: [''] } };

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'style') Object.assign(node.style, v);
    else if (k.startsWith('data-')) node.setAttribute(k, v);
    else node[k] = v;
  }
  for (const c of children) node.append(c);
  return node;
}

function status(text, isError) {
  const s = $('status');
  s.textContent = text || '';
  s.className = isError ? 'error' : '';
}

async function api(path, options = {}) {
  const init = { credentials: 'same-origin', headers: {} };
  if (options.body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-CSRF-Token'] = state.csrf;
    init.body = JSON.stringify(options.body);
  }
  const response = await fetch(path, init);
  let body = {};
  try { body = await response.json(); } catch (e) { body = {}; }
  if (response.status === 401 && !path.startsWith('/api/login')) {
    // The board ended the session (its rights changed, another sysop ended it): say why.
    showLogon(body.ended ? body.error : '');
    throw new Error(body.error || 'Please log on.');
  }
  if (response.status === 403 && body.enrol) {
    // The board's rule: nothing but the account page before two-factor log-on is on.
    enrolFirst(true);
    throw new Error(body.error);
  }
  if (!response.ok) throw new Error(body.error || body.err || ('HTTP ' + response.status));
  return body;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== '' && v !== undefined) q.set(k, v);
  return q.toString();
}

// ---- Log-on ----

function showLogon(why) {
  if (why) $('logon-error').textContent = why;
  codeStep(false);
  $('logon').hidden = false;
  $('dashboard').hidden = true;
  $('who-am-i').hidden = true;
  if (state.who) { state.who.close(); state.who = null; }
}

function showDashboard(session) {
  state.csrf = session.csrf;
  state.userid = session.userid;
  $('me').textContent = session.userid;
  $('logon').hidden = true;
  $('dashboard').hidden = false;
  $('who-am-i').hidden = false;
  codeStep(false);
  if (session.recovery_codes_left !== undefined) {
    status(`You logged on with a recovery code: ${session.recovery_codes_left} left. Make new ones on your account page.`, session.recovery_codes_left < 3);
  }
  enrolFirst(session.enrol);
  if (!session.enrol) show('calendar');
}

// Until two-factor log-on is on, a sysop of a board with that rule sees only the account page.
function enrolFirst(on) {
  state.enrol = on;
  $('enrol-notice').hidden = !on;
  for (const tab of document.querySelectorAll('.tab')) if (!tab.classList.contains('mine')) tab.hidden = on;
  if (on) show('me');
}

// The second step of the log-on: the password was right, the account asks for a code.
function codeStep(on) {
  $('logon-form').hidden = on;
  $('code-form').hidden = !on;
  if (!on) state.attempt = '';
  else $('logon-code').focus();
}

$('logon-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('logon-error').textContent = 'Checking…';
  try {
    const answer = await api('/api/login', { body: { userid: $('logon-userid').value, password: $('logon-password').value } });
    $('logon-password').value = '';
    $('logon-error').textContent = '';
    if (answer.code_needed) {
      state.attempt = answer.attempt;
      codeStep(true);
      return;
    }
    showDashboard(answer);
  } catch (e) {
    $('logon-error').textContent = e.message;
  }
});

$('code-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('logon-error').textContent = 'Checking…';
  const code = $('logon-code').value.trim();
  $('logon-code').value = '';
  try {
    const session = await api('/api/login/code', { body: { attempt: state.attempt, code } });
    $('logon-error').textContent = '';
    showDashboard(session);
  } catch (e) {
    // One code per log-on: a wrong one starts it again.
    codeStep(false);
    $('logon-error').textContent = e.message;
  }
});

$('code-cancel').addEventListener('click', () => { codeStep(false); $('logon-error').textContent = ''; });

$('logout').addEventListener('click', async () => {
  try { await api('/api/logout', { body: {} }); } catch (e) { /* logged off either way */ }
  showLogon();
});

// ---- Views ----

const loaders = { calendar: loadCalendar, tonight: loadTonight, who: openWho, audit: loadAudit, accounts: loadAccounts, sessions: loadSessions, me: loadMe };

function show(view) {
  for (const tab of document.querySelectorAll('.tab')) {
    if (tab.dataset.view === view) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  for (const section of document.querySelectorAll('.view')) section.hidden = section.id !== 'view-' + view;
  if (view !== 'who' && state.who) { state.who.close(); state.who = null; }
  status('');
  loaders[view]().catch((e) => status(e.message, true));
}

for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => show(tab.dataset.view));

function pager(container, data, cursors, onPage) {
  container.replaceChildren();
  if (data.more) cursors[data.page + 1] = String(data.next);
  if (data.page <= 0 && !data.more) return;
  const prev = el('button', { type: 'button', text: 'Previous', disabled: data.page <= 0 });
  const next = el('button', { type: 'button', text: 'Next', disabled: !data.more });
  prev.addEventListener('click', () => onPage(data.page - 1));
  next.addEventListener('click', () => onPage(data.page + 1));
  container.append(prev, el('span', { text: `page ${data.page + 1}` }), next);
}

// ---- The vacation calendar ----

function dayNumber(iso) {
  const [y, m, d] = iso.split('-').map(Number);
  return Date.UTC(y, m - 1, d) / 86400000;
}

async function loadCalendar() {
  const params = { page: state.calendarPage, after: state.cursors.calendar[state.calendarPage] || '', user: $('calendar-user').value.trim() };
  if (state.year) { params.year = state.year; params.month = state.month; }
  const data = await api('/api/calendar?' + query(params));
  const [year, month] = data.month.split('-').map(Number);
  state.year = year; state.month = month;
  $('month-label').textContent = new Date(Date.UTC(year, month - 1, 1)).toLocaleDateString('en', { month: 'long', year: 'numeric', timeZone: 'UTC' });
  const first = dayNumber(data.month + '-01');
  const days = data.days;
  const today = dayNumber(data.today);
  const cal = $('calendar');
  cal.replaceChildren();
  const head = el('div', { class: 'cal-row head' }, el('div', { class: 'cal-user', text: 'User-ID' }));
  const numbers = el('div', { class: 'cal-track cal-days' });
  for (let d = 1; d <= days; d++) numbers.append(el('span', { text: String(d) }));
  head.append(numbers);
  cal.append(head);
  if (data.rows.length === 0) cal.append(el('div', { class: 'empty', text: params.user ? 'No vacation of a user-ID like that.' : 'No vacation this month.' }));
  const pct = (n) => (100 * n / days) + '%';
  for (const row of data.rows) {
    // A vacation covers its start to the day before its end date; the bar is cut to the month.
    const from = Math.max(dayNumber(row.start), first);
    const to = Math.min(dayNumber(row.end), first + days);
    const track = el('div', { class: 'cal-track' });
    if (to > from) {
      track.append(el('div', {
        class: 'cal-bar ' + row.state, title: `${row.userid}: ${row.start} to ${row.end} (${row.state})`,
        style: { left: pct(from - first), width: pct(to - from) },
      }));
    }
    if (today >= first && today < first + days) track.append(el('div', { class: 'cal-today', style: { left: pct(today - first + 0.5) } }));
    const line = el('div', { class: 'cal-row', 'data-userid': row.userid, 'data-state': row.state },
      el('div', { class: 'cal-user', text: row.userid, title: `${row.start} to ${row.end}` }), track);
    cal.append(line);
  }
  pager($('calendar-pager'), data, state.cursors.calendar, (p) => { state.calendarPage = p; loadCalendar().catch((e) => status(e.message, true)); });
}

function moveMonth(by) {
  let m = state.month - 1 + by;
  state.year += Math.floor(m / 12);
  state.month = ((m % 12) + 12) % 12 + 1;
  state.calendarPage = 0;
  loadCalendar().catch((e) => status(e.message, true));
}
$('month-prev').addEventListener('click', () => moveMonth(-1));
$('month-next').addEventListener('click', () => moveMonth(1));
$('month-today').addEventListener('click', () => { state.year = 0; state.calendarPage = 0; loadCalendar().catch((e) => status(e.message, true)); });
$('calendar-form').addEventListener('submit', (event) => { event.preventDefault(); state.calendarPage = 0; loadCalendar().catch((e) => status(e.message, true)); });

// ---- Tonight ----

async function loadTonight() {
  const body = $('tonight').tBodies[0];
  body.replaceChildren(el('tr', {}, el('td', { text: 'Asking…' })));
  let data;
  try {
    data = await api('/api/tonight');
  } catch (e) {
    // The reason is shown in the status line.
    $('tonight-when').textContent = '';
    body.replaceChildren();
    throw e;
  }
  $('tonight-when').textContent = `The sweep of ${data.date}`;
  body.replaceChildren();
  // The command's own heading is the paragraph above.
  for (const line of data.lines.filter((l) => !/^the sweep of /.test(l))) body.append(el('tr', {}, el('td', { text: line })));
}

// ---- Who is on line ----

async function openWho() {
  if (state.who) return;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(`${scheme}//${location.host}/ws/who`);
  state.who = socket;
  socket.addEventListener('message', (event) => {
    const m = JSON.parse(event.data);
    if (m.type === 'lines') renderWho(m.lines);
    else if (m.type === 'result') status(m.message, !m.ok);
    else if (m.type === 'expired') showLogon(m.reason);
  });
  socket.addEventListener('close', () => { if (state.who === socket) state.who = null; });
}

function whoAction(action, userid, text) {
  if (!state.who) return;
  state.who.send(JSON.stringify({ action, userid, text, csrf: state.csrf }));
}

function renderWho(lines) {
  const body = $('who').tBodies[0];
  body.replaceChildren();
  if (lines.length === 0) body.append(el('tr', {}, el('td', { colSpan: 7, class: 'empty', text: 'Nobody is on line.' })));
  for (const l of lines) {
    const cells = [l.channel >= 0 ? String(l.channel) : '–', l.userid || '(logging on)', l.where, l.idle + ' s', l.address, l.since];
    const row = el('tr', { 'data-userid': l.userid });
    for (const c of cells) row.append(el('td', { text: c }));
    const actions = el('td');
    if (l.userid) {
      const send = el('button', { type: 'button', text: 'Send…' });
      send.addEventListener('click', () => { $('send-userid').value = l.userid; $('send-text').focus(); });
      const kick = el('button', { type: 'button', text: 'Kick' });
      kick.addEventListener('click', () => { if (confirm(`End the session of ${l.userid}?`)) whoAction('kick', l.userid); });
      actions.append(send, kick);
    }
    row.append(actions);
    body.append(row);
  }
}

$('send-form').addEventListener('submit', (event) => {
  event.preventDefault();
  whoAction('send', $('send-userid').value, $('send-text').value);
  $('send-text').value = '';
});

// ---- The audit trail ----

async function loadAudit() {
  const data = await api('/api/audit?' + query({ page: state.auditPage, before: state.cursors.audit[state.auditPage] || '', text: $('audit-text').value.trim(), user: $('audit-user').value.trim() }));
  const body = $('audit').tBodies[0];
  body.replaceChildren();
  if (data.entries.length === 0) body.append(el('tr', {}, el('td', { colSpan: 3, class: 'empty', text: 'No entry.' })));
  for (const e of data.entries) body.append(el('tr', {}, el('td', { text: e.time }), el('td', { text: e.brief }), el('td', { text: e.detail })));
  pager($('audit-pager'), data, state.cursors.audit, (p) => { state.auditPage = p; loadAudit().catch((x) => status(x.message, true)); });
}
$('audit-form').addEventListener('submit', (event) => { event.preventDefault(); state.auditPage = 0; loadAudit().catch((e) => status(e.message, true)); });

// ---- Accounts ----

async function loadAccounts() {
  const data = await api('/api/accounts?' + query({ page: state.accountsPage, after: state.cursors.accounts[state.accountsPage] || '', q: $('accounts-q').value.trim() }));
  const body = $('accounts').tBodies[0];
  body.replaceChildren();
  for (const a of data.accounts) {
    const link = el('a', { href: '#', text: a.userid });
    link.addEventListener('click', (event) => { event.preventDefault(); openAccount(a.userid).catch((e) => status(e.message, true)); });
    body.append(el('tr', { 'data-userid': a.userid }, el('td', {}, link), el('td', { text: a.class }), el('td', { text: String(a.days) }), el('td', { text: String(a.credits) }), el('td', { class: 'two-factor', text: a.two_factor ? 'on' : 'off' })));
  }
  pager($('accounts-pager'), data, state.cursors.accounts, (p) => { state.accountsPage = p; loadAccounts().catch((e) => status(e.message, true)); });
}
$('accounts-form').addEventListener('submit', (event) => { event.preventDefault(); state.accountsPage = 0; loadAccounts().catch((e) => status(e.message, true)); });

async function openAccount(userid) {
  const a = await api('/api/account?' + query({ userid }));
  const form = $('account-form');
  form.hidden = false;
  form.dataset.userid = a.userid;
  form.dataset.original = JSON.stringify({ class: a.class, days: String(a.days), credits: String(a.credits), keys: a.keys.join(',') });
  $('account-userid').textContent = a.userid;
  $('account-online').textContent = a.online ? '(on line)' : '';
  $('account-class').value = a.class;
  $('account-days').value = a.days;
  $('account-credits').value = a.credits;
  $('account-keys').value = a.keys.join(',');
  $('account-result').textContent = '';
  $('account-two-factor-state').textContent = 'Two-factor log-on ' + (a.two_factor ? 'on' : 'off');
  $('account-two-factor-off').hidden = !a.two_factor || a.userid === state.userid;
}

// For a member who lost both the phone and the recovery codes.
$('account-two-factor-off').addEventListener('click', async () => {
  const userid = $('account-form').dataset.userid;
  if (!confirm(`Turn off two-factor log-on of ${userid}? The account then logs on with its password alone.`)) return;
  try {
    const answer = await api('/api/account/two-factor-off', { body: { userid } });
    await openAccount(userid);
    $('account-result').textContent = answer.out;
    await loadAccounts();
  } catch (e) {
    $('account-result').textContent = e.message;
  }
});

$('account-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = $('account-form');
  const original = JSON.parse(form.dataset.original);
  const now = { class: $('account-class').value.trim(), days: $('account-days').value.trim(), credits: $('account-credits').value.trim(), keys: $('account-keys').value.trim() };
  // Only what was changed is sent, as the command would be typed.
  const change = { userid: form.dataset.userid };
  for (const k of Object.keys(now)) if (now[k] !== original[k]) change[k] = now[k];
  if (Object.keys(change).length === 1) { $('account-result').textContent = 'Nothing changed.'; return; }
  try {
    const answer = await api('/api/account', { body: change });
    $('account-result').textContent = answer.out || 'Changed.';
    await openAccount(form.dataset.userid);
    $('account-result').textContent = answer.out || 'Changed.';
    await loadAccounts();
  } catch (e) {
    $('account-result').textContent = e.message;
  }
});

// ---- Sessions on the dashboard ----

async function loadSessions() {
  const data = await api('/api/sessions');
  const body = $('sessions').tBodies[0];
  body.replaceChildren();
  for (const s of data.sessions) {
    const end = el('button', { type: 'button', text: s.yours ? 'End (yours)' : 'End' });
    end.addEventListener('click', async () => {
      if (!confirm(`End the session of ${s.userid}?`)) return;
      try {
        const answer = await api('/api/sessions/end', { body: { id: s.id } });
        status(answer.out);
        await loadSessions();
      } catch (e) {
        status(e.message, true);
      }
    });
    body.append(el('tr', { 'data-session': s.id }, el('td', { text: s.userid }), el('td', { text: s.address }), el('td', { text: s.since }), el('td', { text: s.idle + ' s' }), el('td', {}, end)));
  }
}

// ---- Your account ----

async function loadMe() {
  const me = await api('/api/me');
  $('me-userid').textContent = me.userid;
  $('me-class').textContent = me.class;
  $('me-days').textContent = String(me.days);
  $('me-credits').textContent = String(me.credits);
  $('me-two-factor').textContent = me.two_factor ? `on (${me.recovery_codes_left} recovery codes left)` : (me.rule === 'off' ? 'off on this board' : 'off');
  $('codes-left').textContent = String(me.recovery_codes_left);
  $('two-factor-on-part').hidden = !me.two_factor;
  $('two-factor-off-part').hidden = me.two_factor || me.rule === 'off';
  if (me.two_factor) $('enrol-form').hidden = true;
  if (state.enrol && !me.enrol) enrolFirst(false);
}

function meResult(text, isError) {
  $('me-result').textContent = text || '';
  $('me-result').className = isError ? 'error' : '';
}

function showRecoveryCodes(codes) {
  $('recovery-list').replaceChildren(...codes.map((c) => el('li', {}, el('code', { text: c }))));
  $('recovery-codes').hidden = false;
}

$('password-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { current: $('password-current').value, password: $('password-new').value, again: $('password-again').value };
  for (const id of ['password-current', 'password-new', 'password-again']) $(id).value = '';
  $('password-result').textContent = 'Checking…';
  try {
    const answer = await api('/api/me/password', { body });
    $('password-result').textContent = answer.message;
  } catch (e) {
    $('password-result').textContent = e.message;
  }
});

$('enrol-begin').addEventListener('click', async () => {
  try {
    const e = await api('/api/me/two-factor', { body: {} });
    $('enrol-uri').textContent = e.uri;
    $('enrol-secret').textContent = e.secret;
    $('enrol-form').hidden = false;
    $('recovery-codes').hidden = true;
    $('enrol-code').focus();
    meResult('');
  } catch (x) {
    meResult(x.message, true);
  }
});

$('enrol-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = $('enrol-code').value.trim();
  $('enrol-code').value = '';
  try {
    const answer = await api('/api/me/two-factor/confirm', { body: { code } });
    $('enrol-uri').textContent = '';
    $('enrol-secret').textContent = '';
    $('enrol-form').hidden = true;
    showRecoveryCodes(answer.recovery_codes);
    meResult('Two-factor log-on is on.');
    await loadMe();
  } catch (x) {
    meResult(x.message, true);
  }
});

$('new-codes-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = $('new-codes-code').value.trim();
  $('new-codes-code').value = '';
  meResult('Checking…');
  try {
    const answer = await api('/api/me/recovery-codes', { body: { code } });
    showRecoveryCodes(answer.recovery_codes);
    meResult('New recovery codes made; the old ones are void.');
    await loadMe();
  } catch (x) {
    meResult(x.message, true);
  }
});

$('two-factor-off-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { password: $('off-password').value, code: $('off-code').value.trim() };
  $('off-password').value = '';
  $('off-code').value = '';
  meResult('Checking…');
  try {
    const answer = await api('/api/me/two-factor/off', { body });
    $('recovery-codes').hidden = true;
    meResult(answer.message);
    if (answer.enrol) enrolFirst(true);
    await loadMe();
  } catch (x) {
    meResult(x.message, true);
  }
});

// ---- Start ----

api('/api/session').then(showDashboard).catch(() => showLogon());
