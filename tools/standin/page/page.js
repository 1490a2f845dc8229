// The portal's page for the desktop programs: finds BrevantoUser on its port
// range (wss://localhost), makes the handshake (ACK, session-active,
// ACKACKACK), then asks for uploads, downloads, bandwidth changes and
// cancellations and shows each transfer's state, progress, rate and result.
// Query: ?ports=30300,30400&range=10 (the start ports and the run length).
"use strict";

const ENGINE = "com.brevanto.interactivetransfer.engine.";
const params = new URLSearchParams(location.search);
const starts = (params.get("ports") || "30300").split(",").map(Number).filter((p) => p > 0 && p < 65536);
const runLength = Math.min(Math.max(Number(params.get("range") || "10"), 1), 256);
const pageId = "page-" + crypto.randomUUID().slice(0, 8);

const state = { connection: "searching", port: 0, sessionId: crypto.randomUUID(), transfers: {}, log: [] };
window.brevanto = state;  // read by the browser tests

let socket = null;
let counter = 0;
const pending = {};  // message id -> {originator, context}

const $ = (id) => document.getElementById(id);

function log(text) {
  state.log.push(text);
  const item = document.createElement("li");
  item.textContent = text;
  $("log").prepend(item);
}

function setConnection(name, text) {
  state.connection = name;
  $("connection").dataset.state = name;
  $("connection").textContent = text;
  for (const id of ["upload", "download", "setbandwidth"]) $(id).disabled = name !== "connected";
}

function ports() {
  const list = [];
  for (const start of starts) for (let i = 0; i < runLength && start + i < 65536; i++) list.push(start + i);
  return list;
}

// The first port of the range that opens, or null.
function open(port) {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket("wss://localhost:" + port);
    } catch (e) {
      resolve(null);
      return;
    }
    const timer = setTimeout(() => { ws.close(); resolve(null); }, 2000);
    ws.onopen = () => { clearTimeout(timer); resolve(ws); };
    ws.onerror = () => { clearTimeout(timer); resolve(null); };
  });
}

async function findApp() {
  setConnection("searching", "looking for the app…");
  for (const port of ports()) {
    const ws = await open(port);
    if (ws) {
      state.port = port;
      handshake(ws);
      return;
    }
  }
  setConnection("failed", "the app was not found on ports " + ports()[0] + "…" + ports()[ports().length - 1]);
}

function envelope(context, content, originator) {
  return { originator: originator || pageId, messageid: crypto.randomUUID(), type: "request", context: context,
           currentpart: 1, totalparts: 1, content: content };
}

function handshake(ws) {
  socket = ws;
  let step = "ack";
  ws.onclose = (event) => {
    setConnection("failed", "the app closed the connection (" + event.code + ")");
    socket = null;
  };
  ws.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      log("not JSON: " + String(event.data).slice(0, 200));
      return;
    }
    message = assemble(message);
    if (!message) return;
    if (step === "ack" && message.context === "session-active") {
      step = "verified";
      ws.send(JSON.stringify(envelope("ackackack", { provider: "websocket",
                                                      encryptionInfo: { encryptionMode: ["NONE"] } })));
      setConnection("connected", "connected on port " + state.port);
      log("session " + state.sessionId + " active: " + JSON.stringify(message.content));
      return;
    }
    receive(message);
  };
  ws.send(JSON.stringify({ provider: "websocket", sessionid: state.sessionId, apiVersion: "2",
                           providerinfo: { maxsize: 16384 } }));
}

// A message split into parts comes back whole once its last part is in:
// each part carries its slice of the content text.
const parts = {};
function assemble(message) {
  const total = Number(message.totalparts || 1);
  if (total <= 1) return message;
  const held = (parts[message.messageid] = parts[message.messageid] || []);
  held[Number(message.currentpart) - 1] = typeof message.content === "string" ? message.content : JSON.stringify(message.content);
  if (held.filter((p) => p !== undefined).length < total) return null;
  delete parts[message.messageid];
  return Object.assign({}, message, { currentpart: 1, totalparts: 1, content: held.join("") });
}

function send(message, originator) {
  pending[message.messageid] = { originator: originator, context: message.context };
  socket.send(JSON.stringify(message));
}

function row(originator) {
  const transfer = state.transfers[originator];
  if (transfer.row) return transfer.row;
  const tr = document.createElement("tr");
  tr.id = "transfer-" + originator;
  for (const name of ["id", "direction", "state", "progress", "rate", "result", "actions"]) {
    const td = document.createElement("td");
    td.className = name;
    tr.appendChild(td);
  }
  tr.querySelector(".id").textContent = originator;
  tr.querySelector(".direction").textContent = transfer.direction;
  tr.querySelector(".progress").innerHTML = "<progress max='100' value='0'></progress> <span>0%</span>";
  const cancel = document.createElement("button");
  cancel.textContent = "Cancel";
  cancel.className = "cancel";
  cancel.onclick = () => send(envelope("canceltransfer", {}, originator), originator);
  tr.querySelector(".actions").appendChild(cancel);
  $("transfers").querySelector("tbody").appendChild(tr);
  transfer.row = tr;
  return tr;
}

