// The terminal page: xterm.js joined to the board over a WebSocket. What is typed goes to the
// board as it is typed; the board echoes it and edits the line, as over telnet.
'use strict';

// Global, so that the browser tests can read the screen.
const term = (window.term = new window.Terminal({ cursorBlink: true, scrollback: 2000, fontSize: 15 }));
const fit = new window.FitAddon.FitAddon();
term.loadAddon(fit);
term.open(document.getElementById('screen'));
let socket = null;

function sendSize() {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify({ type: 'size', columns: term.cols, rows: term.rows }));
  }
}

function refit() {
  try { fit.fit(); } catch (e) { /* not laid out yet */ }
  sendSize();
}

function call() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(`${scheme}//${location.host}/ws/terminal`);
  document.getElementById('state').textContent = 'Connecting…';
  document.getElementById('again').hidden = true;
  socket.addEventListener('open', () => {
    document.getElementById('state').textContent = 'Connected';
    refit();
    term.focus();
  });
  socket.addEventListener('message', (event) => term.write(event.data));
  socket.addEventListener('close', () => {
    document.getElementById('state').textContent = 'Connection closed';
    document.getElementById('again').hidden = false;
    term.write('\r\n[Connection closed]\r\n');
  });
}

term.onData((data) => {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'input', data }));
});
window.addEventListener('resize', refit);
document.getElementById('again').addEventListener('click', () => { term.reset(); call(); });
refit();
call();
