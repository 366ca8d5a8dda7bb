// The CPU time of a command and of every process under it, Chromium's
// renderer and GPU processes included. `/usr/bin/time` (and so CTest's and
// a shell's totals) counts only the children that were waited for, and
// Chromium's are not: for the browser tests it reports about a third of
// what they take. This samples /proc every 100 ms instead and adds up, per
// kind of process, the last figure seen of each (a process that lives less
// than 100 ms may be missed, so the totals are a lower bound).
//
//   node tree_cpu.mjs COMMAND [ARGS...]     (Linux; the totals go to stderr)
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

const TICK = 100;  // clock ticks per second (USER_HZ) on Linux
const [cmd, ...args] = process.argv.slice(2);
if (!cmd) {
  console.error('usage: node tree_cpu.mjs COMMAND [ARGS...]');
  process.exit(2);
}

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')), ppid: Number(f[1]), user: Number(f[11]), sys: Number(f[12]) };
  } catch {
    return null;
  }
}

function kind(pid, comm) {
  try {
    const type = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/).find((a) => a.startsWith('--type='));
    return type ? `${comm} ${type.slice(7)}` : comm;
  } catch {
    return comm;
  }
}

const child = spawn(cmd, args, { stdio: 'inherit' });
const seen = new Map();  // pid -> { kind, user, sys }
function sample() {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = stat(d);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push([Number(d), s]);
  }
  const stack = [process.pid];  // the command and everything under it
  while (stack.length) {
    for (const [pid, s] of children.get(stack.pop()) || []) {
      const k = seen.get(pid)?.kind ?? kind(pid, s.comm);
      seen.set(pid, { kind: k, user: s.user, sys: s.sys });
      stack.push(pid);
    }
  }
}
const timer = setInterval(sample, 100);
sample();
child.on('exit', (code, signal) => {
  clearInterval(timer);
  const totals = new Map();
  for (const { kind: k, user, sys } of seen.values()) {
    const t = totals.get(k) || { n: 0, user: 0, sys: 0 };
    t.n++;
    t.user += user / TICK;
    t.sys += sys / TICK;
    totals.set(k, t);
  }
  let all = 0;
  for (const [k, t] of [...totals].sort((a, b) => b[1].user + b[1].sys - a[1].user - a[1].sys)) {
    console.error(`${k.padEnd(28)} ${String(t.n).padStart(3)} processes  user ${t.user.toFixed(2).padStart(7)} s  sys ${t.sys.toFixed(2).padStart(7)} s`);
    all += t.user + t.sys;
  }
  console.error(`under the command, sampled: ${all.toFixed(1)} s of CPU`);
  process.exit(code ?? 1);
});
