// The board's page: one WebSocket to the emulator (/ws on this page's own
// server). The emulator sends a greeting (the buttons, UART0's recent
// bytes), then frames of the board's state; the page sends one command per
// message (key, press, release, watch, unwatch, pause, continue, step,
// reset, speed).
'use strict';

const $ = id => document.getElementById(id);
const DAYS = ['', 'SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
const hex2 = n => n.toString(16).padStart(2, '0');
const mhz = hz => (hz / 1e6).toFixed(hz % 1e6 ? 3 : 0) + ' MHz';

const term = new Terminal({ convertEol: true, cursorBlink: true, fontSize: 13, scrollback: 5000,
                            theme: { background: '#11151a' } });
term.open($('term'));
const trace = new LogicTrace($('trace'));

// What tests and the benchmark read: the last frame, the frames counted,
// and the terminal's text.
const board = window.board = {
  frame: null, frames: 0, fps: 0, connected: false, errors: [],
  consoleText() {
    const b = term.buffer.active, lines = [];
    for (let i = 0; i < b.length; ++i) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  },
};

let ws = null, consoleEnd = 0, lastTo = -1;

function send(command) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(command);
}

// UART0's bytes, each a character code 0-255; those the terminal already has are skipped.
function writeConsole(at, data) {
  if (at > consoleEnd) term.write(`\r\n[... ${at - consoleEnd} bytes not received ...]\r\n`);
  const skip = Math.max(0, consoleEnd - at);
  if (skip >= data.length) return;
  const bytes = new Uint8Array(data.length - skip);
  for (let i = skip; i < data.length; ++i) bytes[i - skip] = data.charCodeAt(i);
  term.write(bytes);
  consoleEnd = at + data.length;
}

function hello(message) {
  const buttons = $('buttons');
  if (!buttons.children.length) {
    for (const name of message.buttons) {
      const b = document.createElement('button');
      b.textContent = name;
      b.dataset.name = name;
      const release = () => { if (b.classList.contains('held')) { b.classList.remove('held'); send('release ' + name); } };
      b.addEventListener('pointerdown', e => { b.setPointerCapture(e.pointerId); b.classList.add('held'); send('press ' + name); });
      b.addEventListener('pointerup', release);
      b.addEventListener('pointercancel', release);
      b.addEventListener('lostpointercapture', release);
      buttons.appendChild(b);
    }
  }
  trace.clear();  // a first greeting, or one after frames were lost
  lastTo = -1;
  writeConsole(message.console.at, message.console.data);
}

function showLeds(frame) {
  const leds = $('leds');
  if (!leds.children.length) {
    for (let i = 0; i < 4; ++i) {
      const d = document.createElement('div');
      d.className = 'led';
      d.dataset.pin = 'GPF' + (4 + i);
      d.innerHTML = `<div class="lamp"></div>LED${i}<br>GPF${4 + i}`;
      leds.appendChild(d);
    }
  }
  frame.signals.slice(0, 4).forEach((s, i) => leds.children[i].classList.toggle('lit', s.level === 0));
}

