// The live page of velko serve: header figures and the app table from the JSON API
// every second, last-hour charts from the history store with live points appended.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { metric: 'cpu', updates: 0, firstSample: null, charts: {} };

function bytes(v) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let i = 0;
  v = Number(v) || 0;
  while (Math.abs(v) >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return (i === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[i];
}
const rate = (v) => bytes(v) + '/s';
const pct = (v) => (Number(v) || 0).toFixed(Math.abs(v) < 10 ? 1 : 0) + '%';
const watts = (v) => (Number(v) || 0).toFixed(1) + ' W';
const temp = (v) => (Number(v) || 0).toFixed(0) + '°C';

function set(id, text) { const el = $(id); if (el.textContent !== text) el.textContent = text; }

function showStatus(s, sample) {
  set('chip', s.cpu.chip || '');
  set('fig-cpu', pct(s.cpu.percent));
  set('fig-cpu-detail', 'user ' + pct(s.cpu.user) + ', system ' + pct(s.cpu.system) + ', load ' +
      s.cpu.load.map((l) => l.toFixed(2)).join(' ') + ', ' + s.cpu.cores + ' cores');
  set('fig-memory', bytes(s.memory.used));
  set('fig-memory-detail', 'of ' + bytes(s.memory.total) + ', swap ' + bytes(s.memory.swap) + ', pressure ' + s.memory.pressure);
  set('fig-gpu', pct(s.gpu.percent));
  set('fig-gpu-detail', s.gpu.name + ', ' + bytes(s.gpu.memory));
  set('fig-disk', rate(s.disk.read_bps + s.disk.write_bps));
  set('fig-disk-detail', 'read ' + rate(s.disk.read_bps) + ', write ' + rate(s.disk.write_bps) +
      (s.disk.total > 0 ? ', ' + bytes(s.disk.free) + ' free of ' + bytes(s.disk.total) : ''));
  set('fig-network', '↓ ' + rate(s.network.down_bps));
  set('fig-network-detail', '↑ ' + rate(s.network.up_bps) + (s.network.interface ? ', ' + s.network.interface : ''));
  set('fig-heat', s.heat.hottest ? temp(s.heat.hottest_c) : '–');
  set('fig-heat-detail', s.heat.hottest ? 'CPU ' + temp(s.heat.cpu_c) + ', ' + s.heat.hottest +
      (s.fans.length ? ', fans ' + s.fans.map((f) => f.rpm + ' rpm').join(' ') : '') : 'no sensors');
  set('fig-power', watts(s.power.cpu_w + s.power.gpu_w + s.power.ane_w));
  set('fig-power-detail', 'CPU ' + watts(s.power.cpu_w) + ', GPU ' + watts(s.power.gpu_w));
  if (s.battery) {
    set('fig-battery', s.battery.percent.toFixed(0) + '%');
    set('fig-battery-detail', (s.battery.charging ? 'charging' : s.battery.plugged_in ? 'plugged in' : 'on battery') +
        ', health ' + s.battery.health.toFixed(0) + '%, ' + s.battery.cycles + ' cycles');
  } else {
    set('fig-battery', '–');
    set('fig-battery-detail', 'no battery');
  }
  const list = $('problems');
  list.replaceChildren();
  for (const p of (s.problems.length ? s.problems : ['None'])) {
    const li = document.createElement('li');
    li.textContent = p;
    if (!s.problems.length) li.className = 'muted';
    list.appendChild(li);
  }
  set('app-count', s.apps + ' apps, ' + s.processes + ' processes');
  if (state.firstSample === null) state.firstSample = sample;
  set('updated', 'Sample ' + sample + ' at ' + new Date().toLocaleTimeString() + ' (first shown: ' + state.firstSample + ')');
  $('updated').dataset.sample = String(sample);
  $('updated').dataset.firstSample = String(state.firstSample);
}

function showApps(rows) {
  const body = document.querySelector('#apps tbody');
  const frag = document.createDocumentFragment();
  for (const r of rows) {
    const tr = document.createElement('tr');
    const cells = [r.name, r.pid, r.processes, pct(r.cpu_percent), bytes(r.memory), watts(r.power_w),
      pct(r.gpu_percent), rate(r.disk_read_bps + r.disk_write_bps), rate(r.net_in_bps + r.net_out_bps)];
    cells.forEach((c, i) => {
      const td = document.createElement('td');
      td.textContent = String(c);
      if (i > 0) td.className = 'num';
      tr.appendChild(td);
    });
    frag.appendChild(tr);
  }
  body.replaceChildren(frag);
  for (const th of document.querySelectorAll('th.sortable'))
    th.classList.toggle('sorted', th.dataset.metric === state.metric);
}

async function getJson(url) {
  const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
  if (!res.ok) throw new Error(url + ': ' + res.status);
  return { body: await res.json(), sample: Number(res.headers.get('X-Velko-Sample') || 0) };
}

// A line chart of [time, value] points over the last hour.
function draw(name, format) {
  const c = state.charts[name];
  const canvas = $('chart-' + name);
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 300, h = canvas.clientHeight || 140;
  if (canvas.width !== Math.round(w * ratio)) { canvas.width = Math.round(w * ratio); canvas.height = Math.round(h * ratio); }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const now = Date.now() / 1000;
  c.points = c.points.filter((p) => p[0] >= now - 3600);
  const style = getComputedStyle(document.documentElement);
  g.fillStyle = style.getPropertyValue('--muted');
  g.font = '11px system-ui, sans-serif';
  if (!c.points.length) { g.fillText('No history yet', 8, h / 2); return; }
  let max = Math.max(...c.points.map((p) => p[1]), c.floor || 0);
  if (!(max > 0)) max = 1;
  g.strokeStyle = style.getPropertyValue('--accent');
  g.lineWidth = 1.5;
  g.beginPath();
  c.points.forEach((p, i) => {
    const x = ((p[0] - (now - 3600)) / 3600) * (w - 4) + 2;
    const y = h - 14 - (p[1] / max) * (h - 28);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  g.fillText(format(max), 4, 11);
  g.fillText(format(c.points[c.points.length - 1][1]) + ' now', 4, h - 2);
}

const charts = {
  cpu: { column: 'cpu', format: pct, floor: 100, live: (s) => s.cpu.percent },
  memory: { column: 'memory', format: bytes, live: (s) => s.memory.used },
  network: { column: 'net_in', format: rate, live: (s) => s.network.down_bps },
};

async function loadHistory() {
  for (const [name, c] of Object.entries(charts)) {
    state.charts[name] = state.charts[name] || { points: [], floor: c.floor };
    try {
      const { body } = await getJson('/api/v1/history/series?column=' + c.column + '&range=hour');
      state.charts[name].points = body.map((p) => [p.date, p.value]).concat(state.charts[name].points);
    } catch (e) {
      // No history yet: the chart fills from the live samples.
    }
    draw(name, c.format);
  }
}

async function poll() {
  try {
    const [status, apps] = await Promise.all([
      getJson('/api/v1/status'),
      getJson('/api/v1/top?metric=' + state.metric + '&limit=500'),
    ]);
    showStatus(status.body, status.sample);
    showApps(apps.body);
    const t = Date.now() / 1000;
    for (const [name, c] of Object.entries(charts)) {
      if (!state.charts[name]) continue;
      state.charts[name].points.push([t, c.live(status.body)]);
      draw(name, c.format);
    }
    state.updates++;
  } catch (e) {
    set('updated', 'Not reachable: ' + e.message);
  }
}

function sortBy(metric) {
  state.metric = metric;
  poll();
}

document.addEventListener('DOMContentLoaded', () => {
  for (const th of document.querySelectorAll('th.sortable')) {
    th.addEventListener('click', () => sortBy(th.dataset.metric));
    th.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortBy(th.dataset.metric); } });
  }
  poll();
  loadHistory();
  setInterval(poll, 1000);
  window.addEventListener('resize', () => { for (const [n, c] of Object.entries(charts)) if (state.charts[n]) draw(n, c.format); });
});
