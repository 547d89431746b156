// Figures of the administration page with a fleet, read from the DevTools protocol of Debian's
// Chromium against the real server: the draw time after login, long tasks, the main thread's
// busy time and the bytes moved while the page sits idle with 1 000 boards, and the time of a
// 5 000-row import. Run through bench/page, which gives it a network namespace of its own.
//
//   bench/page [--idle-seconds N] [--rows N] [--live N] [--shots DIR] [--json FILE]
//
// --live N: N of the boards send a frame a second while the page sits "idle", to show what a
// live fleet costs the tab (the goals are for a fleet at rest).
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import { execFileSync } from "node:child_process";
import * as s from "../tests/browser/support.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const idleSeconds = Number(option("--idle-seconds", "30"));
const importRows = Number(option("--rows", "5000"));
const shots = option("--shots", "");
const jsonOut = option("--json", "");
const liveBoards = Number(option("--live", "0"));
const fleetSize = 1000;

const keyOf = (id) => crypto.createHash("md5").update("board " + id).digest("hex");
const frameOf = (id, acc, light = 0) => s.boardFrame(id, keyOf(id), acc, light);
const ago = (ms) => new Date(Date.now() - ms).toISOString();

// A fleet in every state: a tenth never seen, some heard from within the minute, some within
// the hour, the rest long ago.
function fleet() {
  const boards = [];
  for (let id = 1; id <= fleetSize; id++) {
    const kind = id % 10;
    let seen = "1970-01-01T00:00:00Z";
    if (kind >= 1 && kind <= 3) seen = ago((id % 50) * 1000);
    else if (kind >= 4 && kind <= 5) seen = ago((10 + (id % 40)) * 60000);
    else if (kind >= 6) seen = ago((2 + (id % 200)) * 3600000);
    boards.push({ ID: id, KEY16: keyOf(id), LastSeen: seen });
  }
  return boards;
}

// A file of rows for new boards with bad rows and duplicates among them: IDs out of range or not
// numbers, wrong key sizes, keys that are not hexadecimal or too short, IDs given twice, and IDs
// of boards registered already.
function importFile(rows) {
  const lines = ["id,keysize,key"];
  const bad = [];
  for (let i = 0; i < rows; i++) {
    const id = 2000 + i;
    const k = i % 100;
    if (k === 7) bad.push(lines.push("abc,128,"));
    else if (k === 17) bad.push(lines.push("70000,128,"));
    else if (k === 27) bad.push(lines.push(id + ",64,"));
    else if (k === 37) bad.push(lines.push(id + ",128,zz" + keyOf(id).slice(2)));
    else if (k === 47) bad.push(lines.push(id + ",128," + keyOf(id).slice(4)));
    else if (k === 57) bad.push(lines.push((id - 1) + ",128,"));
    else if (k === 67) lines.push((1 + (i % 997)) + ",128," + keyOf(i)); // a new key for a registered board
    else lines.push(id + "," + (i % 3 === 0 ? "256," : "128,") + (i % 2 ? keyOf(id) + (i % 3 === 0 ? keyOf(-id) : "") : ""));
  }
  return { text: lines.join("\n") + "\n", refused: bad.length };
}


// The device link's side of a few boards, so that the table shows readings, connections and
// failures.
async function liven() {
  const open = [];
  for (const id of [1, 2, 3, 11, 12, 13, 21, 22]) {
    const sock = await s.connectBoard();
    for (let n = 0; n < 5; n++) sock.write(frameOf(id, 1000 * id + n * 37, n % 2));
    open.push(sock);
  }
  for (const id of [5, 15]) {
    const sock = await s.connectBoard();
    // A ciphertext that is not a whole number of blocks ends the connection with a failure.
    const head = Buffer.alloc(4);
    head.writeUInt16LE(id, 0);
    head.writeUInt16LE(33, 2);
    sock.write(Buffer.concat([head, Buffer.alloc(33, 7)]));
    sock.on("error", () => {});
  }
  await s.sleep(500);
  return open;
}

// Bytes on the wire of every request and answer, from the DevTools protocol's network events.
function countBytes(cdp) {
  const tally = { sent: 0, received: 0, requests: 0 };
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    let n = 0;
    for (const [k, v] of Object.entries(e.headers || {})) n += k.length + String(v).length + 4;
    tally.sent += n + 64;
    tally.requests++;
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => { tally.received += (e.headersText || "").length; });
  cdp.on("Network.dataReceived", (e) => { tally.received += e.encodedDataLength; });
  if (process.env.BENCH_PAGE_DEBUG) for (const ev of ["Network.responseReceived", "Network.responseReceivedExtraInfo", "Network.loadingFinished", "Network.dataReceived", "Network.loadingFailed"]) cdp.on(ev, (e) => console.log(ev, JSON.stringify(e).slice(0, 300)));
  return tally;
}

