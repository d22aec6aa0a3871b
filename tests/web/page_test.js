// The board's page in a real browser: Debian's chromium, headless, driven by
// puppeteer-core (from the lockfile, installed into the build tree; it never
// downloads a browser), against the emulator's --web server. Each case runs
// in real time and, where the speed matters, with --fast.
//
//   node page_test.js SIM FIRMWARE_DIR WEB_DIR
'use strict';

const { spawn, spawnSync } = require('child_process');
const path = require('path');
const fs = require('fs');
const os = require('os');

const [sim, firmware, webDir] = process.argv.slice(2).map(p => path.resolve(p));
const puppeteer = require(path.join(webDir, 'node_modules', 'puppeteer-core'));
const screenshotPath = path.join(webDir, 'screenshot.png');

const sleep = ms => new Promise(r => setTimeout(r, ms));

// The emulator with its page on a free port; resolves once it says where.
function startSim(args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(sim, ['--web', '0', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stdout.resume();
    proc.stderr.on('data', d => {
      stderr += d;
      const m = /web: the board's page is at (http:\/\/127\.0\.0\.1:(\d+)\/)/.exec(stderr);
      const g = /gdb: listening on 127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m && (!args.includes('--gdb') || g)) resolve({ proc, url: m[1], gdbPort: g && g[1], stderr: () => stderr });
    });
    proc.on('exit', code => reject(new Error(`the emulator ended (status ${code}) before serving: ${stderr}`)));
  });
}

function stopSim(s) {
  return new Promise(resolve => {
    if (s.proc.exitCode !== null) return resolve();
    s.proc.on('exit', resolve);
    s.proc.kill('SIGTERM');
  });
}

const consoleHas = (page, text, timeout = 20000) =>
  page.waitForFunction(t => window.board && window.board.consoleText().includes(t), { timeout }, text);
const frame = page => page.evaluate(() => window.board.frame);

