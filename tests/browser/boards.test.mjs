import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

const key7 = "00112233445566778899aabbccddeeff";
const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();
let release, server, browser, page;

before(async () => {
  release = await s.takeTurn();
  server = await s.startServer(s.workDir({
    boards: [
      { ID: 7, KEY16: key7, LastSeen: "1970-01-01T02:00:00+02:00" },
      { ID: 8, KEY16: key7, LastSeen: "0001-01-01T00:00:00Z" },
      { ID: 9, KEY16: key7, LastSeen: minutesAgo(30) },
      { ID: 10, KEY16: key7 + key7, LastSeen: minutesAgo(180) },
      { ID: 11, KEY16: key7, LastSeen: minutesAgo(0.1) },
    ],
  }));
  browser = await s.launchBrowser();
  page = await s.newPage(browser);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await s.logIn(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await release?.();
});

const row = (id) => page.locator(`#board-rows tr[data-id="${id}"]`);
const boardOf = async (id) => (await s.serverView(page)).boards.find((b) => b.ID === id);

async function register(id, { size = "128", key } = {}) {
  const form = page.locator("#board-form");
  await form.getByLabel("Board ID").fill(String(id));
  await form.getByLabel("Key size").selectOption(size);
  if (key === undefined) {
    await form.getByLabel("Generate").check();
  } else {
    await form.getByLabel("Use this key").check();
    await form.getByLabel("Key (hexadecimal)").fill(key);
  }
  await form.getByRole("button", { name: "Register" }).click();
}

describe("look", () => {
  // WCAG contrast of each element's text against the first background behind it that is not
  // transparent.
  const contrasts = (p, selectors) => p.evaluate((selectors) => {
    const rgb = (c) => {
      const v = c.match(/[\d.]+/g).map(Number);
      return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 };
    };
    const lum = ({ r, g, b }) => {
      const f = (x) => ((x /= 255) <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const out = {};
    for (const sel of selectors) {
      const el = Array.from(document.querySelectorAll(sel)).find((e) => e.getClientRects().length && e.textContent.trim());
      if (!el) { out[sel] = null; continue; }
      let bg = null;
      for (let e = el; e && !bg; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.a > 0) bg = c;
      }
      const [hi, lo] = [lum(rgb(getComputedStyle(el).color)), lum(bg || { r: 255, g: 255, b: 255 })].sort((a, b) => b - a);
      out[sel] = Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    }
    return out;
  }, selectors);

  // First, while the fixture boards are in every state.
  test("badges and small text reach a contrast of 4.5:1 in both schemes", async () => {
    const selectors = [".badge.online", ".badge.idle", ".badge.never", ".tag", "#board-count", ".hint", "#board-table th",
      ".key-size", ".chips button[aria-pressed=true]", ".chips button[aria-pressed=false]", ".live", ".brand span",
      "nav a", "#log-rows td.time", "#log-state", "button.danger"];
    for (const scheme of ["light", "dark"]) {
      const p = await s.newPage(browser, { colorScheme: scheme });
      await s.logIn(p);
      await s.showLog(p);
      const got = await contrasts(p, [...selectors, ".badge.offline"]);
      await p.context().close();
      for (const [sel, ratio] of Object.entries(got)) {
        assert.notEqual(ratio, null, `${scheme}: ${sel} is on the page`);
        assert.ok(ratio >= 4.5, `${scheme}: ${sel} has ${ratio}:1`);
      }
    }
  });

  test("no request of either page fails, and none asks for /favicon.ico", async () => {
    const p = await s.newPage(browser);
    const bad = [];
    p.on("requestfailed", (r) => bad.push("failed " + r.url()));
    p.on("response", (r) => { if (r.status() >= 400 || r.url().endsWith("/favicon.ico")) bad.push(r.status() + " " + r.url()); });
    p.on("request", (r) => { if (r.url().endsWith("/favicon.ico")) bad.push("asked " + r.url()); });
    await s.logIn(p);
    await s.sleep(1500);
    assert.deepEqual(bad, []);
    assert.match(await p.locator("link[rel=icon]").getAttribute("href"), /^data:image\/svg\+xml,/);
    await p.goto(s.base + "/admin/logout");
    assert.match(await p.locator("link[rel=icon]").getAttribute("href"), /^data:image\/svg\+xml,/);
    await s.sleep(500);
    assert.deepEqual(bad, []);
    await p.context().close();
  });
});

describe("boards", () => {
  test("last seen and status follow LastSeen; the epoch in any offset and year 1 read never", async () => {
    const cases = [
      { id: 7, seen: "never", badge: "never seen", why: "epoch written with +02:00" },
      { id: 8, seen: "never", badge: "never seen", why: "zero time of a record loaded without a time" },
      { id: 9, seen: "30 min ago", badge: "idle" },
      { id: 10, seen: "3 h ago", badge: "offline" },
    ];
    for (const c of cases) {
      assert.equal(await row(c.id).locator("time.seen").textContent(), c.seen, c.why);
      assert.equal(await row(c.id).locator(".badge").textContent(), c.badge, c.why);
    }
    assert.match(await row(9).locator("time.seen").getAttribute("title"), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/, "the exact time on hover");
    assert.equal(await row(10).locator(".key-size").textContent(), "256-bit");
  });

  test("register with a generated key; the key is hidden until shown, and copies", async () => {
    await register(21, { size: "192" });
    await page.locator("#board-msg", { hasText: "Board 21 registered." }).waitFor();
    const stored = await boardOf(21);
    assert.match(stored.KEY16, /^[0-9a-f]{48}$/);
    const code = row(21).locator("code.key-text");
    assert.doesNotMatch(await code.textContent(), /[0-9a-f]/, "hidden by default");
    await row(21).getByRole("button", { name: "Show the key of board 21" }).click();
    assert.equal(await code.textContent(), stored.KEY16);
    await row(21).getByRole("button", { name: "Copy the key of board 21" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), stored.KEY16);
    await row(21).getByRole("button", { name: "Hide the key of board 21" }).click();
    assert.doesNotMatch(await code.textContent(), /[0-9a-f]/);
    assert.equal(await row(21).locator("time.seen").textContent(), "never");
    assert.deepEqual(page.errors, []);
  });

  test("frames from a board show the latest reading, the sparkline and the online badge", async () => {
    const key = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    await register(22, { key: key.toUpperCase() });
    await page.locator("#board-msg", { hasText: "Board 22 registered." }).waitFor();
    assert.equal((await boardOf(22)).KEY16, key);
    await s.sendFrames(22, key, { acc: 100, step: 15, light: 1, count: 8 });
    await row(22).locator(".reading .value", { hasText: "205" }).waitFor({ timeout: 8000 });
    assert.equal(await row(22).locator(".reading .light").textContent(), "light on");
    assert.equal(await row(22).locator(".badge").textContent(), "online");
    assert.match(await row(22).locator("time.seen").textContent(), /just now|s ago/);
    const points = (await row(22).locator("svg.spark polyline").getAttribute("points")).split(" ");
    assert.equal(points.length, 8);
    const ys = points.map((p) => Number(p.split(",")[1]));
    assert.ok(ys.every((y, i) => i === 0 || y < ys[i - 1]), "rising values draw a rising line: " + ys);
    await s.showLog(page);
    await page.locator("#log-rows tr").first().locator("td.text", { hasText: "ACC: 205, LIGHT: true" }).waitFor({ timeout: 8000 });
    await page.locator("#boards").scrollIntoViewIfNeeded();
    assert.deepEqual(page.errors, []);
  });

  test("change key draws a full new key, and the board's frames decode under it", async () => {
    const before = (await boardOf(22)).KEY16;
    await row(22).getByRole("button", { name: "Change the key of board 22" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Key size").selectOption("256");
    await dialog.getByRole("button", { name: "Save key" }).click();
    await page.locator("#board-table-msg", { hasText: "Board 22 has a new key." }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    const after = (await boardOf(22)).KEY16;
    assert.match(after, /^[0-9a-f]{64}$/);
    assert.notEqual(after, before);
    assert.equal(await row(22).locator(".key-size").textContent(), "256-bit");
    // What the dialog says happens to a board still on the old key.
    await row(22).getByRole("button", { name: "Change the key of board 22" }).click();
    assert.match(await dialog.locator("#key-note").textContent(), /frames under the old key still decode, but into wrong values: .* the board keeps showing online/);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await s.showLog(page);
    await s.sendFrames(22, before, { acc: 4141 });
    await page.locator("#log-rows tr").first().locator("td.board", { hasText: "22" }).waitFor({ timeout: 8000 });
    assert.doesNotMatch(await page.locator("#log-rows tr").first().locator("td.text").textContent(), /ACC: 4141,/);
    assert.equal(await row(22).locator(".badge").textContent(), "online");
    await s.sendFrames(22, after, { acc: 4242 });
    await row(22).locator(".reading .value", { hasText: "4242" }).waitFor({ timeout: 8000 });
  });

  test("error answers are shown next to the form that caused them, in the server's words", async () => {
    const cases = [
      { id: "65536", want: "Invalid ID" },
      { id: "", want: "Invalid ID" },
      { id: "30", key: "abc", want: "Key is not base 16" },
      { id: "30", key: "\t" + key7, want: "Key is not base 16" },
      { id: "30", key: key7.slice(2), want: "Key does not match key size" },
      { id: "30", size: "256", key: key7, want: "Key does not match key size" },
    ];
    for (const c of cases) {
      await register(c.id, c);
      await page.locator("#board-msg.error", { hasText: c.want }).waitFor();
      assert.equal(await page.locator("#board-msg").textContent(), c.want, JSON.stringify(c));
    }
    assert.equal(await boardOf(30), undefined);

    await row(7).getByRole("button", { name: "Change the key of board 7" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Use this key").check();
    await dialog.getByLabel("Key (hexadecimal)").fill("zz");
    await dialog.getByRole("button", { name: "Save key" }).click();
    await dialog.locator("#key-msg", { hasText: "Key is not base 16" }).waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal((await boardOf(7)).KEY16, key7);
  });

  test("answers the real server gives rarely are still shown in their own words", async () => {
    const cases = [
      { why: "JSON error body", answer: { status: 403, contentType: "application/json; charset=UTF-8", body: '{"message":"Forbidden"}\n' }, want: "Forbidden" },
      { why: "failure of the server", answer: { status: 500, contentType: "application/json; charset=UTF-8", body: '{"message":"Internal Server Error"}\n' }, want: "Internal Server Error" },
      { why: "no body at all", answer: { status: 502, body: "" }, want: /^502 / },
      { why: "connection lost", abort: true, want: "The server cannot be reached." },
    ];
    for (const c of cases) {
      await page.route("**/admin/board", (route) => (c.abort ? route.abort() : route.fulfill(c.answer)));
      await register(40);
      await page.locator("#board-msg.error").filter({ hasText: c.want }).waitFor();
      await page.unrouteAll();
    }
    assert.equal(await boardOf(40), undefined);
  });

  test("deleting a board that another administrator removed meanwhile reads Not found", async () => {
    const frozen = await s.newPage(browser);
    await frozen.clock.install();
    await s.logIn(frozen);
    await frozen.evaluate(() => fetch("/admin/board/8", { method: "DELETE", redirect: "manual" }));
    await frozen.locator('#board-rows tr[data-id="8"]').getByRole("button", { name: "Delete board 8" }).click();
    await frozen.getByRole("dialog").getByRole("button", { name: "Delete board" }).click();
    await frozen.locator("#board-table-msg.error", { hasText: "Not found" }).waitFor();
    assert.equal(await frozen.locator("#board-table-msg").textContent(), "Not found");
    await frozen.context().close();
  });

  test("keyboard: Enter submits the register form, Escape cancels a deletion", async () => {
    await page.locator("#board-id").fill("");
    await page.locator("#board-id").focus();
    await page.keyboard.type("29");
    await page.keyboard.press("Enter");
    await page.locator("#board-msg", { hasText: "Board 29 registered." }).waitFor();
    await row(29).getByRole("button", { name: "Delete board 29" }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel", "the safe choice has the focus");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.ok(await boardOf(29));
  });

  test("delete asks first: cancel keeps the board, confirm removes it", async () => {
    await row(21).getByRole("button", { name: "Delete board 21" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.ok(await boardOf(21));
    assert.equal(await row(21).count(), 1);
    await row(21).getByRole("button", { name: "Delete board 21" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete board" }).click();
    await page.locator("#board-table-msg", { hasText: "Board 21 deleted." }).waitFor();
    assert.equal(await row(21).count(), 0);
    assert.equal(await boardOf(21), undefined);
  });

  test("bulk import from an uploaded CSV registers the good rows; the page refuses the bad one before sending", async () => {
    const key32 = "ff".repeat(32);
    const csv = `id,keysize,key\n31,128,\n32,256,${key32}\n33,100,\n34,192,\n`;
    await page.getByLabel("Or load a CSV file").setInputFiles({ name: "boards.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    const rows = page.locator("#bulk-rows tr");
    await rows.nth(3).waitFor();
    assert.deepEqual(await rows.locator("td:nth-child(2)").allTextContents(), ["31", "32", "33", "34"]);
    assert.deepEqual(await rows.locator("td.result").allTextContents(), ["new", "new", "Invalid key size (128, 192 or 256)", "new"]);
    const posted = [];
    const count = (r) => r.url().endsWith("/admin/boards") && r.method() === "POST" && posted.push(new URLSearchParams(r.postData()).get("rows"));
    page.on("request", count);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-msg", { hasText: "3 imported, 1 not imported." }).waitFor();
    page.off("request", count);
    assert.deepEqual(posted, [`31,128,,\n32,256,${key32},\n34,192,,`], "one request; the refused row is never sent");
    assert.deepEqual(await rows.locator("td.result").allTextContents(), ["registered", "registered", "Invalid key size (128, 192 or 256)", "registered"]);
    const view = await s.serverView(page);
    assert.deepEqual(view.boards.map((b) => b.ID).filter((id) => id > 30).sort(), [31, 32, 34]);
    assert.equal(view.boards.find((b) => b.ID === 32).KEY16, key32);
    assert.equal(view.boards.find((b) => b.ID === 34).KEY16.length, 48);
    await row(34).waitFor();
  });

  test("rows for registered boards change nothing unless asked to; a row of the wrong shape stays local", async () => {
    await page.getByLabel("CSV rows").fill(`31,128,${key7}\n32,256,\n35\n`);
    const results = page.locator("#bulk-rows td.result");
    await page.locator("#bulk-summary", { hasText: "3 rows" }).waitFor();
    assert.deepEqual(await results.allTextContents(), [
      "Already registered (tick \u201cGive registered boards the key in the file\u201d to change its key)",
      "Already registered",
      "Expected id,keysize,key,sealed",
    ]);
    assert.equal(await page.getByRole("button", { name: "Import", exact: true }).isDisabled(), true);
    await page.getByLabel("Give registered boards the key in the file").check();
    assert.deepEqual(await results.allTextContents(), ["registered: the key will be replaced", "Already registered", "Expected id,keysize,key,sealed"]);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-msg", { hasText: "1 imported, 2 not imported." }).waitFor();
    assert.equal((await boardOf(31)).KEY16, key7);
    assert.equal(await boardOf(35), undefined);
    await page.getByLabel("Give registered boards the key in the file").uncheck();
  });

  test("an import shows what the server refused in its words; a batch the server failed waits for Resume", async () => {
    let n = 0;
    await page.route("**/admin/boards", async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      n++;
      if (n === 1) return route.fulfill({ status: 500, contentType: "text/plain; charset=UTF-8", body: "Failed to save config" });
      // The server's own answer, with a refusal the page could not have foreseen on the first row.
      const res = await route.fetch();
      const body = await res.json();
      body.rows[0] = { Line: 1, Status: 406, Message: "Invalid ID" };
      return route.fulfill({ response: res, json: body });
    });
    await page.getByLabel("CSV rows").fill("41,128,\n42,128,\n43,128,\n44,128,\n45,128,\n46,128,\n");
    await page.locator("#bulk-summary", { hasText: "6 rows: 6 new." }).waitFor();
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-msg", { hasText: "Stopped after 0 of 6 (Failed to save config)" }).waitFor();
    const results = () => page.locator("#bulk-rows td.result").allTextContents();
    assert.deepEqual(await results(), Array(6).fill("Not sent yet: Resume sends it"), "a failed save kept nothing of the batch");
    const resume = page.getByRole("button", { name: "Resume (6 left)" });
    assert.equal(await resume.evaluate((b) => b === document.activeElement), true, "the keyboard is on Resume");
    assert.equal(await boardOf(42), undefined);
    await resume.click();
    await page.locator("#bulk-msg", { hasText: "5 imported, 1 not imported." }).waitFor();
    await page.unrouteAll();
    assert.deepEqual(await results(), ["Invalid ID", "registered", "registered", "registered", "registered", "registered"]);
    assert.ok(await boardOf(42));
    assert.ok(await boardOf(46));
    assert.equal(n, 2, "one request a batch");
  });

  test("exports: the boards with keys as CSV and the configuration view as JSON", async () => {
    const view = await s.serverView(page);
    const [csvDownload] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export boards as CSV" }).click()]);
    assert.equal(csvDownload.suggestedFilename(), "sensorgate-boards.csv");
    const lines = fs.readFileSync(await csvDownload.path(), "utf8").trim().split("\n");
    assert.equal(lines[0], "id,keysize,key,sealed");
    const want = view.boards.slice().sort((a, b) => a.ID - b.ID).map((b) => `${b.ID},${b.KEY16.length * 4},${b.KEY16},false`);
    assert.deepEqual(lines.slice(1), want);

    const [jsonDownload] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export configuration as JSON" }).click()]);
    assert.equal(jsonDownload.suggestedFilename(), "sensorgate-config.json");
    const exported = JSON.parse(fs.readFileSync(await jsonDownload.path(), "utf8"));
    assert.deepEqual(exported.admins.sort(), view.admins.sort());
    assert.deepEqual(exported.boards.map((b) => b.KEY16).sort(), view.boards.map((b) => b.KEY16).sort());
  });
});

describe("event log", () => {
  const logTexts = () => page.locator("#log-rows td.text").allTextContents();

  test("filter by board, and pause holds the list until resumed", async () => {
    await s.showLog(page);
    await s.sendFrames(31, key7, { acc: 1000, count: 2 });
    await s.sendFrames(7, key7, { acc: 7000, count: 1 });
    await page.locator("#log-rows td.text", { hasText: "ACC: 7000" }).waitFor({ timeout: 8000 });
    await page.getByLabel("Board", { exact: true }).selectOption("31");
    const boards = await page.locator("#log-rows td.board").allTextContents();
    assert.ok(boards.length >= 2 && boards.every((b) => b === "31"), boards.join());

    await page.getByRole("button", { name: "Pause" }).click();
    const held = await logTexts();
    await s.sendFrames(31, key7, { acc: 3131, count: 3 });
    await page.locator("#log-state", { hasText: "Paused · 3 new" }).waitFor({ timeout: 8000 });
    assert.deepEqual(await logTexts(), held);
    await page.getByRole("button", { name: "Resume" }).click();
    assert.equal((await logTexts())[0], "ACC: 3131, LIGHT: false");
    await page.getByLabel("Board", { exact: true }).selectOption("");
  });

  test("a refresh keeps the scrolled-to entries in view", async () => {
    await s.sendFrames(9, key7, { acc: 50000, step: 1, count: 60 });
    await page.locator("#log-rows td.text", { hasText: "ACC: 50059" }).waitFor({ timeout: 8000 });
    const box = page.locator("#log-box");
    await box.evaluate((b) => (b.scrollTop = 600));
    const topText = () => box.evaluate((b) => {
      const top = b.getBoundingClientRect().top + b.querySelector("thead").offsetHeight;
      const row = Array.from(b.querySelectorAll("tbody tr")).find((r) => r.getBoundingClientRect().bottom > top + 1);
      return [row.querySelector("td.text").textContent, Math.round(row.getBoundingClientRect().top)];
    });
    const before = await topText();
    await s.sendFrames(9, key7, { acc: 60000, step: 1, count: 5 });
    await page.locator("#log-rows td.text", { hasText: "ACC: 60004" }).waitFor({ timeout: 8000 });
    const after = await topText();
    assert.equal(after[0], before[0]);
    assert.ok(Math.abs(after[1] - before[1]) <= 2, `moved from ${before[1]} to ${after[1]}`);
  });

  test("times show the date, the 24-hour time and the zone: the browser's or UTC, as chosen", async () => {
    const kolkata = await s.newPage(browser, { timezoneId: "Asia/Kolkata" });
    await s.logIn(kolkata);
    await s.showLog(kolkata);
    const first = kolkata.locator("#log-rows tr").first().locator("time");
    const stamp = Date.parse(await first.getAttribute("datetime"));
    const text = (ms, zone) => new Date(ms).toISOString().replace("T", " ").slice(0, 19) + " " + zone;
    assert.equal(await first.textContent(), text(stamp + 330 * 60000, "UTC+05:30"));
    assert.match(await kolkata.locator("#zone option[value=local]").textContent(), /Asia\/(Kolkata|Calcutta)/);
    await kolkata.getByLabel("Times in", { exact: true }).selectOption("utc");
    assert.equal(await first.textContent(), text(stamp, "UTC"));
    await kolkata.reload();
    await kolkata.locator("#live").filter({ hasText: "Live" }).waitFor();
    await s.showLog(kolkata);
    assert.equal(await kolkata.getByLabel("Times in", { exact: true }).inputValue(), "utc", "the choice is kept");
    assert.equal(await kolkata.locator("#log-rows tr").first().locator("time").textContent(), text(stamp, "UTC"));
    assert.deepEqual(kolkata.errors, []);
    await kolkata.context().close();
  });

  test("refreshing while readings arrive shifts no layout", async () => {
    await page.evaluate(() => {
      window.shifts = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.shifts += e.value;
      }).observe({ type: "layout-shift" });
    });
    await s.showLog(page);
    await s.sendFrames(22, (await boardOf(22)).KEY16, { acc: 1, step: 3, count: 6, light: 1 });
    await page.locator("#log-rows td.text", { hasText: "ACC: 16, LIGHT: true" }).waitFor({ timeout: 8000 });
    await s.sleep(3500);
    assert.ok((await page.evaluate(() => window.shifts)) < 0.01);
    assert.deepEqual(page.errors, []);
  });
});

describe("screenshots", () => {
  test("administration page on a laptop and a phone, light and dark", async () => {
    await s.sendFrames(32, "ff".repeat(32), { acc: 300, step: 40, count: 12, light: 1 });
    for (const [name, viewport, scheme] of [
      ["admin-laptop", s.laptop, "light"],
      ["admin-laptop-dark", s.laptop, "dark"],
      ["admin-phone", s.phone, "light"],
      ["admin-phone-dark", s.phone, "dark"],
    ]) {
      const shot = await s.newPage(browser, { viewport, colorScheme: scheme });
      await s.logIn(shot);
      await s.screenshot(shot, name);
      assert.deepEqual(shot.errors, []);
      await shot.context().close();
    }
  });
});
