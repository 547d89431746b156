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

describe("boards", () => {
  test("last seen and status follow LastSeen; the epoch in any offset and year 1 read never", async () => {
    const cases = [
      { id: 7, seen: "never", badge: "offline", why: "epoch written with +02:00" },
      { id: 8, seen: "never", badge: "offline", why: "zero time of a record loaded without a time" },
      { id: 9, seen: "30 min ago", badge: "idle" },
      { id: 10, seen: "3 h ago", badge: "offline" },
    ];
    for (const c of cases) {
      assert.equal(await row(c.id).locator("time.seen").textContent(), c.seen, c.why);
      assert.equal(await row(c.id).locator(".badge").textContent(), c.badge, c.why);
    }
    assert.match(await row(9).locator("time.seen").getAttribute("title"), /\d{4}.*\(.*Z\)$/, "the exact time on hover");
    assert.equal(await row(10).locator(".key .size").textContent(), "256-bit");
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
    await row(22).locator(".reading", { hasText: "205" }).waitFor({ timeout: 8000 });
    assert.equal(await row(22).locator(".reading").textContent(), "205 · light on");
    assert.equal(await row(22).locator(".badge").textContent(), "online");
    assert.match(await row(22).locator("time.seen").textContent(), /just now|s ago/);
    const points = (await row(22).locator("svg.spark polyline").getAttribute("points")).split(" ");
    assert.equal(points.length, 8);
    const ys = points.map((p) => Number(p.split(",")[1]));
    assert.ok(ys.every((y, i) => i === 0 || y < ys[i - 1]), "rising values draw a rising line: " + ys);
    assert.equal(await page.locator("#log-rows tr").first().locator("td.text").textContent(), "ACC: 205, LIGHT: true");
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
    assert.equal(await row(22).locator(".key .size").textContent(), "256-bit");
    await s.sendFrames(22, after, { acc: 4242 });
    await row(22).locator(".reading", { hasText: "4242" }).waitFor({ timeout: 8000 });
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

  test("bulk import from an uploaded CSV registers the good rows and reports the bad one", async () => {
    const key32 = "ff".repeat(32);
    const csv = `id,keysize,key\n31,128,\n32,256,${key32}\n33,100,\n34,192,\n`;
    await page.getByLabel("Or load a CSV file").setInputFiles({ name: "boards.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    const rows = page.locator("#bulk-rows tr");
    await rows.nth(3).waitFor();
    assert.deepEqual(await rows.locator("td:nth-child(2)").allTextContents(), ["31", "32", "33", "34"]);
    assert.deepEqual(await rows.locator("td.result").allTextContents(), ["new", "new", "new", "new"]);
    await page.getByRole("button", { name: "Import" }).click();
    await page.locator("#bulk-msg", { hasText: "3 imported, 1 failed." }).waitFor();
    assert.deepEqual(await rows.locator("td.result").allTextContents(), ["registered", "registered", "Invalid key size", "registered"]);
    const view = await s.serverView(page);
    assert.deepEqual(view.boards.map((b) => b.ID).filter((id) => id > 30).sort(), [31, 32, 34]);
    assert.equal(view.boards.find((b) => b.ID === 32).KEY16, key32);
    assert.equal(view.boards.find((b) => b.ID === 34).KEY16.length, 48);
    await row(34).waitFor();
  });

  test("pasted rows for registered boards say what will happen, and a row of the wrong shape stays local", async () => {
    await page.getByLabel("CSV rows").fill(`31,128,${key7}\n32,256,\n35\n`);
    const results = page.locator("#bulk-rows td.result");
    assert.deepEqual(await results.allTextContents(), ["registered: the key will be replaced", "registered: key kept", "Expected id,keysize,key"]);
    await page.getByRole("button", { name: "Import" }).click();
    await page.locator("#bulk-msg", { hasText: "2 imported, 1 failed." }).waitFor();
    assert.equal((await boardOf(31)).KEY16, key7);
    assert.equal(await boardOf(35), undefined);
  });

  test("exports: the boards with keys as CSV and the configuration view as JSON", async () => {
    const view = await s.serverView(page);
    const [csvDownload] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export boards as CSV" }).click()]);
    assert.equal(csvDownload.suggestedFilename(), "sensorgate-boards.csv");
    const lines = fs.readFileSync(await csvDownload.path(), "utf8").trim().split("\n");
    assert.equal(lines[0], "id,keysize,key");
    const want = view.boards.slice().sort((a, b) => a.ID - b.ID).map((b) => `${b.ID},${b.KEY16.length * 4},${b.KEY16}`);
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

  test("refreshing while readings arrive shifts no layout", async () => {
    await page.evaluate(() => {
      window.shifts = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.shifts += e.value;
      }).observe({ type: "layout-shift" });
    });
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
