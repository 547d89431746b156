// Figures of the administration page with a fleet, read from the DevTools protocol of Debian's
// Chromium against the real server: the draw time after login, long tasks, the main thread's
// busy time and the bytes moved while the page sits idle with 1 000 boards, none of them sending
// and then --live of them sending a frame every --every seconds; the time of a 5 000-row import
// over a link shaped to --link-mbit, and of a 65 536-row import (every ID) on loopback. Run
// through bench/page, which gives it a network namespace of its own: the link is its loopback,
// shaped by the kernel (a token bucket of that rate with the Ethernet MTU, which both directions
// share, so the link is slower than a full-duplex one of that rate) and 20 ms of round trip per
// request added by Chromium.
//
//   bench/page [--idle-seconds N] [--rows N] [--live N] [--every S] [--link-mbit M]
//              [--big-rows N] [--shots DIR] [--json FILE]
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
const liveBoards = Number(option("--live", "300"));
const liveEvery = Number(option("--every", "3"));
const linkMbit = Number(option("--link-mbit", "10"));
const bigRows = Number(option("--big-rows", "65536"));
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

// Bytes on the wire of every request and answer, from the DevTools protocol's network events,
// and the answers by status.
function countBytes(cdp) {
  const tally = { sent: 0, received: 0, requests: 0, notModified: 0, on: true };
  cdp.on("Network.responseReceived", (e) => { if (tally.on && e.response.status === 304) tally.notModified++; });
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    if (!tally.on) return;
    let n = 0;
    for (const [k, v] of Object.entries(e.headers || {})) n += k.length + String(v).length + 4;
    tally.sent += n + 64;
    tally.requests++;
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => { if (tally.on) tally.received += (e.headersText || "").length; });
  cdp.on("Network.dataReceived", (e) => { if (tally.on) tally.received += e.encodedDataLength; });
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

// The namespace's loopback as a link of mbit megabits a second, or as it was (null); and the
// bytes it has carried, both directions with their TCP/IP headers, since shaped.
function shapeLink(mbit) {
  if (mbit === null) {
    execFileSync("tc", ["qdisc", "del", "dev", "lo", "root"]);
    execFileSync("ip", ["link", "set", "lo", "mtu", "65536"]);
    return;
  }
  // A bucket smaller than a packet would hold every packet back: lo's 64 KiB MTU goes first.
  execFileSync("ip", ["link", "set", "lo", "mtu", "1500"]);
  execFileSync("tc", ["qdisc", "replace", "dev", "lo", "root", "tbf", "rate", mbit + "mbit", "burst", "32kb", "latency", "1s"]);
}
function linkBytes() {
  const [q] = JSON.parse(execFileSync("tc", ["-s", "-j", "qdisc", "show", "dev", "lo"]).toString());
  return q && q.bytes !== undefined ? q.bytes : NaN;
}

const longIn = (tasks, from, to) => tasks.filter((t) => t.start >= from && t.start < to);
const mb = (b) => (b / 1e6).toFixed(2);