async function mainThreadSeconds(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration, style: m.RecalcStyleDuration, other: m.TaskOtherDuration, nodes: m.Nodes, all: m };
}

const perfScript = () => {
  window.__perf = { longtasks: [], firstDraw: null };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__perf.longtasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch (e) {}
  const check = () => {
    if (document.querySelector("#board-rows tr") && /Live/.test(document.getElementById("live")?.textContent || "")) {
      window.__perf.firstDraw = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
};

// User and system CPU seconds of a process so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const longIn = (tasks, from, to) => tasks.filter((t) => t.start >= from && t.start < to);
const mb = (b) => (b / 1e6).toFixed(2);

async function main() {
  const release = await s.takeTurn();
  const dir = s.workDir({ boards: fleet() });
  const fsType = execFileSync("stat", ["-f", "-c", "%T", dir]).toString().trim();
  const server = await s.startServer(dir);
  const browser = await s.launchBrowser();
  const figures = {};
  const goals = [];
  const goal = (name, value, text, want, met) => goals.push({ name, value, text, want, met });
  let sockets = [];
  try {
    sockets = await liven();
    const page = await s.newPage(browser, { viewport: { width: 1366, height: 800 } });
    await page.addInitScript(perfScript);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");

    await page.goto(s.base + "/login");
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill(s.passwords.admin);
    await Promise.all([page.waitForURL(s.base + "/admin"), page.getByRole("button", { name: "Log in" }).click()]);
    await page.waitForFunction(() => window.__perf && window.__perf.firstDraw !== null, null, { timeout: 20000 });
    const load = await page.evaluate(() => ({ draw: window.__perf.firstDraw, longtasks: window.__perf.longtasks }));
    figures.drawMs = load.draw;
    figures.loadLongTasks = load.longtasks.map((t) => Math.round(t.duration));
    goal("draw after login, 1 000 boards", load.draw, load.draw.toFixed(0) + " ms", "< 1000 ms", load.draw < 1000);

    // The network domain costs the page's main thread time of its own: the busy time is read
    // with it off, the bytes in a second window of the same length.
    await cdp.send("Network.disable");
    const live = [];
    for (let id = 101; id <= 100 + liveBoards; id++) live.push({ id, sock: await s.connectBoard(), n: 0 });
    const beat = setInterval(() => { for (const b of live) b.sock.write(frameOf(b.id, b.n++, b.n % 2)); }, 1000);
    await s.sleep(2000);
    const before = await mainThreadSeconds(cdp);
    const t0 = await page.evaluate(() => performance.now());
    await s.sleep(idleSeconds * 1000);
    const t1 = await page.evaluate(() => performance.now());
    const after = await mainThreadSeconds(cdp);
    const tally = countBytes(cdp);
    await cdp.send("Network.enable");
    const n0 = Date.now();
    await s.sleep(idleSeconds * 1000);
    const netWall = (Date.now() - n0) / 1000;
    clearInterval(beat);
    for (const b of live) b.sock.destroy();
    const tasks = await page.evaluate(() => window.__perf.longtasks);
    if (process.env.BENCH_PAGE_DEBUG) for (const k of Object.keys(after.all)) console.log(k, (after.all[k] - before.all[k]).toFixed(4));
    const wall = (t1 - t0) / 1000;
    const cpu = (after.task - before.task) / wall;
    const perHour = ((tally.sent + tally.received) * 3600) / netWall;
    const idleLong = longIn(tasks, t0, t1 + netWall * 1000);
    Object.assign(figures, {
      idleSeconds: wall,
      idleMainThread: cpu,
      idleScriptSeconds: after.script - before.script,
      idleLayoutSeconds: after.layout - before.layout,
      domNodes: after.nodes,
      idleRequests: tally.requests,
      idleBytesSent: tally.sent,
      idleBytesReceived: tally.received,
      idleBytesPerHour: perHour,
      idleLongTasks: idleLong.map((t) => Math.round(t.duration)),
    });
    goal("idle main thread, 1 000 boards", cpu, (cpu * 100).toFixed(2) + " % of a core", "< 2 %", cpu < 0.02);
    goal("idle long tasks over 50 ms", idleLong.length, String(idleLong.length), "0", idleLong.length === 0);
    goal("idle tab traffic per hour", perHour, mb(perHour) + " MB", "< 5 MB", perHour < 5e6);

    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      for (const [name, viewport, scheme] of [
        ["fleet-laptop", { width: 1366, height: 800 }, "light"],
        ["fleet-laptop-dark", { width: 1366, height: 800 }, "dark"],
        ["fleet-phone", { width: 390, height: 844 }, "light"],
        ["fleet-phone-dark", { width: 390, height: 844 }, "dark"],
      ]) {
        const shot = await s.newPage(browser, { viewport, colorScheme: scheme });
        await s.logIn(shot);
        await shot.screenshot({ path: `${shots}/${name}.png` });
        await shot.screenshot({ path: `${shots}/${name}-full.png`, fullPage: true });
        await shot.context().close();
      }
    }

    const file = importFile(importRows);
    await page.getByLabel("Give registered boards the key in the file").check();
    const p0 = await page.evaluate(() => performance.now());
    const w0 = Date.now();
    await page.getByLabel("Or load a CSV file").setInputFiles({ name: "fleet.csv", mimeType: "text/csv", buffer: Buffer.from(file.text) });
    await page.locator("#bulk-summary", { hasText: "rows:" }).waitFor();
    const previewMs = Date.now() - w0;
    const p1 = await page.evaluate(() => performance.now());
    if (shots) await page.locator("#bulk").screenshot({ path: `${shots}/import-preview.png` });
    const i0 = Date.now();
    const c0 = cpuSeconds(server.proc.pid);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    if (shots) {
      await s.sleep(1500);
      await page.locator("#bulk").screenshot({ path: `${shots}/import-progress.png` });
    }
    await page.locator("#bulk-msg", { hasText: "imported" }).waitFor({ timeout: 15 * 60000 });
    const importSeconds = (Date.now() - i0) / 1000;
    const importServerCpu = cpuSeconds(server.proc.pid) - c0;
    const p2 = await page.evaluate(() => performance.now());
    if (shots) await page.locator("#bulk").screenshot({ path: `${shots}/import-done.png` });
    const message = await page.locator("#bulk-msg").textContent();
    const all = await page.evaluate(() => window.__perf.longtasks);
    const view = await s.serverView(page);
    const configBytes = fs.statSync(dir + "/config.json").size;
    Object.assign(figures, {
      importRows,
      importRefusedInPage: file.refused,
      importMessage: message,
      previewMs,
      previewLongTasks: longIn(all, p0, p1).map((t) => Math.round(t.duration)),
      importSeconds,
      importServerCpu,
      importRowsPerSecond: (importRows - file.refused) / importSeconds,
      importLongTasks: longIn(all, p1, p2).map((t) => Math.round(t.duration)),
      boardsAfter: view.boards.length,
      configBytesAfter: configBytes,
      workDirFilesystem: fsType,
    });
    goal(importRows + "-row import", importSeconds, importSeconds.toFixed(1) + " s", "< 60 s", importSeconds < 60);
    const worstImport = Math.max(0, ...figures.importLongTasks, ...figures.previewLongTasks);
    goal("longest task of the import", worstImport, worstImport + " ms", "<= 50 ms", worstImport <= 50);
    await page.context().close();
  } finally {
    for (const sock of sockets) sock.destroy();
    await browser.close();
    await server.stop();
    await release();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const load = os.loadavg().map((x) => x.toFixed(2)).join(" ");
  if (liveBoards) console.log(`(${liveBoards} boards sending a frame a second while idle)`);
  console.log(`Administration page, ${fleetSize} boards (${os.cpus().length} cores, load ${load}; work directory on ${fsType})`);
  console.log(`  draw after login           ${figures.drawMs.toFixed(0)} ms; long tasks while loading: ${figures.loadLongTasks.join(", ") || "none"} ms`);
  console.log(`  idle for ${figures.idleSeconds.toFixed(0)} s             main thread ${(figures.idleMainThread * 100).toFixed(2)} % of a core (script ${figures.idleScriptSeconds.toFixed(3)} s, layout ${figures.idleLayoutSeconds.toFixed(3)} s); ${figures.domNodes} DOM nodes`);
  console.log(`                             ${figures.idleRequests} requests, ${figures.idleBytesSent} B sent, ${figures.idleBytesReceived} B received: ${mb(figures.idleBytesPerHour)} MB an hour; long tasks ${figures.idleLongTasks.join(", ") || "none"}`);
  console.log(`  import of ${figures.importRows} rows        preview ${figures.previewMs} ms (long tasks ${figures.previewLongTasks.join(", ") || "none"} ms)`);
  console.log(`                             ${figures.importSeconds.toFixed(1)} s, ${figures.importRowsPerSecond.toFixed(0)} rows/s sent; server CPU ${figures.importServerCpu.toFixed(1)} s; long tasks ${figures.importLongTasks.join(", ") || "none"} ms`);
  console.log(`                             "${figures.importMessage}"; ${figures.boardsAfter} boards, config.json ${figures.configBytesAfter} B`);
  console.log("\nGoals");
  for (const g of goals) console.log(`  ${g.name.padEnd(34)} ${g.text.padStart(18)}   goal ${g.want.padEnd(10)} ${g.met ? "met" : "NOT MET"}`);
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify({ figures, goals }, null, 1));
  process.exitCode = goals.every((g) => g.met) ? 0 : 1;
}

await main();