// Holds a button on the page with the mouse for `ms`, as a user would.
async function click(page, selector, ms = 80) {
  const box = await (await page.$(selector)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await sleep(ms);
  await page.mouse.up();
}

const cases = [];
const test = (name, speeds, body) => {
  for (const fast of speeds) cases.push({ name: `${name} (${fast ? '--fast' : 'real time'})`, fast, body });
};

test('the page shows the banner, the time lines, the clocks and frames', [false, true], async (browser, fast) => {
  const s = await startSim([...(fast ? ['--fast'] : []), path.join(firmware, 'rtc_alarm.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    // With --fast the board is far past its banner by the time the page
    // connects, and the page shows UART0's last 64 KiB: time lines.
    if (!fast) await consoleHas(page, 'the main is running');
    await consoleHas(page, fast ? 'RTC TIME :    8-1' : 'RTC TIME :    8-10-30 - WED - 11:55:3');
    const f = await frame(page);
    if (!(f.time > 0) || f.fclk !== 405000000 || f.baud[0] !== 119398) throw new Error(`frame: ${JSON.stringify(f).slice(0, 300)}`);
    const clocks = await page.$eval('#clocks', e => e.textContent);
    if (!clocks.includes('FCLK 405 MHz') || !clocks.includes('uart0 119398 baud')) throw new Error(`clocks: ${clocks}`);
    await sleep(1200);
    const fps = await page.evaluate(() => window.board.fps);
    if (fps < 5 || fps > 40) throw new Error(`${fps} frames a second`);
    const speed = (await frame(page)).speed;
    if (fast ? speed < 10 : Math.abs(speed - 1) > 0.5) throw new Error(`speed ${speed} against real time`);
  } finally {
    await stopSim(s);
  }
});

test('a line typed into the page reaches the console example, which answers', [false, true], async (browser, fast) => {
  const s = await startSim([...(fast ? ['--fast'] : []), path.join(firmware, 'console.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    await consoleHas(page, 'What is your name?');
    await page.click('#term');
    await page.keyboard.type('Ada');
    await page.keyboard.press('Backspace');  // the page sends it as BS, which the line editor erases on
    await page.keyboard.type('a\r');
    await consoleHas(page, 'Hello, Ada. A number?');
    await page.keyboard.type('12\r');
    await consoleHas(page, '12 squared is 144');
  } finally {
    await stopSim(s);
  }
});

test('a click on EINT0 runs the buttons example\'s handler and the LEDs follow', [false, true], async (browser, fast) => {
  const s = await startSim([...(fast ? ['--fast'] : []), path.join(firmware, 'buttons.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    await consoleHas(page, 'press EINT0 to count');
    const lit = () => page.$$eval('#leds .led', leds => leds.map(l => l.classList.contains('lit') ? 1 : 0).join(''));
    await page.waitForSelector('#buttons button[data-name="EINT0"]');
    await click(page, '#buttons button[data-name="EINT0"]');
    await consoleHas(page, 'EINT0: LEDs 1');
    await page.waitForFunction(() => document.querySelectorAll('#leds .led.lit').length === 1, { timeout: 15000 });
    await click(page, '#buttons button[data-name="EINT0"]');
    await consoleHas(page, 'EINT0: LEDs 2');
    await page.waitForFunction(() => document.querySelectorAll('#leds .led')[1].classList.contains('lit'), { timeout: 15000 });
    if ((await lit()) !== '0100') throw new Error(`LEDs after two presses: ${await lit()}`);
    await click(page, '#buttons button[data-name="EINT2"]');
    await consoleHas(page, 'EINT2: LEDs off');
    await page.waitForFunction(() => document.querySelectorAll('#leds .led.lit').length === 0, { timeout: 15000 });
  } finally {
    await stopSim(s);
  }
});

// gdb's `monitor time` of the held board: its instruction count.
function gdbInstructions(port) {
  const run = spawnSync('gdb-multiarch', ['-nx', '-batch', '-ex', `target remote 127.0.0.1:${port}`,
                                          '-ex', 'monitor time', '-ex', 'detach'], { encoding: 'utf8', timeout: 30000 });
  const out = run.stdout + run.stderr;  // the monitor's answer comes on gdb's standard error
  const m = /board time ([0-9.]+) s, (\d+) instructions retired/.exec(out);
  if (!m) throw new Error(`monitor time said: ${out}`);
  return { time: Number(m[1]), instructions: Number(m[2]) };
}

test('pause-at holds the board at its instant, as gdb\'s monitor time says; a step is one instruction', [false, true],
     async (browser, fast) => {
  const s = await startSim([...(fast ? ['--fast'] : []), '--gdb', '0', path.join(firmware, 'rtc_alarm.elf')]);
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    await page.goto(s.url);
    // Held at a set board time: 6 s, while the buzzer sounds, in real
    // time; with --fast, 20,000 s after the instant the page first sees
    // (some 2 s of the wall clock: the command must come before it).
    await page.waitForFunction(() => window.board.frame && window.board.frame.time > 0);
    const at = fast ? Math.ceil((await frame(page)).time) + 20000 : 6;
    await page.type('#pause-at-time', String(at));
    await page.click('#pause-at');
    await page.waitForFunction(() => window.board.frame.paused, { timeout: 15000 });
    const held = await frame(page);
    // The first instruction boundary at or after the instant (an instruction is 2.5 ns at 405 MHz).
    if (!(held.time >= at && held.time < at + 1e-6)) throw new Error(`held at ${held.time} s, not at ${at} s`);
    await sleep(500);
    const later = await frame(page);
    if (later.instructions !== held.instructions || later.time !== held.time)
      throw new Error(`board time moved while paused: ${held.time} -> ${later.time}`);
    if (!fast) {
      const buzzer = await page.$eval('#buzzer-hz', e => e.textContent);
      if (!/^37\d\d\.\d Hz$/.test(buzzer)) throw new Error(`the buzzer reads '${buzzer}' at ${held.time} s`);
      await page.screenshot({ path: screenshotPath });
      console.log(`screenshot at ${held.time.toFixed(6)} s of board time (${held.instructions} instructions)`);
    }
    await page.click('#step');
    await page.waitForFunction(n => window.board.frame.instructions === n + 1, { timeout: 15000 }, held.instructions);
    const stepped = await frame(page);
    const gdb = gdbInstructions(s.gdbPort);
    if (gdb.instructions !== stepped.instructions || Math.abs(gdb.time - stepped.time) > 1e-8)
      throw new Error(`the page says ${stepped.instructions} instructions at ${stepped.time} s, gdb ${gdb.instructions} at ${gdb.time} s`);
    // gdb's detach lets the board run on, as it always does.
    await page.waitForFunction(n => window.board.frame.instructions > n, { timeout: 15000 }, stepped.instructions);
  } finally {
    await stopSim(s);
  }
});

test('the speed control: as fast as possible, and back to real time', [false], async browser => {
  const s = await startSim([path.join(firmware, 'rtc_alarm.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    await page.waitForFunction(() => window.board.frame && window.board.frame.paced && window.board.frame.time > 0.5);
    await page.select('#speed-select', 'fast');
    await page.waitForFunction(() => !window.board.frame.paced && window.board.frame.speed > 10, { timeout: 15000 });
    await page.select('#speed-select', 'real');
    await page.waitForFunction(() => window.board.frame.paced, { timeout: 15000 });
    await sleep(1000);
    const speed = (await frame(page)).speed;
    if (Math.abs(speed - 1) > 0.5) throw new Error(`speed ${speed} back in real time`);
  } finally {
    await stopSim(s);
  }
});

test('Pause holds the board where it is, Continue lets it go', [false, true], async (browser, fast) => {
  const s = await startSim([...(fast ? ['--fast'] : []), path.join(firmware, 'rtc_alarm.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    await page.waitForFunction(() => window.board.frame && window.board.frame.time > 0.2);
    await page.click('#pause');
    await page.waitForFunction(() => window.board.frame.paused, { timeout: 15000 });
    const held = await frame(page);
    await sleep(500);
    if ((await frame(page)).instructions !== held.instructions) throw new Error('the board ran while paused');
    if ((await page.$eval('#state', e => e.textContent)) !== 'paused') throw new Error('the page does not say paused');
    await page.click('#continue');
    await page.waitForFunction(n => !window.board.frame.paused && window.board.frame.instructions > n, { timeout: 15000 },
                               held.instructions);
  } finally {
    await stopSim(s);
  }
});

test('reset restarts the program: the banner again', [false], async browser => {
  const s = await startSim([path.join(firmware, 'rtc_alarm.elf')]);
  try {
    const page = await browser.newPage();
    await page.goto(s.url);
    await consoleHas(page, 'RTC TIME');
    await page.click('#reset');
    await page.waitForFunction(() => window.board.consoleText().split('the main is running').length === 3, { timeout: 15000 });
  } finally {
    await stopSim(s);
  }
});

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  let passed = 0, failed = 0;
  for (const c of cases) {
    const started = Date.now();
    try {
      await c.body(browser, c.fast);
      ++passed;
      console.log(`ok - ${c.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      ++failed;
      console.log(`not ok - ${c.name}: ${e.message}`);
    }
  }
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(`screenshot: ${screenshotPath}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch(e => { console.error(e); process.exit(1); });
