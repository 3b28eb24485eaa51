"use strict";
// Every request carries the token and is bounded: a slow device must not
// freeze the page, and a newer request for the same thing aborts the old.
const TOKEN = new URLSearchParams(location.search).get("token") || "";
const REQUEST_TIMEOUT_MS = 8000;
const PLOT_POINTS = 300;
const LOG_CHARS = 200000;
const NUMERIC = new Set(["unsigned", "signed", "hex", "float", "enum", "bool"]);

function url(path, params = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    for (const one of [].concat(v)) q.append(k, one);
  }
  q.set("token", TOKEN);
  return path + "?" + q;
}

async function api(path, params = {}, init = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const r = await fetch(url(path, params), { ...init, signal: abort.signal });
    const body = await r.json().catch(() => ({ error: r.statusText }));
    if (r.status === 503) { showGone(body.gone); throw new Error("device gone"); }
    return body;
  } finally {
    clearTimeout(timer);
  }
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// ---- The device's state ----
let deviceUp = true;

function showGone(why) {
  const banner = document.getElementById("banner");
  banner.textContent = "The device is gone (" + (why || "no answer") + "); waiting for it to return\u2026";
  banner.hidden = false;
  deviceUp = false;
}

async function watchState() {
  for (;;) {
    try {
      const s = await api("/api/state");
      if (!s.up) showGone(s.error);
      else if (!deviceUp) {
        deviceUp = true;
        document.getElementById("banner").hidden = true;
        await loadTree();
      }
    } catch (e) { /* the server itself is unreachable: keep trying */ }
    await new Promise(r => setTimeout(r, 1000));
  }
}

// ---- The tree ----
const rows = new Map();

function rowFor(e) {
  const tr = el("tr", { "data-path": e.path, class: e.dir ? "dir" : "file" },
    el("td", { class: "mode", text: e.mode }),
    el("td", { class: "size", text: String(e.size) }),
    el("td", { class: "name", style: "padding-left:" + (0.4 + 1.2 * e.depth) + "em", text: e.name }),
    el("td", { class: "value" }),
    el("td", { class: "actions" }));
  if (e.dir) tr.querySelector(".name").addEventListener("click", () => toggle(e.path, tr));
  return tr;
}

function toggle(path, tr) {
  const closed = tr.classList.toggle("closed");
  for (const [p, row] of rows) {
    if (p.startsWith(path + "/")) row.hidden = closed || closedAbove(p, path);
  }
}

function closedAbove(p, from) {
  for (const [q, row] of rows) {
    if (q !== from && p.startsWith(q + "/") && row.classList.contains("closed")) return true;
  }
  return false;
}

async function loadTree() {
  const t = await api("/api/tree", { path: "/" });
  if (t.error) { document.getElementById("status").textContent = t.error; return; }
  const body = document.querySelector("#tree tbody");
  body.replaceChildren();
  rows.clear();
  for (const e of t.entries) {
    const tr = rowFor(e);
    rows.set(e.path, tr);
    tr.entry = e;
    body.append(tr);
  }
  document.body.dataset.tree = "painted";
  performance.mark("tree-painted");
  const files = t.entries.filter(e => !e.dir).map(e => e.path);
  const values = await api("/api/values", { path: files });
  for (const [path, v] of Object.entries(values)) showValue(rows.get(path), v);
  document.body.dataset.values = "shown";
}

// ---- Values and their editors ----
function showValue(tr, v) {
  if (!tr) return;
  const e = tr.entry, cell = tr.querySelector(".value"), actions = tr.querySelector(".actions");
  cell.replaceChildren();
  actions.replaceChildren();
  tr.dataset.kind = v.kind;
  const shown = v.text === undefined ? "" : v.text;
  const error = el("span", { class: "error", text: v.error || "" });
  if (e.writable && v.kind !== "stream") cell.append(editor(tr, v.kind, shown, error));
  else cell.append(el("span", { class: "text", text: v.whole === false ? shown + "\u2026" : shown }));
  cell.append(error);
  if (e.readable && NUMERIC.has(v.kind)) {
    actions.append(el("button", { class: "small plot-button", text: "plot", onclick: () => addPlot(e.path) }));
  }
  if (e.readable && (v.kind === "text" || v.kind === "stream")) {
    actions.append(el("button", { class: "small log-button", text: "log", onclick: () => addLog(e.path) }));
  }
  if (e.readable) {
    actions.append(el("a", { class: "download", href: url("/api/download", { path: e.path }),
                             download: e.name, text: "download" }));
  }
}

