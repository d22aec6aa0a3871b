// The logic trace: each signal's level changes over the last seconds of
// board time, scrolled with board time. A stretch where a signal changed
// more often than a frame carries (the buzzer's tone) is drawn as a band.
'use strict';

class LogicTrace {
  constructor(canvas) {
    this.canvas = canvas;
    this.window = 5;       // seconds of board time shown
    this.signals = new Map();  // name -> {level, changes: [[t, level]], busy: [[from, to]]}
    this.order = [];
    this.now = 0;
  }

  // A frame's signals: the levels now and the changes in [from, time].
  add(frame) {
    const names = frame.signals.map(s => s.name);
    this.order = names;
    for (const name of [...this.signals.keys()]) if (!names.includes(name)) this.signals.delete(name);
    for (const s of frame.signals) {
      let trace = this.signals.get(s.name);
      if (!trace) {
        trace = { level: s.level, start: frame.from, changes: [], busy: [] };
        this.signals.set(s.name, trace);
      }
      for (const c of s.changes) trace.changes.push(c);
      if (s.more > 0) {
        const last = s.changes.length ? s.changes[s.changes.length - 1][0] : frame.from;
        trace.busy.push([last, frame.time]);
      }
      trace.level = s.level;
      const keep = frame.time - 2 * 20;  // the widest window, twice over
      while (trace.changes.length > 1 && trace.changes[1][0] < keep) trace.changes.shift();
      while (trace.busy.length && trace.busy[0][1] < keep) trace.busy.shift();
      if (trace.changes.length > 100000) trace.changes.splice(0, trace.changes.length - 100000);
    }
    this.now = frame.time;
  }

  // A reset of what is known: after frames were lost, or a new run.
  clear() { this.signals.clear(); }

  draw() {
    const c = this.canvas, g = c.getContext('2d');
    const width = c.clientWidth, height = c.clientHeight;
    if (c.width !== width || c.height !== height) { c.width = width; c.height = height; }
    g.fillStyle = '#11151a';
    g.fillRect(0, 0, width, height);
    const label = 70, rows = Math.max(1, this.order.length);
    const row = Math.min(28, (height - 18) / rows);
    const t0 = this.now - this.window;
    const x = t => label + (t - t0) / this.window * (width - label - 4);
    g.font = '11px monospace';
    // Seconds of board time along the bottom.
    g.fillStyle = '#5c6773';
    g.strokeStyle = '#2a313a';
    const step = this.window <= 1 ? 0.1 : this.window <= 5 ? 1 : 5;
    for (let t = Math.ceil(t0 / step) * step; t <= this.now; t += step) {
      g.beginPath(); g.moveTo(x(t), 0); g.lineTo(x(t), height - 14); g.stroke();
      g.fillText(t.toFixed(step < 1 ? 1 : 0) + ' s', x(t) + 2, height - 3);
    }
    this.order.forEach((name, i) => {
      const trace = this.signals.get(name);
      if (!trace) return;
      const top = i * row + 4, high = top + 3, low = top + row - 5;
      g.fillStyle = '#b8c4d0';
      g.fillText(name, 4, top + row / 2 + 3);
      g.fillStyle = 'rgba(120, 200, 255, 0.35)';
      for (const [from, to] of trace.busy) if (to >= t0) g.fillRect(x(Math.max(from, t0)), high, x(to) - x(Math.max(from, t0)) + 1, low - high);
      g.strokeStyle = name === 'IRQ' ? '#f0a040' : '#6fd38b';
      g.beginPath();
      // The level before the first change shown is the one that change left.
      const first = trace.changes.findIndex(([t]) => t >= t0);
      let level = first > 0 ? trace.changes[first - 1][1] : first === 0 ? 1 - trace.changes[0][1] : trace.level;
      let at = x(t0);
      g.moveTo(at, level ? high : low);
      for (let k = Math.max(0, first); first >= 0 && k < trace.changes.length; ++k) {
        const [t, l] = trace.changes[k];
        at = x(t);
        g.lineTo(at, level ? high : low);
        g.lineTo(at, l ? high : low);
        level = l;
      }
      g.lineTo(x(this.now), level ? high : low);
      g.stroke();
    });
  }
}
