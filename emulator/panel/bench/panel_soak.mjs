// Soak of the front panel's server under mixed abuse (not a test): starts
// `tavrel-emu IMAGE --serve 127.0.0.1:0` and, for the given minutes, keeps
// slow and idle connections open, sends bursts of posts, opens and drops
// event streams, sends malformed requests and holds the button from
// clients that vanish, while one well-behaved client checks that presses
// are answered and snapshots keep coming. Prints the server's resident
// memory over time and the well-behaved client's figures.
//
//   node panel_soak.mjs TAVREL_EMU TAVREL_ELF [minutes]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

const [emu, elf, minutesArg] = process.argv.slice(2);
if (!emu || !elf) {
  console.error('usage: node panel_soak.mjs TAVREL_EMU TAVREL_ELF [minutes]');
  process.exit(2);
}
const minutes = Number(minutesArg || 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const proc = spawn(emu, [elf, '--serve', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let out = '';
  proc.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/front panel at (http:\/\/\S+)\s/);  // the whole URL
    if (m) resolve(m[1]);
  });
  proc.on('exit', (c) => reject(new Error(`exited ${c}`)));
});
const { hostname, port } = new URL(url);
const host = `${hostname}:${port}`;
const rssMb = () => {
  const m = readFileSync(`/proc/${proc.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : NaN;
};

let stop = false;
const open = new Set();
const track = (s) => { open.add(s); s.on('close', () => open.delete(s)); s.on('error', () => {}); return s; };

// 64 slow heads, reopened when cut.
function slow() {
  if (stop) return;
  const s = track(net.connect(port, hostname));
  const req = `GET / HTTP/1.1\r\nHost: ${host}\r\nX-Slow: ${'x'.repeat(200)}\r\n\r\n`;
  let at = 0;
  const t = setInterval(() => { if (at < req.length) s.write(req[at++]); }, 1000);
  s.on('close', () => { clearInterval(t); setTimeout(slow, 100); });
}
// 64 idle sockets, reopened when closed.
function idle() {
  if (stop) return;
  const s = track(net.connect(port, hostname));
  s.on('close', () => setTimeout(idle, 100));
}
// Malformed and refused requests.
const bad = [
  `GET / HTTP/1.1\r\nHost: ${host}\xff\r\n\r\n`,
  `GET / HTTP/1.1\r\nHost: ${host}\r\nHost: ${host}\r\n\r\n`,
  `POST /api/input HTTP/1.1\r\nHost: ${host}\r\nContent-Length: -1\r\n\r\n`,
  `POST /api/input HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n${'x'.repeat(5000)}`,
  `GET /${'a'.repeat(5000)} HTTP/1.1\r\nHost: ${host}\r\n\r\n`,
  `GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n`,
  `OPTIONS /api/input HTTP/1.1\r\nHost: ${host}\r\n\r\n`,
  `GET /events?client=${'z'.repeat(100)} HTTP/1.1\r\nHost: ${host}\r\n\r\n`,
];
function malformed() {
  if (stop) return;
  const s = track(net.connect(port, hostname));
  s.end(bad[Math.floor(Math.random() * bad.length)]);
  s.on('data', () => {});
  s.on('close', () => setTimeout(malformed, 20));
}
// Streams opened and dropped, some never read.
function churn() {
  if (stop) return;
  const s = track(net.connect(port, hostname));
  const id = Math.random().toString(36).slice(2, 10);
  s.write(`GET /events?client=${id} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
  if (Math.random() < 0.5) s.on('data', () => {}); else s.pause();
  // Press as that client, then vanish without a release.
  postRaw({ input: 'button', pressed: true, client: id });
  setTimeout(() => { s.destroy(); setTimeout(churn, 50); }, 200 + Math.random() * 2000);
}
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
// The well-behaved client's own connection: its posts never queue behind a burst here.
const ownAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function postRaw(body, via = agent) {
  return new Promise((resolve) => {
    const b = JSON.stringify(body);
    const t0 = performance.now();
    const req = http.request({ host: hostname, port, path: '/api/input', method: 'POST', agent: via,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b) } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - t0 }));
    });
    req.on('error', () => resolve({ status: 'error', ms: performance.now() - t0 }));
    req.end(b);
  });
}
async function bursts() {
  while (!stop) {
    await Promise.all(Array.from({ length: 200 }, (_, i) => postRaw({ input: 'fault', fault: 'nack', on: false, client: `b${i % 40}` })));
    await sleep(2000);
  }
}

for (let i = 0; i < 64; i++) slow();
for (let i = 0; i < 64; i++) idle();
for (let i = 0; i < 4; i++) malformed();
for (let i = 0; i < 4; i++) churn();
bursts();

// The well-behaved client: a stream it reads, a press every 2 s.
const snaps = [];
const watcher = http.get({ host: hostname, port, path: '/events?client=watcher', headers: { Host: host } }, (res) => {
  res.on('data', (d) => { for (const _ of String(d).matchAll(/^data: /gm)) snaps.push(performance.now()); });
});
watcher.on('error', (e) => console.log(`# watcher stream: ${e.message}`));
const presses = [];
const started = performance.now();
const rss = [];
let nextReport = 0;
while (performance.now() - started < minutes * 60000) {
  await sleep(2000);
  presses.push(await postRaw({ input: 'button', pressed: true, client: 'watcher' }, ownAgent));
  presses.push(await postRaw({ input: 'button', pressed: false, client: 'watcher' }, ownAgent));
  rss.push(rssMb());
  const min = (performance.now() - started) / 60000;
  if (min >= nextReport) {
    const recent = snaps.filter((t) => t > performance.now() - 10000).length / 10;
    const lat = presses.slice(-20).map((p) => p.ms).sort((a, b) => a - b);
    console.log(`# ${min.toFixed(1)} min: RSS ${rss[rss.length - 1].toFixed(1)} MB, snapshots ${recent.toFixed(1)}/s, ` +
      `press median ${lat[lat.length >> 1].toFixed(1)} ms, worst of the last 20 ${lat[lat.length - 1].toFixed(1)} ms, ${open.size} abusive sockets`);
    nextReport += 1;
  }
}
stop = true;
const failed = presses.filter((p) => p.status !== 200).length;
const lat = presses.map((p) => p.ms).sort((a, b) => a - b);
console.log(`soak ${minutes} min: RSS ${Math.min(...rss).toFixed(1)}-${Math.max(...rss).toFixed(1)} MB ` +
  `(first minute ${rss[Math.min(29, rss.length - 1)].toFixed(1)} MB, last ${rss[rss.length - 1].toFixed(1)} MB); ` +
  `${presses.length} watcher posts, ${failed} failed, median ${lat[lat.length >> 1].toFixed(1)} ms, ` +
  `99 % ${lat[Math.floor(0.99 * (lat.length - 1))].toFixed(1)} ms, worst ${lat[lat.length - 1].toFixed(1)} ms`);
for (const s of open) s.destroy();
watcher.destroy();
agent.destroy();
ownAgent.destroy();
proc.kill('SIGTERM');
const code = await new Promise((r) => proc.on('exit', (c) => r(c)));
console.log(`server exit status after SIGTERM: ${code}`);
process.exit(failed === 0 && code === 0 ? 0 : 1);