function editor(tr, kind, text, error) {
  const path = tr.entry.path;
  const send = async (value) => {
    error.textContent = "";
    try {
      const r = await api("/api/write", {}, { method: "POST", body: JSON.stringify({ path, text: value }),
                                               headers: { "Content-Type": "application/json" } });
      showValue(tr, r);
    } catch (e) { error.textContent = String(e.message || e); }
  };
  if (kind === "bool") {
    const box = el("input", { type: "checkbox", class: "editor switch" });
    box.checked = text === "1";
    box.addEventListener("change", () => send(box.checked ? "1" : "0"));
    return box;
  }
  const field = el("input", { class: "editor" });
  // Integers in a text field: the device also takes 0x hexadecimal.
  if (kind === "unsigned" || kind === "signed" || kind === "hex") field.inputMode = "numeric";
  if (kind === "float") Object.assign(field, { type: "number", step: "any" });
  field.value = kind === "enum" ? text.replace(/ \(.*\)$/s, "")
              : kind === "float" ? (text.match(/[-+]?\d+(\.\d+)?([eE][-+]?\d+)?/) || [""])[0] : text;
  const span = el("span", {}, field, el("button", { class: "small set", text: "set", onclick: () => send(field.value) }));
  if (kind === "enum") span.append(el("span", { class: "enum-name", text: (text.match(/ \((.*)\)$/s) || [])[1] || "" }));
  field.addEventListener("keydown", ev => { if (ev.key === "Enter") send(field.value); });
  return span;
}

// ---- Live plots and logs ----
const plots = new Map();
let redraw = null;

function rate() { return Number(document.getElementById("rate").value) || 5; }

function addPlot(path) {
  if (plots.has(path)) return;
  const canvas = el("canvas");
  const box = el("div", { class: "plot", "data-path": path },
    el("strong", { text: path + " " }),
    el("button", { class: "small", text: "close", onclick: () => { source.close(); chart.destroy(); box.remove(); plots.delete(path); } }),
    el("div", { class: "chart" }, canvas));
  document.getElementById("plots").append(box);
  const chart = new Chart(canvas, {
    type: "line",
    data: { datasets: [{ label: path, data: [], pointRadius: 0, borderWidth: 1.5, borderColor: "#2d6cdf" }] },
    options: { animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
               scales: { x: { type: "linear", ticks: { callback: v => new Date(v).toLocaleTimeString() } } },
               plugins: { legend: { display: false } } },
  });
  const source = new EventSource(url("/api/watch", { path, rate: rate() }));
  source.onmessage = ev => {
    const s = JSON.parse(ev.data);
    if (s.value === null || s.value === undefined) return;
    const data = chart.data.datasets[0].data;
    data.push({ x: s.t * 1000, y: s.value });
    if (data.length > PLOT_POINTS) data.splice(0, data.length - PLOT_POINTS);
    box.dataset.points = String(data.length);
    // One redraw a frame, however many samples arrived.
    if (!redraw) redraw = requestAnimationFrame(() => { redraw = null; for (const p of plots.values()) p.update("none"); });
  };
  plots.set(path, chart);
}

function addLog(path) {
  const pre = el("pre");
  const box = el("div", { class: "log", "data-path": path },
    el("strong", { text: path + " " }),
    el("button", { class: "small", text: "close", onclick: () => { source.close(); box.remove(); } }),
    pre);
  document.getElementById("logs").append(box);
  const source = new EventSource(url("/api/follow", { path }));
  source.onmessage = ev => {
    const m = JSON.parse(ev.data);
    if (m.text) {
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent = (pre.textContent + m.text).slice(-LOG_CHARS);
      if (atEnd) pre.scrollTop = pre.scrollHeight;
    }
    if (m.error) { pre.append(el("span", { class: "error", text: "\n" + m.error })); source.close(); }
  };
}

// ---- The wire ----
const TRACE_KEPT = 2000;
const traceLines = [];
let traceAfter = 0;

function showTrace() {
  const filter = document.getElementById("trace-filter").value;
  const pre = document.getElementById("trace");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = traceLines.filter(l => !filter || l.includes(filter)).join("\n");
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

async function watchTrace() {
  for (;;) {
    try {
      const t = await api("/api/trace", { after: traceAfter });
      if (t.lines.length) {
        for (const [n, line] of t.lines) { traceLines.push(line); traceAfter = n; }
        traceLines.splice(0, Math.max(0, traceLines.length - TRACE_KEPT));
        showTrace();
      }
    } catch (e) { /* shown by the banner */ }
    await new Promise(r => setTimeout(r, 1000));
  }
}

document.getElementById("trace-filter").addEventListener("input", showTrace);
document.getElementById("capture").href = url("/api/capture");

loadTree().catch(e => { document.getElementById("status").textContent = String(e.message || e); });
watchState();
watchTrace();