function update(originator, changes) {
  const transfer = state.transfers[originator];
  if (!transfer) return;
  Object.assign(transfer, changes);
  const tr = row(originator);
  tr.querySelector(".state").textContent = transfer.state || "";
  tr.querySelector(".rate").textContent = transfer.rate || "";
  const result = tr.querySelector(".result");
  result.textContent = transfer.result || "";
  result.className = "result" + (transfer.result ? " result-" + transfer.result.split(":")[0] : "");
  const percent = transfer.total > 0 ? Math.floor((100 * transfer.bytes) / transfer.total) : 0;
  tr.querySelector("progress").value = percent;
  tr.querySelector(".progress span").textContent = percent + "% (" + transfer.bytes + " of " + transfer.total + " bytes)";
  tr.querySelector(".cancel").disabled = !!transfer.finished;
}

function content(message) {
  if (typeof message.content !== "string") return message.content || {};
  try {
    return JSON.parse(message.content);
  } catch (e) {
    return {};
  }
}

function receive(message) {
  const body = content(message);
  if (message.type === "response") {
    const asked = pending[message.messageid];
    delete pending[message.messageid];
    const outcome = body.status === "success" ? "success" : "fail: " + ((body.error && body.error.message) || "");
    log(message.context + " answered " + outcome);
    if (!asked || !state.transfers[asked.originator]) return;
    if (asked.context === "upload" || asked.context === "download") {
      if (body.status === "success") {
        update(asked.originator, { state: state.transfers[asked.originator].state || "started" });
      } else {
        update(asked.originator, { state: "refused", result: outcome, finished: true });
      }
    } else {
      update(asked.originator, { answer: asked.context + ": " + outcome });
    }
    return;
  }
  if (message.type !== "event") return;
  const originator = message.originator;
  switch (message.context) {
    case "jhx_plugin_transferProgress":
      if ((state.transfers[originator] || {}).finished) break;
      update(originator, { state: "transferring", bytes: Number(body.bytesSent || 0),
                           total: Number(body.totalBytes || 0), rate: body.formatRate || "" });
      break;
    case "jhx_plugin_transferStarted":
    case "jhx_plugin_preTransfer":
      update(originator, { state: "started" });
      break;
    case "jhx_plugin_connectionStatusChange":
      if (!(state.transfers[originator] || {}).finished) {
        update(originator, { state: String(body.status || "").toLowerCase() });
      }
      break;
    case "jhx_plugin_postTransfer": {
      const transfer = state.transfers[originator] || {};
      const done = body.status === "SUCCESS";
      update(originator, { state: "finished", result: body.status || "done", finished: true,
                           bytes: done && transfer.total ? transfer.total : transfer.bytes });
      break;
    }
    case "jhx_plugin_warn":
      log("warning for " + originator + ": " + (body.shortMessage || body.errorCode || JSON.stringify(body)));
      update(originator, { warning: body.shortMessage || "" });
      break;
    default:
      log("event " + message.context);
  }
}

async function startTransfer(direction) {
  const originator = "t" + (++counter) + "-" + pageId.slice(5);
  const local = $("local").value.split("\n").map((l) => l.trim()).filter((l) => l);
  const remote = $("remote").value.trim();
  const answer = await fetch("transfer-config?mode=" + (direction === "upload" ? "SEND" : "RECEIVE"));
  const config = await answer.json();
  if (direction === "upload") {
    config[ENGINE + "files"] = local.join("\n");
    config[ENGINE + "destination_dir"] = remote;
  } else {
    config[ENGINE + "files"] = remote;
    config[ENGINE + "destination_dir"] = local[0] || "";
  }
  config[ENGINE + "jsId"] = originator;
  // The field is in bits per second, as "setbandwidth" takes it; the engine's
  // throttle property counts bytes.
  if ($("limit").checked)
    config[ENGINE + "bandwidth_throttle"] = String(Math.floor(Number($("bandwidth").value) / 8));
  state.transfers[originator] = { direction: direction, state: "asked", bytes: 0, total: 0, rate: "", result: "" };
  update(originator, {});
  send(envelope(direction, config, originator), originator);
}

function setBandwidth() {
  const running = Object.keys(state.transfers).filter((o) => !state.transfers[o].finished);
  const originator = running[running.length - 1] || pageId;
  send(envelope("setbandwidth", { bandwidth: String($("bandwidth").value) }, originator), originator);
}

window.addEventListener("DOMContentLoaded", () => {
  $("upload").onclick = () => startTransfer("upload");
  $("download").onclick = () => startTransfer("download");
  $("setbandwidth").onclick = setBandwidth;
  setConnection("searching", "looking for the app…");
  findApp();
});
