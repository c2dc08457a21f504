// The status page: one document, its style and script inline (a plant has no internet). The
// script asks /api/status each second and builds the page from it with textContent only, so
// nothing that comes from outside (names, reasons, trace text) is ever taken as markup.
#include "status_page.h"

namespace gateway {

const std::string &statusPageHtml()
{
    static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>s5gateway</title>
<style>
:root { --ok: #1b7f3b; --bad: #b3261e; --warn: #8a5a00; --fg: #1d1d1f; --mute: #666; --line: #ddd; }
* { box-sizing: border-box; }
body { font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 0; color: var(--fg); background: #f6f6f4; }
header { background: #24313f; color: #fff; padding: 10px 14px; display: flex; flex-wrap: wrap; gap: 6px 18px; align-items: baseline; }
header h1 { font-size: 18px; margin: 0; }
header span { font-size: 13px; opacity: .9; }
main { padding: 10px; display: grid; gap: 10px; grid-template-columns: repeat(auto-fill, minmax(min(100%, 460px), 1fr)); }
section { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 10px 12px; overflow-x: auto; }
section h2 { font-size: 16px; margin: 0 0 4px; display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.badge { font-size: 12px; padding: 1px 8px; border-radius: 10px; color: #fff; background: var(--mute); }
.online { background: var(--ok); } .offline { background: var(--bad); }
.reason { color: var(--bad); font-weight: 600; margin: 2px 0 6px; }
.facts { color: var(--mute); font-size: 13px; display: flex; flex-wrap: wrap; gap: 2px 12px; margin-bottom: 6px; }
table { border-collapse: collapse; width: 100%; font-size: 14px; }
td, th { text-align: left; padding: 3px 4px; border-top: 1px solid var(--line); }
th { font-weight: 600; color: var(--mute); font-size: 12px; }
td.v { white-space: nowrap; font-family: ui-monospace, Menlo, Consolas, monospace; }
.good { color: var(--ok); } .bad { color: var(--bad); } .unread { color: var(--mute); }
td.good, td.bad, td.unread { white-space: nowrap; }
.trace { font: 12px/1.3 ui-monospace, Menlo, Consolas, monospace; max-height: 180px; overflow: auto; background: #f3f3f3; padding: 4px; margin-top: 6px; }
#stale { color: #fff; background: var(--bad); padding: 4px 14px; display: none; }
</style>
</head>
<body>
<header><h1>s5gateway</h1><span id="gw"></span><span id="broker"></span><span id="updated"></span></header>
<div id="stale">No answer from the gateway: the page shows the last state it got.</div>
<main id="plcs"></main>
<script>
"use strict";
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function age(s) {
  if (s === null || s === undefined) return "never";
  if (s < 1) return "now";
  if (s < 120) return Math.round(s) + " s";
  if (s < 7200) return Math.round(s / 60) + " min";
  return Math.round(s / 3600) + " h";
}
function plcSection(p) {
  const s = el("section");
  s.setAttribute("data-plc", p.name);
  const h = el("h2");
  h.appendChild(el("span", null, p.name));
  h.appendChild(el("span", "badge " + p.state, p.state === "online" ? "on line" : (p.state === "offline" ? "off line" : "starting")));
  s.appendChild(h);
  if (!p.online && p.reason) s.appendChild(el("div", "reason", p.reason));
  const f = el("div", "facts");
  const facts = [p.device, "cycle " + p.last_cycle_ms + " ms of " + p.cycle_ms + " ms",
    "jobs " + p.jobs + " (" + p.jobs_failed + " failed)", "errors " + p.errors,
    "NAKs " + p.naks, "time-outs " + p.timeouts, "resets " + p.link_resets,
    "writes " + p.writes + (p.queued_writes ? " (" + p.queued_writes + " waiting)" : ""),
    "served " + p.served + (p.served_failed ? " (" + p.served_failed + " failed)" : "")];
  if (p.last_error) facts.push("last error " + p.last_error + ": " + p.last_error_text);
  for (const t of facts) f.appendChild(el("span", null, t));
  s.appendChild(f);
  const t = el("table");
  const head = el("tr");
  for (const c of ["item", "operand", "value", "quality", "age"]) head.appendChild(el("th", null, c));
  t.appendChild(head);
  for (const i of p.items) {
    const r = el("tr");
    r.setAttribute("data-item", i.name);
    r.appendChild(el("td", null, i.name));
    r.appendChild(el("td", null, i.operand));
    r.appendChild(el("td", "v", i.value === null ? "-" : i.value));
    r.appendChild(el("td", i.quality, i.quality + (i.error ? " (" + i.error + ")" : "")));
    r.appendChild(el("td", null, age(i.age_s)));
    t.appendChild(r);
  }
  s.appendChild(t);
  if (p.tracing || (p.trace && p.trace.length)) {
    const tr = el("div", "trace");
    for (const l of p.trace) tr.appendChild(el("div", null, l.ts.substring(11) + (l.dir === "sent" ? " --> " : " <-- ") + l.text));
    s.appendChild(tr);
  }
  return s;
}
function render(st) {
  document.getElementById("gw").textContent = st.gateway.client_id + " " + st.gateway.version + ", " +
    st.gateway.plcs_online + " of " + st.gateway.plcs + " PLCs on line";
  document.getElementById("broker").textContent = "broker " + st.broker.address + " " +
    (st.broker.connected ? "connected" : "not connected") + ", " + st.broker.published + " sent, " + st.broker.received + " received";
  document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
  const main = document.getElementById("plcs");
  const next = document.createDocumentFragment();
  for (const p of st.plcs) next.appendChild(plcSection(p));
  main.replaceChildren(next);
}
async function update() {
  try {
    const r = await fetch("/api/status", {cache: "no-store", credentials: "same-origin"});
    if (!r.ok) throw new Error(r.status);
    render(await r.json());
    document.getElementById("stale").style.display = "none";
  } catch (e) {
    document.getElementById("stale").style.display = "block";
  }
  setTimeout(update, 1000);
}
update();
</script>
</body>
</html>
)HTML";
    return page;
}

} // namespace gateway
