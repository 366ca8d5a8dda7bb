// The front panel's page: renders the snapshots the server streams
// (/events) and posts the user's inputs (/api/input). No framework.
'use strict';

(() => {
  // The image's band (the snapshot's `band`, from its board note); these
  // until the first snapshot says otherwise.
  let BAND_LOW = 585000;
  let BAND_HIGH = 1800000;
  let STEP = 9000;
  const STRIP_CELLS = 64;
  const SVG = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);
  // A snapshot comes 25 times a second and mostly repeats the one before:
  // a text or an attribute is written only when it changes, as writing the
  // same value again still has the browser lay out and paint the panel.
  const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  const setAttr = (node, name, value) => {
    const v = String(value);
    if (node.getAttribute(name) !== v) node.setAttribute(name, v);
  };
  const setData = (node, key, value) => {
    const v = String(value);
    if (node.dataset[key] !== v) node.dataset[key] = v;
  };
  const el = {
    holders: $('holders'),
    panel: $('panel'), linkText: $('link-text'),
    banner: $('terminal-banner'), terminalName: $('terminal-name'), terminalText: $('terminal-text'),
    readout: $('clk0-readout'), khz: $('readout-khz'), hz: $('readout-hz'),
    retuning: $('retuning'), absent: $('absent-tag'),
    frequenza: $('frequenza'), channel: $('channel'),
    bandTicks: $('band-ticks'), marker: $('band-marker'), requested: $('band-requested'),
    outputs: $('outputs'), outputsState: $('outputs-state'),
    button: $('button'), sample: $('sample'), sampleLamp: $('sample-lamp'), sampleText: $('sample-text'),
    reset: $('reset'), power: $('power-cycle'),
    strip: $('bus-strip'), busCount: $('bus-count'), probeCount: $('probe-count'),
    emuTime: $('emu-time'), hostLoad: $('host-load'), message: $('message'),
  };
  const traces = [0, 1].map((n) => ({ box: $('trace-clk' + n), wave: $('wave-clk' + n), info: $('info-clk' + n) }));
  const faultInputs = Array.from(document.querySelectorAll('input[data-fault]'));

  const bandX = (hz) => 20 + 960 * Math.min(1, Math.max(0, (hz - BAND_LOW) / (BAND_HIGH - BAND_LOW)));

  function buildBand() {
    const g = el.bandTicks;
    g.replaceChildren();
    $('band-labels').replaceChildren();
    $('band').setAttribute('aria-label', `Band ${BAND_LOW / 1000} to ${BAND_HIGH / 1000} kHz`);
    const base = document.createElementNS(SVG, 'line');
    base.setAttribute('class', 'baseline');
    base.setAttribute('x1', bandX(BAND_LOW)); base.setAttribute('x2', bandX(BAND_HIGH));
    base.setAttribute('y1', 28); base.setAttribute('y2', 28);
    g.appendChild(base);
    for (let f = Math.ceil(BAND_LOW / 50000) * 50000; f <= BAND_HIGH; f += 50000) {
      const major = f % 200000 === 0;
      const t = document.createElementNS(SVG, 'line');
      t.setAttribute('class', major ? 'tick major' : 'tick');
      t.setAttribute('x1', bandX(f)); t.setAttribute('x2', bandX(f));
      t.setAttribute('y1', 28); t.setAttribute('y2', major ? 42 : 36);
      g.appendChild(t);
      if (major) {
        // Labels are HTML, so that they keep their shape when the scale stretches.
        const label = document.createElement('span');
        label.style.left = `${bandX(f) / 10}%`;
        label.textContent = String(f / 1000);
        $('band-labels').appendChild(label);
      }
    }
  }

  // 1359000.0 -> ["1359", ".000"]; the Hz digits rounded to the hertz.
  function khzParts(hz) {
    const r = Math.round(hz);
    return [String(Math.floor(r / 1000)), '.' + String(r % 1000).padStart(3, '0')];
  }
  const khzText = (hz) => khzParts(hz).join('');

  function clockState(c, present) {
    if (!present) return 'absent';
    if (c.poweredDown) return 'powered-down';
    if (!c.enabled) return 'disabled';
    return c.running ? 'running' : 'stopped';
  }

  // A schematic trace: four periods, phase by the invert bit; flat when the
  // output does not run.
  function wavePath(running, inverted) {
    const hi = 8, lo = 32;
    if (!running) return `M0 ${lo} H240`;
    const a = inverted ? lo : hi, b = inverted ? hi : lo;
    let d = `M0 ${a}`;
    for (let i = 0; i < 4; i++) {
      const x = i * 60;
      d += ` H${x + 30} V${b} H${x + 60} V${a}`;
    }
    return d;
  }

  let lastSampleT = null;
  const seenCells = new Set();

  function renderReadout(s) {
    const present = s.chip.present;
    const c = s.clk0;
    // A frequency is shown only for an output that is on: a powered-down or
    // disabled one decodes to whatever its registers hold after power-on.
    const on = present && Boolean(c.hz) && c.enabled && !c.poweredDown;
    const state = !present ? 'absent' : !on ? 'off' : c.running ? 'running' : 'stopped';
    setData(el.readout, 'state', state);
    setData(el.readout, 'hz', on ? String(c.hz) : '');
    setData(el.readout, 'blank', String(!on));
    if (on) {
      const [k, h] = khzParts(c.hz);
      setText(el.khz, k);
      setText(el.hz, h);
    } else {
      setText(el.khz, '\u2013\u2013\u2013\u2013');
      setText(el.hz, '.\u2013\u2013\u2013');
    }
    setData(el.retuning, 'on', String(Boolean(s.retuning)));
    setData(el.absent, 'on', String(!present));

    const f = s.frequenza;
    setData(el.frequenza, 'hz', f == null ? '' : String(f));
    setText(el.frequenza, f == null ? 'unknown' : khzText(f));
    const k = f == null ? NaN : (f - BAND_LOW) / STEP;
    setText(el.channel, Number.isInteger(k) && k >= 0 && f <= BAND_HIGH ? `${k} of 0\u2013${(BAND_HIGH - BAND_LOW) / STEP}` : '\u2014');

    const markHz = on ? c.hz : null;
    setData(el.marker, 'hz', markHz == null ? '' : String(markHz));
    setData(el.marker, 'visible', markHz == null ? 'none' : String(state === 'running'));
    setAttr(el.marker, 'transform', `translate(${bandX(markHz == null ? BAND_LOW : markHz)} 4)`);
    setData(el.requested, 'hz', f == null ? '' : String(f));
    setAttr(el.requested, 'd', f == null ? '' : `M${bandX(f)} 4 V44`);
  }

  function renderOutputs(s) {
    const present = s.chip.present;
    const enabled = present && s.clk0.enabled && s.clk1.enabled;
    setData(el.outputs, 'enabled', String(enabled));
    setText(el.outputsState, !present ? 'no chip' : enabled ? 'enabled' : 'disabled');
    [s.clk0, s.clk1].forEach((c, n) => {
      const state = clockState(c, present);
      const t = traces[n];
      setData(t.box, 'state', state);
      setData(t.box, 'inverted', String(Boolean(c.inverted)));
      setAttr(t.wave, 'd', wavePath(state === 'running', c.inverted));
      const words = { 'absent': 'no chip', 'powered-down': 'powered down', 'disabled': 'disabled', 'stopped': 'not running' };
      setText(t.info, state === 'running' ? `${khzText(c.hz)} kHz${c.inverted ? ' inv' : ''}` : words[state]);
    });
  }

  // Who holds the button: this page, other clients, and how many panels watch.
  function renderHolders(s) {
    const hs = s.button.holders || [];
    const mine = hs.some((h) => h.client === CLIENT);
    const others = hs.length - (mine ? 1 : 0);
    const box = $('holders');
    setData(box, 'count', String(hs.length));
    setData(box, 'mine', String(mine));
    const otherText = others === 1 ? 'another client' : `${others} other clients`;
    const who = !hs.length ? 'nobody holds the button'
      : mine && others ? `held by this panel and ${otherText}` : mine ? 'held by this panel' : `held by ${otherText}`;
    const panels = s.panels == null ? '' : ` · ${s.panels} panel${s.panels === 1 ? '' : 's'} open`;
    setText(box, who + panels);
    setData(el.button, 'lease', String(s.button.leaseMs || ''));
  }

  function renderButton(s) {
    renderHolders(s);
    setData(el.button, 'pin', String(s.button.pressed));
    const smp = s.button.sampled;
    setData(el.sample, 'count', String(s.button.samples));
    if (!smp) {
      setText(el.sampleText, '\u2014');
      return;
    }
    setData(el.sample, 'level', smp.level ? 'high' : 'low');
    setData(el.sample, 't', String(smp.t));
    setData(el.sample, 'approximate', String(Boolean(s.button.sampleApproximate)));
    setText(el.sampleText, `${smp.level ? 'HIGH' : 'low'} at ${s.button.sampleApproximate ? '\u2248' : ''}${smp.t.toFixed(3)} s`);
    if (lastSampleT !== smp.t) {
      lastSampleT = smp.t;
      el.sampleLamp.classList.remove('flash-high', 'flash-low');
      void el.sampleLamp.offsetWidth;  // restart the animation
      el.sampleLamp.classList.add(smp.level ? 'flash-high' : 'flash-low');
    }
  }

  const hex = (v) => '0x' + v.toString(16).toUpperCase().padStart(2, '0');

  function cell(t) {
    const li = document.createElement('li');
    li.dataset.kind = t.kind;
    li.dataset.n = String(t.n);
    li.dataset.ack = String(t.ack);
    li.dataset.t = String(t.t);
    li.dataset.new = 'true';
    let text;
    if (t.kind === 'probe') {
      text = 'probe';
    } else {
      li.dataset.reg = String(t.reg);
      if (t.data.length) li.dataset.value = String(t.data[0]);
      const more = t.bytes > 1 ? ` +${t.bytes - 1}` : '';
      text = t.kind === 'write'
        ? `#${t.n} R${t.reg} \u2190 ${t.data.length ? hex(t.data[0]) : '\u2013'}${more}`
        : `#${t.n} R${t.reg} \u2192 ${t.data.length ? hex(t.data[0]) : '\u2013'}${more}`;
    }
    li.append(text + ' ');
    const ack = document.createElement('span');
    ack.className = 'ack';
    ack.textContent = t.ack ? 'ACK' : 'NACK';
    li.append(ack);
    if (t.clk0 != null) {
      li.dataset.clk0 = String(t.clk0);
      const step = document.createElement('span');
      step.className = 'step';
      step.textContent = `CLK0 \u2192 ${t.clk0 ? khzText(t.clk0) + ' kHz' : 'none'}`;
      li.append(step);
    }
    return li;
  }

  function renderBus(s) {
    setText(el.busCount, String(s.bus.transfers));
    setData(el.busCount, 'count', String(s.bus.transfers));
    setText(el.probeCount, String(s.bus.probes));
    for (const li of el.strip.children) setData(li, 'new', 'false');
    for (const t of s.bus.recent) {
      const key = t.kind === 'probe' ? `p${t.t}` : `n${t.n}`;
      if (seenCells.has(key)) continue;
      seenCells.add(key);
      el.strip.prepend(cell(t));
    }
    while (el.strip.children.length > STRIP_CELLS) {
      const last = el.strip.lastElementChild;
      const key = last.dataset.kind === 'probe' ? `p${last.dataset.t}` : `n${last.dataset.n}`;
      seenCells.delete(key);
      last.remove();
    }
  }

  // A switch the user just changed keeps the user's state until a snapshot
  // shows the board has it (or 2 s after the answer): a snapshot taken before
  // the change can still arrive after the post is answered.
  const pendingFault = new Map();  // name -> { on, seq, until }
  let faultSeq = 0;
  function renderFaults(s) {
    for (const input of faultInputs) {
      const name = input.dataset.fault;
      const why = s.unavailable[name];
      const label = input.closest('label').querySelector('.why');
      input.disabled = Boolean(why);
      input.closest('label').title = why || '';
      setText(label, why ? 'not available yet' : '');
      const on = s.faults[name] != null && s.faults[name] !== false;
      const pending = pendingFault.get(name);
      if (pending && (pending.on === on || performance.now() > pending.until)) pendingFault.delete(name);
      if (!pendingFault.has(name)) input.checked = on;
    }
    const nr = s.faults['nack-register'];
    if (nr != null && document.activeElement !== $('nack-reg')) $('nack-reg').value = String(nr);
    const at = s.faults['reset-at'];
    setText($('reset-pending'), at == null ? '' : `pending at ${at.toFixed(3)} s`);
    setData($('reset-pending'), 'at', at == null ? '' : String(at));
  }

  // Pause, step and speed.
  function renderRun(s) {
    const r = s.run || { paused: false, speed: 1, pace: null };
    setAttr($('pause'), 'aria-pressed', String(r.paused));
    setText($('pause'), r.paused ? 'RUN' : 'PAUSE');
    $('step').disabled = !r.paused;
    for (const b of document.querySelectorAll('.key.speed')) setAttr(b, 'aria-checked', String(!r.paused && Number(b.dataset.speed) === r.speed));
    const pace = r.pace == null ? '' : ` \u00b7 pace ${r.pace.toFixed(r.pace < 10 ? 2 : 1)}\u00d7`;
    setText($('run-state'), (r.paused ? 'paused' : r.speed === 0 ? 'as fast as the host can' : `${r.speed}\u00d7 real time`) + pace);
    setData(el.panel, 'paused', String(r.paused));
    setData(el.panel, 'speed', String(r.speed));
  }

  // CLK0 and the requested frequency over the last 20 s of emulated time,
  // with resets and fault switches marked and the stretches where the
  // output differs from the request shaded.
  const PLOT_S = 20;
  const history = [];
  const events = [];
  let lastEventKey = null;
  function plotY(hz) { return 190 - 180 * Math.min(1, Math.max(0, (hz - BAND_LOW) / (BAND_HIGH - BAND_LOW))); }
  function renderPlot(s) {
    const c = s.clk0;
    const on = s.chip.present && Boolean(c.hz) && c.enabled && !c.poweredDown && c.running;
    if (history.length && s.t < history[history.length - 1].t) history.length = 0;  // a new server
    history.push({ t: s.t, hz: on ? c.hz : null, f: s.frequenza, retuning: s.retuning });
    while (history.length && history[0].t < s.t - PLOT_S) history.shift();
    const key = JSON.stringify([s.resets, s.faults]);
    if (lastEventKey !== null && key !== lastEventKey) {
      const was = JSON.parse(lastEventKey);
      const words = [];
      if (s.resets.mcu !== was[0].mcu) words.push('reset');
      if (s.resets.power !== was[0].power) words.push('power cycle');
      if (s.resets.chip !== was[0].chip) words.push('chip power loss');
      for (const [k, v] of Object.entries(s.faults)) {
        if (k !== 'reset-at' && JSON.stringify(v) !== JSON.stringify(was[1][k])) words.push(`${k} ${v === false || v == null ? 'off' : 'on'}`);
      }
      if (words.length) events.push({ t: s.t, text: words.join(', '), fault: words.some((w) => / on$/.test(w)) });
    }
    lastEventKey = key;
    while (events.length && events[0].t < s.t - PLOT_S) events.shift();
    const x = (t) => 1000 - 1000 * (s.t - t) / PLOT_S;
    let clk = '';
    let req = '';
    let prevOn = false;
    let prevF = false;
    const shade = [];
    let from = null;
    for (const h of history) {
      if (h.hz != null) { clk += `${prevOn ? 'L' : 'M'}${x(h.t).toFixed(1)} ${plotY(h.hz).toFixed(1)} `; prevOn = true; } else prevOn = false;
      if (h.f != null) { req += `${prevF ? 'L' : 'M'}${x(h.t).toFixed(1)} ${plotY(h.f).toFixed(1)} `; prevF = true; } else prevF = false;
      // The output differs from the request (and is not between two settings).
      const differs = h.f != null && !h.retuning && (h.hz == null || Math.abs(h.hz - h.f) > 1);
      if (differs && from === null) from = h.t;
      if (!differs && from !== null) { shade.push([from, h.t]); from = null; }
    }
    if (from !== null) shade.push([from, s.t]);
    $('plot-clk0').setAttribute('d', clk);
    setAttr($('plot-requested'), 'd', req);
    const marks = $('plot-marks');
    marks.textContent = '';
    for (const [a, b] of shade) {
      const r = document.createElementNS(SVG, 'rect');
      r.setAttribute('class', 'differs');
      r.setAttribute('x', x(a)); r.setAttribute('width', Math.max(2, x(b) - x(a)));
      r.setAttribute('y', 0); r.setAttribute('height', 200);
      marks.appendChild(r);
    }
    for (const e of events) {
      const l = document.createElementNS(SVG, 'line');
      l.setAttribute('class', e.fault ? 'event fault' : 'event');
      l.setAttribute('x1', x(e.t)); l.setAttribute('x2', x(e.t)); l.setAttribute('y1', 0); l.setAttribute('y2', 200);
      marks.appendChild(l);
      const t = document.createElementNS(SVG, 'text');
      t.setAttribute('class', 'eventlabel');
      t.setAttribute('x', Math.min(x(e.t) + 3, 880)); t.setAttribute('y', 12 + 13 * (events.indexOf(e) % 4));
      t.textContent = e.text;
      marks.appendChild(t);
    }
    setData($('freq-plot'), 'differs', String(shade.length));
    setData($('freq-plot'), 'events', String(events.length));
    setText($('plot-legend'), shade.length ? 'shaded: the output differs from the requested frequency' : '');
  }
  function buildPlotGrid() {
    const g = $('plot-grid');
    for (let f = 600000; f <= BAND_HIGH; f += 200000) {
      const l = document.createElementNS(SVG, 'line');
      l.setAttribute('class', 'grid'); l.setAttribute('x1', 0); l.setAttribute('x2', 1000);
      l.setAttribute('y1', plotY(f)); l.setAttribute('y2', plotY(f));
      g.appendChild(l);
      const t = document.createElementNS(SVG, 'text');
      t.setAttribute('class', 'gridlabel'); t.setAttribute('x', 4); t.setAttribute('y', plotY(f) - 2);
      t.textContent = String(f / 1000);
      g.appendChild(t);
    }
  }

  // The chip's registers decoded as the plan tool decodes them; what
  // changed since the last snapshot is highlighted.
  let lastImage = null;
  let lastRegisters = null;  // the snapshot's registers as drawn, as JSON
  let showsChange = false;
  function renderRegisters(s) {
    const g = s.registers;
    if (!g) return;
    // The same registers as last time, with nothing left highlighted: the
    // tables stand as they are.
    const key = JSON.stringify(g);
    if (key === lastRegisters && !showsChange) return;
    lastRegisters = key;
    const changed = (r) => lastImage !== null && lastImage[r] !== g.image[r];
    const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
    // The status registers as the chip model's decoder names their bits.
    const meaning = (r) => (g.described.find((d) => d.reg === r) || { text: '' }).text;
    const rows = [
      ['status', [0], meaning(0)],
      ['sticky', [1], meaning(1)],
      ['mask', [2], meaning(2)],
      ['PLL A', range(26, 33), `ratio ${g.pll[0].ratio.toFixed(6)} \u00b7 ${(g.pll[0].hz / 1e6).toFixed(3)} MHz${g.pll[0].inRange ? '' : ' (out of range)'} \u00b7 P1 ${g.pll[0].p1} P2 ${g.pll[0].p2} P3 ${g.pll[0].p3} \u00b7 resets ${g.pll[0].resets}`],
      ['PLL B', range(34, 41), `ratio ${g.pll[1].ratio.toFixed(6)} \u00b7 ${(g.pll[1].hz / 1e6).toFixed(3)} MHz \u00b7 P1 ${g.pll[1].p1} P2 ${g.pll[1].p2} P3 ${g.pll[1].p3}`],
      ...[0, 1].map((n) => [`MS${n}`, range(42 + 8 * n, 49 + 8 * n), `ratio ${g.ms[n].ratio.toFixed(6)}${g.ms[n].divBy4 ? ' (divide by 4)' : ''}${g.ms[n].integer ? ' integer' : ''}${g.ms[n].valid ? '' : ' INVALID'} \u00b7 R /${g.ms[n].r} \u00b7 P1 ${g.ms[n].p1} P2 ${g.ms[n].p2} P3 ${g.ms[n].p3}`]),
      ...[0, 1].map((n) => [`CLK${n}`, [16 + n], `${g.clk[n].running ? 'running' : 'not running'} \u00b7 ${g.clk[n].hz ? khzText(g.clk[n].hz) + ' kHz' : '\u2014'} \u00b7 PLL ${g.clk[n].pll} \u00b7 ${g.clk[n].enabled ? 'enabled' : 'disabled'}${g.clk[n].poweredDown ? ' \u00b7 powered down' : ''}${g.clk[n].inverted ? ' \u00b7 inverted' : ''}`]),
      ['enable', [3], `reg 3 = ${hex(g.image[3])}`],
    ];
    const body = $('decoded').tBodies[0];
    body.textContent = '';
    for (const [name, regs, text] of rows) {
      const tr = body.insertRow();
      tr.dataset.row = name;
      const th = document.createElement('th');
      th.textContent = name;
      tr.appendChild(th);
      const raw = tr.insertCell();
      raw.textContent = regs.map((r) => hex(g.image[r]).slice(2)).join(' ');
      raw.dataset.changed = String(regs.some(changed));
      const dec = tr.insertCell();
      dec.textContent = text;
    }
    setText($('reg-status'), `status ${hex(g.image[0])} \u00b7 sticky ${hex(g.image[1])} \u00b7 mask ${hex(g.image[2])}`);
    const list = $('described');
    list.textContent = '';
    // The registers the firmware uses: enable, CLK0-2 control, both PLLs,
    // MS0 and MS1, PLL reset, crystal load.
    const used = (r) => r === 3 || (r >= 16 && r <= 18) || (r >= 26 && r <= 57) || r === 177 || r === 183;
    for (const d of g.described.filter((x) => used(x.reg))) {
      const li = document.createElement('li');
      li.dataset.reg = String(d.reg);
      li.dataset.changed = String(changed(d.reg));
      const r = document.createElement('span');
      r.className = 'r';
      r.textContent = `R${d.reg} ${hex(d.value)} `;
      li.append(r, d.text);
      list.appendChild(li);
    }
    showsChange = Array.from(g.image, (_, r) => r).some(changed);
    lastImage = g.image;
  }

  function renderStatus(s) {
    setText(el.emuTime, `${s.t.toFixed(3)} s`);
    setData(el.emuTime, 't', String(s.t));
    setText(el.hostLoad, s.load == null ? '\u2014' : `${(100 * s.load).toFixed(s.load < 0.1 ? 2 : 1)} %`);
    const term = s.terminal;
    el.banner.hidden = !term;
    setData(el.banner, 'terminal', term ? term.name : '');
    setText(el.terminalName, term ? term.name : '');
    setText(el.terminalText, term && term.text ? `\u2014 ${term.text}` : '');
  }

  // A new image's band: the scale is drawn again.
  function takeBand(b) {
    if (!b || !(b.raster > 0) || (b.low === BAND_LOW && b.high === BAND_HIGH && b.raster === STEP)) return;
    BAND_LOW = b.low; BAND_HIGH = b.high; STEP = b.raster;
    buildBand();
  }

  function render(s) {
    takeBand(s.band);
    renderReadout(s);
    renderOutputs(s);
    renderButton(s);
    renderBus(s);
    renderFaults(s);
    renderStatus(s);
    renderRun(s);
    renderPlot(s);
    renderRegisters(s);
    el.panel.dataset.seq = String(s.seq);
  }

  // This page's own id: its event stream and its inputs carry it, so that
  // the server knows whose hand is on the button.
  const CLIENT = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  el.panel.dataset.client = CLIENT;
  // No snapshot for this long (they come 25 times a second): the link is stalled.
  const STALE_MS = 1000;
  // A request not answered in this time has failed.
  const REQUEST_MS = 2000;

  let lastMessage = 0;
  let requestFailed = false;
  function setLink(state, text) {
    el.panel.dataset.link = state;
    el.linkText.textContent = text;
  }
  function showLink() {
    if (requestFailed) {
      setLink('failing', 'requests fail \u2014 the server does not answer');
    } else if (!source || source.readyState !== EventSource.OPEN) {
      // set by the stream's handlers
    } else if (performance.now() - lastMessage > STALE_MS) {
      setLink('stalled', 'no news from the board \u2014 waiting');
    } else {
      setLink('live', 'live');
    }
  }
  setInterval(showLink, 250);

  let source = null;
  function connect() {
    source = new EventSource(`/events?client=${CLIENT}`);
    source.onopen = () => { lastMessage = performance.now(); showLink(); };
    source.onmessage = (e) => {
      lastMessage = performance.now();
      render(JSON.parse(e.data));
      showLink();
    };
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) {
        // Refused (too many panels open, or the server went away): try again later.
        setLink('refused', 'not connected \u2014 retrying');
        source.close();
        setTimeout(connect, 3000);
      } else {
        setLink('lost', 'connection lost \u2014 reconnecting');
      }
    };
  }

  // After a failed request the page asks the server for its state once a
  // second; the failure is shown until a request is answered again.
  let probe = null;
  function failed(why) {
    requestFailed = true;
    el.message.textContent = why;
    el.message.dataset.kind = 'failure';
    showLink();
    if (probe) return;
    probe = setInterval(async () => {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), REQUEST_MS);
      try {
        const r = await fetch('/api/state', { signal: abort.signal });
        if (r.ok && requestFailed) answered('');
      } catch (_) { /* still failing */ } finally { clearTimeout(timer); }
    }, 1000);
  }
  function answered(why) {
    requestFailed = false;
    clearInterval(probe);
    probe = null;
    el.message.textContent = why || '';
    el.message.dataset.kind = why ? 'refusal' : '';
    showLink();
  }

  // keepalive: the request outlives the page (a release as the tab closes).
  async function post(body, { keepalive = false } = {}) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_MS);
    try {
      const r = await fetch('/api/input', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ...body, client: CLIENT }), signal: abort.signal, keepalive,
      });
      if (!r.ok) {
        let why = `${r.status}`;
        try { why = (await r.json()).error || why; } catch (_) { /* not JSON */ }
        if (r.status >= 500) failed(`${r.status}: ${why}`); else answered(why);
        return false;
      }
      answered('');
      return true;
    } catch (e) {
      failed(abort.signal.aborted ? `no answer within ${REQUEST_MS / 1000} s \u2014 the server does not answer`
        : 'the panel server does not answer');
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  // The button: mouse, touch or pen (pointer events) and the space bar.
  // While held, the press is renewed well within the server's lease, so that
  // a page that goes away without a release lets go of the button.
  let held = false;
  let renew = null;
  function press(down, opts) {
    if (held === down) return;
    held = down;
    el.button.dataset.pressed = String(down);
    el.button.setAttribute('aria-pressed', String(down));
    clearInterval(renew);
    renew = null;
    if (down) renew = setInterval(() => post({ input: 'button', pressed: true }), 250);
    post({ input: 'button', pressed: down }, opts);
  }
  el.button.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el.button.setPointerCapture(e.pointerId);
    press(true);
  });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    el.button.addEventListener(ev, () => press(false));
  }
  el.button.addEventListener('contextmenu', (e) => e.preventDefault());
  // The space bar is the button's (as its cap says) wherever the focus is,
  // but in a text field; a focused switch toggles with Enter instead.
  const spaceIsOurs = () => {
    const a = document.activeElement;
    return !(a && (a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' ||
      (a.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'range'].includes(a.type))));
  };
  document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || !spaceIsOurs()) return;
    e.preventDefault();
    if (!e.repeat) press(true);
  });
  document.addEventListener('keyup', (e) => {
    if (e.code !== 'Space' || (!held && !spaceIsOurs())) return;
    e.preventDefault();
    press(false);
  });
  const letGo = () => press(false, { keepalive: true });
  window.addEventListener('blur', letGo);
  window.addEventListener('pagehide', letGo);
  document.addEventListener('visibilitychange', () => { if (document.hidden) letGo(); });

  el.reset.addEventListener('click', () => post({ input: 'reset' }));
  el.power.addEventListener('click', () => post({ input: 'power-cycle' }));
  $('power-loss').addEventListener('click', () => post({ input: 'power-loss' }));
  $('reset-at').addEventListener('click', () => {
    const t = Number($('reset-at-t').value);
    if ($('reset-at-t').value === '' || !Number.isFinite(t)) { answered('give the emulated time of the reset in seconds'); return; }
    post({ input: 'reset', at: t });
  });
  $('pause').addEventListener('click', () => post($('pause').getAttribute('aria-pressed') === 'true'
    ? { input: 'run', speed: Number(el.panel.dataset.speed || 1) } : { input: 'pause' }));
  $('step').addEventListener('click', () => post({ input: 'step' }));
  for (const b of document.querySelectorAll('.key.speed')) {
    b.addEventListener('click', () => post({ input: 'run', speed: Number(b.dataset.speed) }));
  }
  $('nack-reg').addEventListener('click', (e) => e.stopPropagation());
  for (const input of faultInputs) {
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      input.click();
    });
    input.addEventListener('change', async () => {
      const name = input.dataset.fault;
      const want = input.checked;
      const seq = ++faultSeq;
      pendingFault.set(name, { on: want, seq, until: Infinity });
      const body = { input: 'fault', fault: name, on: want };
      if (name === 'nack-register') body.reg = Math.round(Number($('nack-reg').value));
      const ok = await post(body);
      const pending = pendingFault.get(name);
      if (!pending || pending.seq !== seq) return;  // changed again meanwhile
      if (ok) {
        pending.until = performance.now() + 2000;
      } else {
        input.checked = !want;
        pendingFault.delete(name);
      }
    });
  }

  // The logic analyser: the pins over the chosen window, fetched twice a
  // second (the capture is the command line's --vcd, kept for 10 s).
  let windowMs = 200;
  let analyserBusy = false;
  async function refreshAnalyser() {
    if (analyserBusy || document.hidden) return;
    analyserBusy = true;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_MS);
    try {
      const r = await fetch(`/api/capture?ms=${windowMs}`, { signal: abort.signal });
      if (r.ok) drawAnalyser(await r.json());
    } catch (_) { /* the link state says so */ } finally { clearTimeout(timer); analyserBusy = false; }
  }
  function drawAnalyser(c) {
    const g = $('analyser-rows');
    g.textContent = '';
    const span = Math.max(1, c.untilNs - c.fromNs);
    const x = (ns) => (1000 * (ns - c.fromNs) / span).toFixed(2);
    const level = c.initial.slice();
    const d = level.map((v, i) => `M0 ${30 * i + (v ? 6 : 24)}`);
    for (const [ns, sig, v] of c.changes) {
      const row = 30 * sig;
      d[sig] += ` H${x(ns)} V${row + (v ? 6 : 24)}`;
      level[sig] = v;
    }
    ['scl', 'sda', 'button', 'enable', 'enable'].forEach((cls, i) => {
      const p = document.createElementNS(SVG, 'path');
      p.setAttribute('class', cls);
      p.setAttribute('d', `${d[i]} H1000`);
      g.appendChild(p);
    });
    const a = $('analyser');
    a.dataset.changes = String(c.changes.length);
    a.dataset.from = String(c.fromNs);
    a.dataset.until = String(c.untilNs);
    $('analyser-state').textContent = `${(c.fromNs / 1e9).toFixed(3)}\u2013${(c.untilNs / 1e9).toFixed(3)} s \u00b7 ${c.changes.length} changes`;
  }
  for (const b of document.querySelectorAll('.key.zoom')) {
    b.setAttribute('aria-checked', String(Number(b.dataset.ms) === windowMs));
    b.addEventListener('click', () => {
      windowMs = Number(b.dataset.ms);
      for (const o of document.querySelectorAll('.key.zoom')) o.setAttribute('aria-checked', String(o === b));
      $('vcd-download').href = `/api/capture.vcd?ms=${windowMs}`;
      refreshAnalyser();
    });
  }
  $('vcd-download').href = `/api/capture.vcd?ms=${windowMs}`;
  setInterval(refreshAnalyser, 500);

  buildBand();
  buildPlotGrid();
  connect();
})();