function showFrame(frame) {
  board.frame = frame;
  board.frames += 1;
  $('time').textContent = frame.time.toFixed(3);
  $('speed').textContent = frame.paused ? 'paused' : frame.speed >= 10 ? Math.round(frame.speed) + 'x' : frame.speed.toFixed(2) + 'x';
  $('mode').textContent = frame.asleep ? 'asleep' : frame.mode;
  const state = $('state');
  state.textContent = frame.paused ? 'paused' : 'running';
  state.className = 'state ' + (frame.paused ? 'paused' : 'running');
  showLeds(frame);
  const buzzer = $('buzzer');
  buzzer.textContent = frame.buzzer.on ? 'sounding' : 'silent';
  buzzer.classList.toggle('on', frame.buzzer.on);
  $('buzzer-hz').textContent = frame.buzzer.on ? frame.buzzer.hz.toFixed(1) + ' Hz' : '';
  sound(frame.buzzer.on ? frame.buzzer.hz : 0);
  const [year, month, date, day, hour, min, sec] = frame.rtc;
  // The registers as they hold them: BCD, which is what the chip counts in
  // (a program that stores decimal values shows them here as it stored them).
  $('rtc').textContent = `${hex2(year)}-${hex2(month)}-${hex2(date)} ${DAYS[day] || 'day ' + day} ` +
                         `${hex2(hour)}:${hex2(min)}:${hex2(sec)}\n` +
                         `BCDYEAR ${hex2(year)} BCDMON ${hex2(month)} BCDDATE ${hex2(date)} BCDDAY ${day}\n` +
                         `BCDHOUR ${hex2(hour)} BCDMIN ${hex2(min)} BCDSEC ${hex2(sec)}`;
  $('clocks').textContent = `FCLK ${mhz(frame.fclk)}\nHCLK ${mhz(frame.hclk)}\nPCLK ${mhz(frame.pclk)}\n` +
                            frame.baud.map((b, i) => `uart${i} ${b} baud`).join('\n') +
                            (frame.keysDropped ? `\n${frame.keysDropped} keys lost: typed faster than UART0 takes them` : '');
  $('speed-select').value = frame.paced ? 'real' : 'fast';
  for (const b of $('buttons').children) {
    const s = frame.signals.find(x => x.name === b.dataset.name);
    b.title = s ? `${b.dataset.name}: pin ${s.level ? 'high' : 'low'}` : b.dataset.name;
  }
  writeConsole(frame.console.at, frame.console.data);
  if (frame.time > lastTo || frame.time < lastTo - 1) {  // a frame already seen (the greeting's) adds nothing
    if (frame.time < lastTo) trace.clear();
    trace.add(frame);
    lastTo = frame.time;
  }
}

// The buzzer through Web Audio, once the user has asked for it (a browser
// starts no sound unasked).
let audio = null, oscillator = null;
function sound(hz) {
  if (!$('sound').checked) hz = 0;
  if (hz && !audio) {
    audio = new AudioContext();
    oscillator = audio.createOscillator();
    const gain = audio.createGain();
    gain.gain.value = 0.08;
    oscillator.type = 'square';
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start();
    audio.suspend();
  }
  if (!audio) return;
  if (hz) {
    oscillator.frequency.setValueAtTime(Math.min(hz, 20000), audio.currentTime);
    if (audio.state !== 'running') audio.resume();
  } else if (audio.state === 'running') {
    audio.suspend();
  }
}

function connect() {
  ws = new WebSocket(`ws://${location.host}/ws`);
  ws.onopen = () => { board.connected = true; };
  ws.onmessage = e => {
    const message = JSON.parse(e.data);
    if (message.type === 'hello') hello(message);
    else if (message.type === 'frame') showFrame(message);
    else if (message.type === 'error') { board.errors.push(message.message); $('message').textContent = message.message; }
  };
  ws.onclose = () => {
    board.connected = false;
    const state = $('state');
    state.textContent = 'the emulator is gone';
    state.className = 'state gone';
  };
}

term.onData(data => send('key ' + data.replace(/\x7f/g, '\b')));  // Backspace as BS, as on the terminal
for (const id of ['pause', 'continue', 'step', 'reset']) $(id).addEventListener('click', () => send(id));
$('pause-at').addEventListener('click', () => { const t = $('pause-at-time').value.trim(); if (t) send('pause-at ' + t + 's'); });
$('speed-select').addEventListener('change', e => send('speed ' + e.target.value));
$('window').addEventListener('change', e => { trace.window = Number(e.target.value); });
$('watch').addEventListener('click', () => { const pin = $('watch-pin').value.trim(); if (pin) send('watch ' + pin); });
$('sound').addEventListener('change', () => sound(board.frame && board.frame.buzzer.on ? board.frame.buzzer.hz : 0));

// Frames counted over each second of the wall clock; the trace drawn at the display's pace.
setInterval(() => { board.fps = board.frames - (board.counted || 0); board.counted = board.frames; $('fps').textContent = board.fps; }, 1000);
(function draw() { trace.draw(); requestAnimationFrame(draw); })();
connect();