async function main() {
  const release = await s.takeTurn();
  const dir = s.workDir({ boards: fleet() });
  const fsType = execFileSync("stat", ["-f", "-c", "%T", dir]).toString().trim();
  let server = await s.startServer(dir);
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
    // with it off, the bytes in a second window of the same length. First with no board
    // sending, then with liveBoards of them sending a frame every liveEvery seconds, spread
    // over the period.
    const live = [];
    let beat = null;
    const windows = {};
    for (const scenario of ["quiet", "live"]) {
      await cdp.send("Network.disable");
      if (scenario === "live") {
        for (let id = 101; id <= 100 + liveBoards; id++) live.push({ id, sock: await s.connectBoard(), n: 0 });
        const slots = Math.max(1, Math.round(liveEvery * 10));
        let tick = 0;
        beat = setInterval(() => {
          for (let i = tick % slots; i < live.length; i += slots) {
            const b = live[i];
            b.sock.write(frameOf(b.id, b.n++, b.n % 2));
          }
          tick++;
        }, 100);
      }
      await s.sleep(2 * liveEvery * 1000);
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
      tally.on = false;
      const tasks = await page.evaluate(() => window.__perf.longtasks);
      if (process.env.BENCH_PAGE_DEBUG) for (const k of Object.keys(after.all)) console.log(k, (after.all[k] - before.all[k]).toFixed(4));
      const wall = (t1 - t0) / 1000;
      windows[scenario] = {
        seconds: wall,
        mainThread: (after.task - before.task) / wall,
        script: after.script - before.script,
        layout: after.layout - before.layout,
        nodes: after.nodes,
        requests: tally.requests,
        notModified: tally.notModified,
        sent: tally.sent,
        received: tally.received,
        perHour: ((tally.sent + tally.received) * 3600) / netWall,
        longTasks: longIn(tasks, t0, t1 + netWall * 1000).map((t) => Math.round(t.duration)),
      };
    }
    clearInterval(beat);
    for (const b of live) b.sock.destroy();
    Object.assign(figures, { windows });
    const q = windows.quiet, l = windows.live;
    goal("idle main thread, 1 000 boards", q.mainThread, (q.mainThread * 100).toFixed(2) + " % of a core", "< 2 %", q.mainThread < 0.02);
    goal("idle long tasks over 50 ms", q.longTasks.length + l.longTasks.length, String(q.longTasks.length + l.longTasks.length), "0", q.longTasks.length + l.longTasks.length === 0);
    goal("tab traffic an hour, none sending", q.perHour, mb(q.perHour) + " MB", "<= 1 MB", q.perHour <= 1e6);
    goal("tab traffic an hour, " + liveBoards + " sending", l.perHour, mb(l.perHour) + " MB", "<= 5 MB", l.perHour <= 5e6);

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
        // A board of the live window, whose history holds its readings.
        await shot.goto(s.base + "/admin#board=101");
        await shot.locator("#chart canvas").first().waitFor({ timeout: 10000 });
        await shot.locator("#chart").focus();
        await shot.keyboard.press("End");
        await shot.screenshot({ path: `${shots}/${name.replace("fleet", "detail")}.png` });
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
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: -1 });
    shapeLink(linkMbit);
    const linkBytes0 = linkBytes();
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
    const importBytes = linkBytes() - linkBytes0;
    shapeLink(null);
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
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
      importBytes,
      importLongTasks: longIn(all, p1, p2).map((t) => Math.round(t.duration)),
      boardsAfter: view.boards.length,
      configBytesAfter: configBytes,
      workDirFilesystem: fsType,
    });
    goal(importRows + "-row import at " + linkMbit + " Mbit/s", importSeconds, importSeconds.toFixed(1) + " s", "<= 10 s", importSeconds <= 10);
    const worstImport = Math.max(0, ...figures.importLongTasks, ...figures.previewLongTasks);
    goal("longest task of the import", worstImport, worstImport + " ms", "<= 50 ms", worstImport <= 50);
    await page.context().close();

    // Every ID at once, on loopback, into a server with no boards.
    await server.stop();
    fs.writeFileSync(dir + "/config.json", s.configText({ boards: [] }));
    server = await s.startServer(dir);
    const big = await s.newPage(browser, { viewport: { width: 1366, height: 800 } });
    await s.logIn(big);
    const bigLines = ["id,keysize,key"];
    for (let id = 0; id < bigRows; id++) bigLines.push(id + ",128," + (id % 2 ? keyOf(id) : ""));
    await big.getByLabel("Or load a CSV file").setInputFiles({ name: "every-id.csv", mimeType: "text/csv", buffer: Buffer.from(bigLines.join("\n") + "\n") });
    await big.locator("#bulk-summary", { hasText: "rows:" }).waitFor({ timeout: 60000 });
    const b0 = Date.now();
    await big.getByRole("button", { name: "Import", exact: true }).click();
    await big.locator("#bulk-msg", { hasText: "imported" }).waitFor({ timeout: 15 * 60000 });
    figures.bigImportSeconds = (Date.now() - b0) / 1000;
    figures.bigImportMessage = await big.locator("#bulk-msg").textContent();
    figures.bigImportBoards = (await s.serverView(big)).boards.length;
    goal(bigRows + "-row import on loopback", figures.bigImportSeconds, figures.bigImportSeconds.toFixed(1) + " s", "<= 60 s", figures.bigImportSeconds <= 60 && figures.bigImportBoards === bigRows);
    await big.context().close();
  } finally {
    for (const sock of sockets) sock.destroy();
    await browser.close();
    await server.stop();
    await release();
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const load = os.loadavg().map((x) => x.toFixed(2)).join(" ");
  console.log(`Administration page, ${fleetSize} boards (${os.cpus().length} cores, load ${load}; work directory on ${fsType})`);
  console.log(`  draw after login           ${figures.drawMs.toFixed(0)} ms; long tasks while loading: ${figures.loadLongTasks.join(", ") || "none"} ms`);
  for (const [name, w] of Object.entries(figures.windows)) {
    const what = name === "quiet" ? "none sending" : `${liveBoards} sending every ${liveEvery} s`;
    console.log(`  idle tab, ${what.padEnd(22)} main thread ${(w.mainThread * 100).toFixed(2)} % of a core (script ${w.script.toFixed(3)} s, layout ${w.layout.toFixed(3)} s); ${w.nodes} DOM nodes`);
    console.log(`  ${"".padEnd(33)}${w.requests} requests (${w.notModified} answered 304), ${w.sent} B sent, ${w.received} B received in ${idleSeconds} s: ${mb(w.perHour)} MB an hour; long tasks ${w.longTasks.join(", ") || "none"}`);
  }
  console.log(`  import of ${figures.importRows} rows        preview ${figures.previewMs} ms (long tasks ${figures.previewLongTasks.join(", ") || "none"} ms)`);
  // The progress screenshot is taken while the import runs, after a pause of its own.
  if (shots) console.log("    (its time includes a pause of 1.5 s and the screenshot taken meanwhile: measure without --shots)");
  console.log(`    at ${linkMbit} Mbit/s               ${figures.importSeconds.toFixed(1)} s, ${figures.importRowsPerSecond.toFixed(0)} rows/s, ${(figures.importBytes / 1e6).toFixed(2)} MB moved; server CPU ${figures.importServerCpu.toFixed(1)} s; long tasks ${figures.importLongTasks.join(", ") || "none"} ms`);
  console.log(`                             "${figures.importMessage}"; ${figures.boardsAfter} boards, config.json ${figures.configBytesAfter} B`);
  console.log(`  import of ${bigRows} rows, loopback  ${figures.bigImportSeconds.toFixed(1)} s; "${figures.bigImportMessage}"; ${figures.bigImportBoards} boards`);
  console.log("\nGoals");
  for (const g of goals) console.log(`  ${g.name.padEnd(34)} ${g.text.padStart(18)}   goal ${g.want.padEnd(10)} ${g.met ? "met" : "NOT MET"}`);
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify({ figures, goals }, null, 1));
  process.exitCode = goals.every((g) => g.met) ? 0 : 1;
}

await main();
