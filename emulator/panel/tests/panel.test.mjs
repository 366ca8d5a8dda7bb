// The front panel in a real browser: the system's headless Chromium driven
// by puppeteer-core, against `tavrel-emu IMAGE --serve` on the real image.
// Every check is on what the page shows (text and attributes).
//
// Environment: TAVREL_EMU, TAVREL_ELF (required), TAVREL_CHROMIUM (default:
// chromium on PATH), TAVREL_ARTEFACTS (screenshots; default: ./artefacts),
// TAVREL_BROWSER_PART (default: every case).
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const EMU = process.env.TAVREL_EMU;
const ELF = process.env.TAVREL_ELF;
const CHROMIUM = process.env.TAVREL_CHROMIUM || 'chromium';
const ARTEFACTS = process.env.TAVREL_ARTEFACTS || path.resolve('artefacts');
const START = 1359000;
const STEP = 9000;

assert.ok(EMU && ELF, 'TAVREL_EMU and TAVREL_ELF name the emulator and the image');
mkdirSync(ARTEFACTS, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The cases that hold a figure to the wall clock (a rate, a pace, a latency,
// a lease) are
// declared with `paceTest`: the suite runs them in a test of their own that
// runs alone (TAVREL_BROWSER_PART=pace), and the others, with `test`, beside
// the rest of the suite (=rest); unset, every case runs. The page's first
// load is in both, as every case after it needs the page. Each case starts
// from a state it brings about or waits for (1359 kHz running, or a
// frequency the button stepped away from it), never from the length of the
// case before it, so that either part runs its cases in the order of the
// file; a case of the rest part waits on what the board does or on emulated
// time, which a busy host slows down but does not cut short.
const PART = process.env.TAVREL_BROWSER_PART || 'all';
assert.ok(['all', 'pace', 'rest'].includes(PART), `TAVREL_BROWSER_PART=${PART}: all, pace or rest`);
const test = (name, fn) => nodeTest(name, { skip: PART === 'pace' && 'a case of TAVREL_BROWSER_PART=rest' }, fn);
const paceTest = (name, fn) => nodeTest(name, { skip: PART === 'rest' && 'a case of TAVREL_BROWSER_PART=pace' }, fn);
const everyPartTest = (name, fn) => nodeTest(name, fn);

// A wall-clock figure (a rate, a pace, a latency) measured on a host the
// browser, the server and the page share: one stall of the host can spoil
// one measurement, so a figure that misses its bound is measured once more,
// and the second measurement must meet it. `measure` does the work and its
// own checks (those fail at once); `check` asserts the figure.
async function measuredTwice(measure, check) {
  const first = await measure();
  try {
    check(first);
    return;
  } catch (e) {
    if (!(e instanceof assert.AssertionError)) throw e;
    console.log(`# measured again after: ${e.message}`);
  }
  check(await measure());
}

// `tavrel-emu IMAGE --serve 127.0.0.1:0 ...`: the URL it prints.
function startServer(extra = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(EMU, [ELF, '--serve', '127.0.0.1:0', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`no URL printed: ${out}${err}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/front panel at (http:\/\/\S+)\s/);  // the whole URL
      if (m) {
        clearTimeout(timer);
        resolve({ proc, url: m[1], output: () => out + err });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`exited ${code}: ${out}${err}`)); });
  });
}

function exitOf(proc, ms) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null) return resolve(proc.exitCode);
    const timer = setTimeout(() => resolve('timeout'), ms);
    proc.once('exit', (code, signal) => { clearTimeout(timer); resolve(code ?? signal); });
  });
}

let server;
let browser;
let page;
let profile;

// The server and the browser start side by side.
before(async () => {
  profile = mkdtempSync(path.join(os.tmpdir(), 'tavrel-panel-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');  // root cannot use the sandbox
  const started = startServer().then((s) => { server = s; });
  started.catch(() => {});  // its failure is thrown below, once the browser is up
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: false, args, protocolTimeout: 30000, defaultViewport: { width: 1100, height: 900 } });
  page = await browser.newPage();
  await started;
});

after(async () => {
  await browser?.close();
  if (server && server.proc.exitCode === null) server.proc.kill('SIGKILL');
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const shot = (name, p = page) => p.screenshot({ path: path.join(ARTEFACTS, name), fullPage: true });
const attr = (sel, name) => page.$eval(sel, (e, n) => e.getAttribute(n), name);
const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());

// The readout shows `hz` (to the hertz), running, with both outputs enabled.
function showsRunning(hz, timeout = 10000) {
  return page.waitForFunction((want) => {
    const r = document.getElementById('clk0-readout');
    return r.dataset.state === 'running' && Math.round(Number(r.dataset.hz)) === want &&
      document.getElementById('outputs').dataset.enabled === 'true';
  }, { timeout, polling: 50 }, hz);
}

// Until `seconds` of emulated time have passed since `from` (seconds, as
// the page shows them): a wait on the board, however fast the host runs it.
function emulatedSince(from, seconds) {
  return page.waitForFunction((f, d) => Number(document.getElementById('emu-time').dataset.t) >= f + d,
    { timeout: 10000 + 2000 * seconds, polling: 50 }, from, seconds);
}
const emulatedNow = () => page.$eval('#emu-time', (e) => Number(e.dataset.t));
const requestedHz = () => page.$eval('#frequenza', (e) => Math.round(Number(e.dataset.hz)));

// A power cycle, seen through: the outputs go off, then 1359 kHz again.
async function powerCycle() {
  const off = page.waitForFunction(() => document.getElementById('clk0-readout').dataset.state === 'off',
    { timeout: 10000, polling: 'mutation' });
  await page.click('#power-cycle');
  await off;
  await showsRunning(START);
}

// Records every value the readout takes and whether, at that moment, the
// bus strip holds the transfer that made it; and the sampled levels.
async function startRecording() {
  await page.evaluate(() => {
    const rec = { readings: [], levels: [] };
    window.__rec = rec;
    const r = document.getElementById('clk0-readout');
    const sample = document.getElementById('sample');
    const note = () => {
      const hz = Math.round(Number(r.dataset.hz));
      const last = rec.readings[rec.readings.length - 1];
      if (r.dataset.state !== 'running' || (last && last.hz === hz)) return;
      const cells = Array.from(document.querySelectorAll('#bus-strip li[data-clk0]'));
      rec.readings.push({
        hz,
        shown: document.getElementById('readout-khz').textContent + document.getElementById('readout-hz').textContent,
        inStrip: cells.some((li) => Math.round(Number(li.dataset.clk0)) === hz),
      });
    };
    note();
    new MutationObserver(note).observe(r, { attributes: true });
    new MutationObserver(() => rec.levels.push(sample.dataset.level)).observe(sample, { attributes: true, attributeFilter: ['data-t'] });
  });
}
const recording = () => page.evaluate(() => window.__rec);

function assertWalk(readings, from, minSteps) {
  const hz = readings.map((r) => r.hz);
  assert.equal(hz[0], from, `starts at ${from}: ${hz}`);
  assert.ok(hz.length - 1 >= minSteps, `at least ${minSteps} steps: ${hz}`);
  for (let i = 1; i < readings.length; i++) {
    assert.equal(hz[i] - hz[i - 1], STEP, `9 kHz steps: ${hz}`);
    const want = `${Math.floor(hz[i] / 1000)}.${String(hz[i] % 1000).padStart(3, '0')}`;
    assert.equal(readings[i].shown, want, 'the readout text');
    assert.ok(readings[i].inStrip, `the transfer that made ${hz[i]} Hz is in the bus strip`);
  }
}

everyPartTest('the page loads and shows 1359 kHz with the outputs enabled after start-up', async () => {
  await page.goto(server.url, { waitUntil: 'domcontentloaded' });
  await showsRunning(START);
});

test('after start-up the page shows the channel, both outputs, the bus and the host load', async () => {
  await showsRunning(START);
  assert.equal(await text('#readout-khz'), '1359');
  assert.equal(await text('#readout-hz'), '.000');
  assert.equal(await text('#frequenza'), '1359.000');
  assert.equal(await text('#channel'), '86 of 0\u2013135');
  assert.equal(await text('#outputs-state'), 'enabled');
  assert.equal(await attr('#trace-clk0', 'data-state'), 'running');
  assert.equal(await attr('#trace-clk1', 'data-state'), 'running');
  assert.equal(await attr('#trace-clk0', 'data-inverted'), 'false');
  assert.equal(await attr('#trace-clk1', 'data-inverted'), 'true', 'CLK1 is the inverse');
  assert.equal(await attr('#panel', 'data-link'), 'live');
  assert.ok(Number(await attr('#bus-count', 'data-count')) > 0, 'the start-up transfers are counted');
  assert.ok(await page.$eval('#terminal-banner', (e) => e.hidden), 'no banner');
  // The load is measured over a window of wall-clock time: wait for the first.
  await page.waitForFunction(() => /^[0-9.]+ %$/.test(document.getElementById('host-load').textContent.trim()),
    { timeout: 5000, polling: 100 });
  assert.match(await text('#host-load'), /^[0-9.]+ %$/);
  await shot('panel-start.png');
});

// The steps of a hold are counted over emulated time, the time the firmware
// keeps: the button is let go once the board has run `seconds` with the pin
// pressed, however fast a busy host runs it.
async function holdFor(seconds, down, up, whileHeld = async () => {}) {
  await down();
  await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'true', { timeout: 2000 });
  await emulatedSince(await emulatedNow(), seconds);
  await whileHeld();
  await up();
  await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'false', { timeout: 2000 });
}

test('holding the button walks up in 9 kHz steps, each on the bus strip; releasing stops it', async () => {
  await showsRunning(START);
  await startRecording();
  const box = await (await page.$('#button')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await holdFor(1.0, () => page.mouse.down(), () => page.mouse.up(), () => shot('panel-held.png'));
  await emulatedSince(await emulatedNow(), 0.6);  // a step under way ends
  const atRelease = await recording();
  assertWalk(atRelease.readings, START, 4);
  assert.ok(atRelease.levels.includes('high'), `the firmware sampled the button held: ${atRelease.levels}`);
  const stoppedAt = atRelease.readings[atRelease.readings.length - 1].hz;
  await emulatedSince(await emulatedNow(), 1.0);
  const later = await recording();
  assert.equal(later.readings[later.readings.length - 1].hz, stoppedAt, 'no step after the release');
  assert.equal(await attr('#sample', 'data-level'), 'low', 'sampled released');
  assert.equal(Number(await attr('#frequenza', 'data-hz')), stoppedAt, 'the requested frequency is the one shown');
});

test('the space bar and a touch hold the button too', async () => {
  const from = Math.round(Number(await attr('#clk0-readout', 'data-hz')));
  await startRecording();
  await page.focus('#button');
  await holdFor(0.5, () => page.keyboard.down('Space'), () => page.keyboard.up('Space'));
  const box = await (await page.$('#button')).boundingBox();
  await holdFor(0.5, () => page.touchscreen.touchStart(box.x + box.width / 2, box.y + box.height / 2),
    () => page.touchscreen.touchEnd());
  await emulatedSince(await emulatedNow(), 0.6);
  assertWalk((await recording()).readings, from, 2);
});

test('reset brings back 1359 kHz, and emulated time goes on', async () => {
  // From a frequency the button stepped away from 1359 kHz: where the hold
  // cases left it, or held here until the firmware has stepped.
  if (await requestedHz() === START) {
    await showsRunning(START);
    await holdOn(page);
    await page.waitForFunction((f) => Math.round(Number(document.getElementById('frequenza').dataset.hz)) > f,
      { timeout: 10000, polling: 50 }, START).finally(() => page.mouse.up());
    await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'false', { timeout: 2000 });
  }
  assert.notEqual(await requestedHz(), START, 'stepped away from 1359 kHz before the reset');
  const before = Number(await attr('#emu-time', 'data-t'));
  await page.click('#reset');
  await page.waitForFunction((f) => Math.round(Number(document.getElementById('frequenza').dataset.hz)) === f,
    { timeout: 5000, polling: 50 }, START);
  await showsRunning(START);
  assert.equal(await text('#readout-khz'), '1359');
  assert.ok(Number(await attr('#emu-time', 'data-t')) > before);
});

test('after a power cycle or a reset no frequency is shown until the outputs are on', async () => {
  for (const key of ['#power-cycle', '#reset']) {
    await showsRunning(START);
    await page.evaluate(() => {
      const seen = [];
      window.__seen = seen;
      const r = document.getElementById('clk0-readout');
      const m = document.getElementById('band-marker');
      const note = () => seen.push({ hz: r.dataset.hz, state: r.dataset.state, text: r.textContent.replace(/\s+/g, ''),
        marker: m.dataset.visible, markerHz: m.dataset.hz });
      new MutationObserver(note).observe(r, { attributes: true, childList: true, subtree: true, characterData: true });
      new MutationObserver(note).observe(m, { attributes: true });
    });
    const t0 = await emulatedNow();
    await page.click(key);
    await emulatedSince(t0, 1.5);  // start-up: the outputs off, then 1359 kHz again
    await showsRunning(START);
    const seen = await page.evaluate(() => window.__seen);
    for (const v of seen) {
      if (v.hz !== '') assert.equal(Math.round(Number(v.hz)), START, `${key}: only 1359 kHz is ever shown: ${JSON.stringify(v)}`);
      if (v.marker === 'true') assert.equal(Math.round(Number(v.markerHz)), START, `${key}: marker ${JSON.stringify(v)}`);
      if (v.hz === '') assert.equal(v.text, '\u2013\u2013\u2013\u2013.\u2013\u2013\u2013kHz', `${key}: blank readout`);
    }
    if (key === '#power-cycle') assert.ok(seen.some((v) => v.state === 'off' && v.marker === 'none'), `${key}: the outputs were off for a while`);
  }
});

test('the space bar holds the button even with a switch focused; Enter toggles the switch', async () => {
  await showsRunning(START);
  await page.focus('#fault-nack');
  await page.keyboard.down('Space');
  await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'true', { timeout: 2000 });
  await page.keyboard.up('Space');
  await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'false', { timeout: 2000 });
  assert.equal(await page.$eval('#fault-nack', (e) => e.checked), false, 'the space bar did not toggle the switch');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('fault-nack').checked, { timeout: 2000 });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('fault-nack').checked, { timeout: 2000 });
  await powerCycle();
});

test('with the chip absent a reset leaves the outputs disabled while the loop runs', async () => {
  await page.click('label:has(#fault-chip-absent)');
  await page.waitForFunction(() => document.getElementById('absent-tag').dataset.on === 'true', { timeout: 2000 });
  assert.ok(await page.$eval('#fault-chip-absent', (e) => e.checked));
  const t0 = await emulatedNow();
  await page.click('#reset');
  await emulatedSince(t0, 1.2);  // start-up: the chip's initialisation fails
  const from = await requestedHz();
  const box = await (await page.$('#button')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const pressedAt = await emulatedNow();
  await page.mouse.down();
  // Held until the loop has stepped the requested frequency: within a hold
  // of 700 ms and the 300 ms after it, in emulated time.
  // (the emulated time of the snapshot that first shows the step)
  const steppedAt = await page.waitForFunction((f) => Math.round(Number(document.getElementById('frequenza').dataset.hz)) > f &&
    Number(document.getElementById('emu-time').dataset.t), { timeout: 10000, polling: 'mutation' }, from)
    .finally(() => page.mouse.up());
  const steppedAfter = (await steppedAt.jsonValue()) - pressedAt;
  console.log(`# chip absent: the loop stepped ${steppedAfter.toFixed(3)} s (emulated) after the press`);
  assert.ok(steppedAfter <= 1.0, `the loop stepped ${steppedAfter.toFixed(3)} s (emulated) after the press`);
  await page.waitForFunction(() => document.getElementById('button').dataset.pin === 'false', { timeout: 2000 });
  await emulatedSince(await emulatedNow(), 0.3);
  assert.equal(await attr('#outputs', 'data-enabled'), 'false');
  assert.equal(await text('#outputs-state'), 'no chip');
  assert.equal(await attr('#trace-clk0', 'data-state'), 'absent');
  assert.equal(await attr('#trace-clk1', 'data-state'), 'absent');
  assert.equal(await attr('#clk0-readout', 'data-state'), 'absent');
  assert.ok(Number(await attr('#frequenza', 'data-hz')) > START, 'the loop stepped the requested frequency');
  assert.equal(await attr('#bus-strip li:first-child', 'data-ack'), 'false', 'the bus shows the refusals');
  await shot('panel-chip-absent.png');
  await page.click('label:has(#fault-chip-absent)');
  await page.waitForFunction(() => document.getElementById('absent-tag').dataset.on === 'false', { timeout: 2000 });
  await powerCycle();
});

test('with SDA held low nothing reaches the chip and the output stays', async () => {
  assert.ok(!(await page.$eval('#fault-sda-stuck', (e) => e.disabled)));
  await showsRunning(START);
  await page.click('label:has(#fault-sda-stuck)');
  try {
    await page.waitForFunction(() => document.getElementById('fault-sda-stuck').checked, { timeout: 2000 });
    await sleep(300);  // a transfer under way ends
    const count = Number(await attr('#bus-count', 'data-count'));
    await sleep(1500);  // the loop's enable writes every 100 ms would show
    assert.equal(Number(await attr('#bus-count', 'data-count')), count, 'no transfer reached the chip');
    const state = await page.evaluate(() => fetch('/api/state').then((r) => r.json()));
    assert.equal(Math.round(Number(await attr('#clk0-readout', 'data-hz'))), START,
      `the chip keeps its output: ${JSON.stringify({ clk0: state.clk0, faults: state.faults, recent: state.bus.recent.slice(-3) })}`);
  } finally {
    if (await page.$eval('#fault-sda-stuck', (e) => e.checked)) await page.click('label:has(#fault-sda-stuck)');
    await page.waitForFunction(() => !document.getElementById('fault-sda-stuck').checked, { timeout: 2000 });
    await powerCycle();
  }
});

test('reads on a phone and in dark mode', async () => {
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const faceOf = (p) => p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--face').trim());
  await phone.goto(server.url, { waitUntil: 'domcontentloaded' });
  await phone.waitForFunction(() => document.getElementById('clk0-readout').dataset.state === 'running', { timeout: 10000 });
  const light = await faceOf(phone);
  await phone.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const dark = await faceOf(phone);
  assert.notEqual(dark, light, 'the dark scheme changes the faceplate');
  const fits = await phone.evaluate(() => {
    const r = document.getElementById('clk0-readout').getBoundingClientRect();
    return r.right <= window.innerWidth && document.documentElement.scrollWidth <= window.innerWidth;
  });
  assert.ok(fits, 'the readout fits the width of a phone');
  await shot('panel-phone-dark.png', phone);
  await phone.close();
});

test('a stopped firmware shows a banner', async () => {
  const stopped = await startServer(['--board', 'hsi-never-ready']);
  try {
    const p = await browser.newPage();
    await p.goto(stopped.url, { waitUntil: 'domcontentloaded' });
    await p.waitForFunction(() => !document.getElementById('terminal-banner').hidden, { timeout: 10000 });
    const banner = await p.$eval('#terminal-banner', (e) => e.textContent);
    assert.match(banner, /STOPPED/);
    assert.match(banner, /Error_Handler/);
    await shot('panel-stopped.png', p);
    await p.close();
  } finally {
    stopped.proc.kill('SIGTERM');
    assert.equal(await exitOf(stopped.proc, 5000), 0);
  }
});

// ---------------------------------------------------------------- the bench
test('pause stops emulated time, step runs one loop pass', async () => {
  await showsRunning(START);
  await page.click('#pause');
  await page.waitForFunction(() => document.getElementById('panel').dataset.paused === 'true', { timeout: 3000 });
  const t0 = Number(await attr('#emu-time', 'data-t'));
  await sleep(600);
  assert.equal(Number(await attr('#emu-time', 'data-t')), t0, 'paused: time stands still');
  const samples = Number(await attr('#sample', 'data-count'));
  await page.click('#step');
  await page.waitForFunction((n) => Number(document.getElementById('sample').dataset.count) === n + 1, { timeout: 3000 }, samples);
  const t1 = Number(await attr('#emu-time', 'data-t'));
  assert.ok(t1 > t0 && t1 - t0 < 0.2, `one pass of the loop: ${t0} -> ${t1}`);
  await sleep(300);
  assert.equal(Number(await attr('#sample', 'data-count')), samples + 1, 'one pass only');
  await shot('panel-paused-registers.png');
  await page.click('.key.speed[data-speed="1"]');
  await page.waitForFunction(() => document.getElementById('panel').dataset.paused === 'false', { timeout: 3000 });
});

paceTest('10x runs ten times as fast as 1x', async () => {
  await showsAnyRunning();
  // Emulated seconds in one wall second, as the page shows them.
  const oneSecond = async () => {
    const a = Number(await attr('#emu-time', 'data-t'));
    await sleep(1000);
    return Number(await attr('#emu-time', 'data-t')) - a;
  };
  const setSpeed = async (x) => {
    await page.click(`.key.speed[data-speed="${x}"]`);
    await page.waitForFunction((want) => document.getElementById('panel').dataset.speed === want &&
      document.getElementById('panel').dataset.paused === 'false', { timeout: 3000 }, String(x));
  };
  try {
    await setSpeed(10);
    await measuredTwice(oneSecond, (s) => assert.ok(s > 6 && s < 12, `10x: ${s.toFixed(2)} emulated seconds in one`));
  } finally {
    await setSpeed(1);  // the tests after this one run at 1x, whatever failed here
  }
  await measuredTwice(oneSecond, (s) => assert.ok(s > 0.8 && s < 1.2, `1x again: ${s.toFixed(2)}`));
});

test('the registers are decoded, a NACKed register and a chip power loss show on the bus and the plot', async () => {
  await showsRunning(START);
  assert.match(await page.$eval('#decoded', (e) => e.textContent), /PLL A.*ratio \d+\.\d+.*MHz/s);
  assert.match(await page.$eval('#described', (e) => e.textContent), /R3 0x00 all outputs enabled/);
  // NACK register 177 (the PLL reset a retune ends with): a step shows it refused.
  await page.$eval('#nack-reg', (e) => { e.value = '177'; });
  await page.click('label:has(#fault-nack-register) .slider');
  await page.waitForFunction(() => document.getElementById('fault-nack-register').checked, { timeout: 2000 });
  await holdOn(page);
  await page.waitForFunction(() => document.querySelector('#bus-strip li[data-reg="177"][data-ack="false"]') !== null, { timeout: 10000 })
    .finally(() => page.mouse.up());  // a failure here leaves no button held for the tests after it
  await page.click('label:has(#fault-nack-register) .slider');
  await page.waitForFunction(() => !document.getElementById('fault-nack-register').checked, { timeout: 2000 });
  // The chip alone loses power: its outputs go off while the firmware asks
  // for a frequency, which the plot shades; the event is marked.
  await page.click('#power-loss');
  await page.waitForFunction(() => Number(document.getElementById('freq-plot').dataset.differs) > 0 &&
    /chip power loss/.test(document.getElementById('plot-marks').textContent), { timeout: 10000 });
  await sleep(500);
  await shot('panel-plot-power-loss.png');
  // A reset at a time: pending, then done.
  const at = Number(await attr('#emu-time', 'data-t')) + 1;
  await page.$eval('#reset-at-t', (e, v) => { e.value = String(v); }, at);
  await page.click('#reset-at');
  await page.waitForFunction(() => document.getElementById('reset-pending').dataset.at !== '', { timeout: 2000 });
  await page.waitForFunction(() => /reset/.test(document.getElementById('plot-marks').textContent) &&
    document.getElementById('reset-pending').dataset.at === '', { timeout: 10000 });
  assert.ok(Number(await attr('#emu-time', 'data-t')) >= at);
  await powerCycle();
});

// The fact sheet: SYS_INIT is high while the chip initialises after a
// power-up, which sets SYS_INIT_STKY (and, with its PLLs back at power-on,
// LOL_A_STKY and LOL_B_STKY); the bit stays set until the host writes 0 to
// it, as the firmware does once it has programmed the chip again.
test('the status registers show a chip power loss until the firmware clears them', async () => {
  await showsRunning(START);
  const row = (name) => page.$eval(`#decoded tr[data-row="${name}"] td:last-child`, (e) => e.textContent);
  assert.equal(await row('sticky'), 'no event set', 'cleared after the programming');
  assert.equal(await row('mask'), 'no event masked');
  assert.match(await row('status'), /^(no event|[A-Z_ ]+) high, revision \d$/);
  await page.click('#pause');
  await page.waitForFunction(() => document.getElementById('panel').dataset.paused === 'true', { timeout: 3000 });
  try {
    // Time stands still: the chip is still initialising when the page shows it.
    await page.click('#power-loss');
    await page.waitForFunction(() => /^SYS_INIT_STKY LOL_B_STKY LOL_A_STKY set$/.test(
      document.querySelector('#decoded tr[data-row="sticky"] td:last-child').textContent), { timeout: 3000 });
    assert.match(await row('status'), /^SYS_INIT LOL_B LOL_A high, revision \d$/);
    assert.match(await text('#reg-status'), /sticky 0xe0/i);
  } finally {
    await page.click('.key.speed[data-speed="1"]');
    await page.waitForFunction(() => document.getElementById('panel').dataset.paused === 'false', { timeout: 3000 });
  }
  await page.waitForFunction(() => document.querySelector('#decoded tr[data-row="sticky"] td:last-child').textContent === 'no event set',
    { timeout: 10000 });
  await showsRunning(START);
});

test('the pins strip shows the bus and the button live, and downloads as VCD', async () => {
  await showsRunning(START);
  await page.click('.key.zoom[data-ms="200"]');
  await page.waitForFunction(() => Number(document.getElementById('analyser').dataset.changes) > 20, { timeout: 10000, polling: 50 });
  // Both ends from one render (the strip redraws twice a second).
  const [from, until] = await page.$eval('#analyser', (e) => [Number(e.dataset.from), Number(e.dataset.until)]);
  assert.ok(Math.abs(until - from - 200e6) < 1e3, `a 200 ms window: ${from}..${until}`);
  // A press shows on the BUTTON row.
  await holdOn(page);
  await page.waitForFunction(async () => {
    const c = await (await fetch('/api/capture?ms=2000')).json();
    return c.changes.some(([, sig, v]) => sig === 2 && v === 1);
  }, { timeout: 10000, polling: 200 }).finally(() => page.mouse.up());
  await sleep(600);
  await shot('panel-pins.png');
  const vcd = await page.evaluate(async () => {
    const r = await fetch(document.getElementById('vcd-download').getAttribute('href'));
    return { status: r.status, disposition: r.headers.get('Content-Disposition'), text: await r.text() };
  });
  assert.equal(vcd.status, 200);
  assert.match(vcd.disposition, /attachment; filename="tavrel-panel.vcd"/);
  assert.match(vcd.text, /\$timescale 1 ns \$end/);
  for (const name of ['SCL', 'SDA', 'BUTTON', 'CLK0_ENABLED', 'CLK1_ENABLED']) assert.match(vcd.text, new RegExp(`\\$var wire 1 \\S ${name} \\$end`));
  // Time stamps rise through the window.
  const stamps = vcd.text.split('\n').filter((l) => l.startsWith('#')).map((l) => Number(l.slice(1)));
  assert.ok(stamps.length > 20 && stamps.every((t, i) => i === 0 || t > stamps[i - 1]), 'ordered time stamps');
  assert.equal(await attr('#button', 'data-pin'), 'false');
  await powerCycle();
});

test('with SCL held low nothing reaches the chip', async () => {
  await showsRunning(START);
  await page.click('label:has(#fault-scl-low) .slider');
  try {
    await page.waitForFunction(() => document.getElementById('fault-scl-low').checked, { timeout: 2000 });
    await sleep(300);
    const count = Number(await attr('#bus-count', 'data-count'));
    await sleep(1500);
    assert.equal(Number(await attr('#bus-count', 'data-count')), count, 'no transfer reached the chip');
  } finally {
    if (await page.$eval('#fault-scl-low', (e) => e.checked)) await page.click('label:has(#fault-scl-low) .slider');
    await page.waitForFunction(() => !document.getElementById('fault-scl-low').checked, { timeout: 2000 });
    await powerCycle();
  }
});

// ---------------------------------------------------------------- under abuse
// The readout shows a running output (whatever its frequency).
const showsAnyRunning = (p = page) => p.waitForFunction(() => document.getElementById('clk0-readout').dataset.state === 'running' &&
  document.getElementById('panel').dataset.link === 'live', { timeout: 10000, polling: 50 });
// The button's lease, as the server states it in every snapshot.
const leaseMs = () => page.evaluate(() => window.__leaseMs);
const pinIs = (p, want, timeout) => p.waitForFunction((w) => document.getElementById('button').dataset.pin === String(w),
  { timeout, polling: 10 }, want);
const hostOf = (url) => new URL(url).host;

async function holdOn(p) {
  await p.$eval('#button', (e) => e.scrollIntoView({ block: 'center' }));
  const box = await (await p.$('#button')).boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.down();
}

// Snapshots as the page receives them: the wall time of each and the
// emulated time it carries.
async function recordSnapshots(p) {
  await p.evaluate(() => {
    window.__snaps = [];
    const panel = document.getElementById('panel');
    new MutationObserver(() => window.__snaps.push({
      wall: performance.now(), t: Number(document.getElementById('emu-time').dataset.t),
    })).observe(panel, { attributes: true, attributeFilter: ['data-seq'] });
  });
}
// Snapshots per second and emulated seconds per wall second over [from, to)
// (page clock, ms).
async function rateAndPace(p, from, to) {
  const snaps = (await p.evaluate(() => window.__snaps)).filter((x) => x.wall >= from && x.wall < to);
  assert.ok(snaps.length >= 2, `snapshots in the window: ${snaps.length}`);
  const first = snaps[0];
  const last = snaps[snaps.length - 1];
  return { rate: (1000 * snaps.length) / (to - from), pace: (last.t - first.t) / ((last.wall - first.wall) / 1000) };
}

paceTest('a tab that closes while holding the button lets go of it; a long hold stays held', async () => {
  await page.goto(server.url, { waitUntil: 'domcontentloaded' });
  await showsAnyRunning();
  const lease = Number(await page.evaluate(() => new Promise((resolve) => {
    const poll = () => { const v = document.getElementById('button').dataset.lease; if (v) resolve(v); else setTimeout(poll, 20); };
    poll();
  })));
  assert.equal(lease, 1000, 'the lease the docs state');
  const holder = await browser.newPage();
  await holder.goto(server.url, { waitUntil: 'domcontentloaded' });
  await holder.waitForFunction(() => document.getElementById('panel').dataset.link === 'live', { timeout: 5000 });
  // Held for well over the lease: the page renews it, the pin never drops.
  await page.evaluate(() => {
    const b = document.getElementById('button');
    window.__pins = [b.dataset.pin];
    new MutationObserver(() => {
      if (window.__pins[window.__pins.length - 1] !== b.dataset.pin) window.__pins.push(b.dataset.pin);
    }).observe(b, { attributes: true, attributeFilter: ['data-pin'] });
  });
  await holdOn(holder);
  await pinIs(page, true, 2000);
  await sleep(2.5 * lease);
  try {
    assert.deepEqual(await page.evaluate(() => window.__pins), ['false', 'true'], 'held throughout');
  } catch (e) {
    await holder.close();
    throw e;
  }
  assert.match(await text('#holders'), /held by another client/, 'the other tab sees who holds it');
  await shot('panel-held-elsewhere.png');
  // The tab goes away without a release.
  const t0 = Date.now();
  await holder.close();
  await pinIs(page, false, lease + 1000);
  const released = Date.now() - t0;
  assert.ok(released <= lease, `released ${released} ms after the tab closed (lease ${lease} ms)`);
  // A tab that navigates away lets go too.
  const away = await browser.newPage();
  await away.goto(server.url, { waitUntil: 'domcontentloaded' });
  await away.waitForFunction(() => document.getElementById('panel').dataset.link === 'live', { timeout: 5000 });
  await holdOn(away);
  await pinIs(page, true, 2000);
  const t1 = Date.now();
  await away.goto('about:blank');
  await pinIs(page, false, lease + 1000);
  assert.ok(Date.now() - t1 <= lease, `released ${Date.now() - t1} ms after navigating away`);
  await away.close();
  await page.bringToFront();
});

paceTest('a burst of 1,000 posts leaves the snapshots at 25/s and the board at its pace', async () => {
  await showsAnyRunning();
  await recordSnapshots(page);
  const { hostname, port } = new URL(server.url);
  const postOne = (agent, i) => new Promise((resolve) => {
    const body = JSON.stringify({ input: 'button', pressed: i % 2 === 0 && i < 999, client: 'burst' });
    const req = http.request({ host: hostname, port, path: '/api/input', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve('error'));
    req.end(body);
  });
  const burst = async () => {
    const start = await page.evaluate(() => performance.now());
    const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
    const t0 = Date.now();
    const statuses = await Promise.all(Array.from({ length: 1000 }, (_, i) => postOne(agent, i)));
    const burstMs = Date.now() - t0;
    agent.destroy();
    const ok = statuses.filter((s) => s === 200).length;
    assert.equal(ok, 1000, `every post answered 200: ${JSON.stringify(statuses.filter((s) => s !== 200).slice(0, 5))}`);
    const done = await page.evaluate(() => performance.now());
    await sleep(3200);
    const during = await rateAndPace(page, start, done + 1);
    const after = await rateAndPace(page, done + 1000, done + 3000);
    console.log(`# burst of 1000 posts in ${burstMs} ms: during ${during.rate.toFixed(1)}/s pace ${during.pace.toFixed(3)}; ` +
      `from 1 s after ${after.rate.toFixed(1)}/s pace ${after.pace.toFixed(3)}`);
    assert.equal(await attr('#button', 'data-pin'), 'false', 'the last post released the button');
    return after;
  };
  await measuredTwice(burst, (after) => {
    assert.ok(after.rate >= 22.5 && after.rate <= 27.5, `snapshot rate ${after.rate.toFixed(1)}/s`);
    assert.ok(after.pace >= 0.95 && after.pace <= 1.05, `pace ${after.pace.toFixed(3)}`);
  });
  assert.equal(await attr('#panel', 'data-link'), 'live');
});

paceTest('64 slow and 64 idle connections leave presses answered within 100 ms (median)', async () => {
  await showsAnyRunning();
  const { hostname, port } = new URL(server.url);
  const request = `GET / HTTP/1.1\r\nHost: ${hostOf(server.url)}\r\nX-Slow: ${'x'.repeat(64)}\r\n\r\n`;
  const sockets = new Set();
  let stop = false;
  let cut = 0;
  // One header byte a second; a connection the server cuts is opened again.
  const slow = () => {
    if (stop) return;
    const s = net.connect(port, hostname);
    sockets.add(s);
    let at = 0;
    const timer = setInterval(() => { if (at < request.length) s.write(request[at++]); }, 1000);
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => { clearInterval(timer); sockets.delete(s); if (!stop) { cut++; slow(); } });
  };
  for (let i = 0; i < 64; i++) slow();
  for (let i = 0; i < 64; i++) {
    const s = net.connect(port, hostname);
    s.on('error', () => {});
    sockets.add(s);
  }
  try {
    await sleep(1500);
    await page.evaluate(() => {
      window.__posts = [];
      const real = window.fetch;
      window.fetch = async (url, opts) => {
        const t0 = performance.now();
        const r = await real(url, opts);
        if (String(url).includes('/api/input')) {
          const ms = performance.now() - t0;
          const body = await r.clone().json().catch(() => ({}));
          window.__posts.push({ ms, status: r.status, server: body.latencyMs });
        }
        return r;
      };
    });
    const presses = async () => {
      await page.evaluate(() => { window.__posts = []; });
      for (let i = 0; i < 5; i++) {
        await holdOn(page);
        await pinIs(page, true, 1000);
        await sleep(300);
        await page.mouse.up();
        await pinIs(page, false, 1000);
        await sleep(300);
      }
      const posts = await page.evaluate(() => window.__posts);
      const times = posts.map((p) => p.ms).sort((a, b) => a - b);
      const inServer = posts.map((p) => p.server).sort((a, b) => a - b);
      const median = times[times.length >> 1];
      const worst = times[times.length - 1];
      const serverMedian = inServer[inServer.length >> 1];
      const serverWorst = inServer[inServer.length - 1];
      console.log(`# ${posts.length} presses and releases under 64 slow + 64 idle connections: median ${median.toFixed(1)} ms, ` +
        `worst ${worst.toFixed(1)} ms (in the server median ${serverMedian.toFixed(1)} ms, worst ${serverWorst.toFixed(1)} ms); the server cut ${cut} slow ones`);
      assert.ok(posts.length >= 10 && posts.every((p) => p.status === 200), JSON.stringify(posts));
      return { times, median, worst, inServer, serverMedian, serverWorst };
    };
    // Every press and release above reached the pin, in order. Their time,
    // from the page and in the server: the median within 100 ms, and none
    // stalled. A server that lets input wait behind the slow connections
    // (until their 2 s header deadline) fails both on every press, while one
    // stall of a busy 2-core host (the browser, this suite and the server
    // share it) can stretch a single press past 100 ms but not the median.
    await measuredTwice(presses, ({ times, median, worst, inServer, serverMedian, serverWorst }) => {
      assert.ok(median < 100, `the median press answered within 100 ms: ${times.map((t) => t.toFixed(0))}`);
      assert.ok(worst < 500, `no press stalled: worst ${worst.toFixed(1)} ms`);
      assert.ok(serverMedian < 100, `in the server the median press took under 100 ms: ${inServer.map((t) => t.toFixed(0))}`);
      assert.ok(serverWorst < 500, `in the server no press stalled: worst ${serverWorst.toFixed(1)} ms`);
    });
    assert.ok(cut >= 32, `the header deadline cut the slow connections (${cut})`);
    assert.equal(await attr('#panel', 'data-link'), 'live');
  } finally {
    stop = true;
    for (const s of sockets) s.destroy();
    await page.reload({ waitUntil: 'domcontentloaded' });
  }
});

test('the page says when the server stops answering, and when it answers again', async () => {
  await showsAnyRunning();
  const digitDim = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--digit-dim').trim());
  server.proc.kill('SIGSTOP');
  try {
    await page.waitForFunction(() => document.getElementById('panel').dataset.link === 'stalled', { timeout: 3000, polling: 50 });
    const dim = await page.$eval('#clk0-readout', (e) => getComputedStyle(e).color);
    await page.click('#reset');
    await page.waitForFunction(() => document.getElementById('panel').dataset.link === 'failing', { timeout: 4000, polling: 50 });
    assert.match(await text('#message'), /does not answer/);
    assert.match(await text('#link-text'), /requests fail/);
    await shot('panel-server-silent.png');
    assert.equal(await page.evaluate((c) => { const d = document.createElement('div'); d.style.color = c; document.body.append(d); const v = getComputedStyle(d).color; d.remove(); return v; }, digitDim), dim,
      'the readout dims while nothing is live');
  } finally {
    server.proc.kill('SIGCONT');
  }
  await page.waitForFunction(() => document.getElementById('panel').dataset.link === 'live', { timeout: 5000, polling: 50 });
  assert.equal(await text('#message'), '', 'the failure is cleared once the server answers');
});

test('Ctrl-C stops the server cleanly and the page says the link is lost', async () => {
  server.proc.kill('SIGINT');
  assert.equal(await exitOf(server.proc, 5000), 0, server.output());
  assert.match(server.output(), /stopped/);
  await page.waitForFunction(() => document.getElementById('panel').dataset.link !== 'live', { timeout: 5000 });
});
