import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

// Thirty boards heard from a minute ago; board 7 sends readings, board 5's frames all fail.
const keyOf = (id) => crypto.createHash("md5").update("detail " + id).digest("hex");
const frameOf = (id, acc, light = 0) => s.boardFrame(id, keyOf(id), acc, light);
let release, server, browser, page, seven;

before(async () => {
  release = await s.takeTurn();
  const seen = new Date(Date.now() - 60000).toISOString();
  const boards = Array.from({ length: 30 }, (_, i) => ({ ID: i + 1, KEY16: keyOf(i + 1), LastSeen: seen }));
  server = await s.startServer(s.workDir({ boards }));
  browser = await s.launchBrowser();
  seven = await s.connectBoard();
  // Forty readings, a light that comes and goes; spread a little, so that the chart has a span.
  for (let n = 0; n < 40; n++) {
    seven.write(frameOf(7, 1000 + n * 10, n % 10 < 4));
    await s.sleep(5);
  }
  page = await s.newPage(browser);
  await s.logIn(page);
});

after(async () => {
  seven?.destroy();
  await browser?.close();
  await server?.stop();
  await release?.();
});

// Waits until check() holds, looking every 100 ms; fails after ms.
async function until(check, ms) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("not within " + ms + " ms");
    await s.sleep(100);
  }
}

const row = (p, id) => p.locator(`#board-rows tr[data-id="${id}"]`);
const history = (p, id) => p.evaluate(async (id) => (await fetch(`/admin/board/${id}/history`, { redirect: "manual" })).json(), id);
const plotted = (p) => p.evaluate(() => {
  const u = document.getElementById("chart").plot;
  return { xs: Array.from(u.data[0]), acc: Array.from(u.data[1]), light: Array.from(u.data[2]), min: u.scales.x.min, max: u.scales.x.max };
});
const seconds = (stamp) => Date.parse(stamp.replace(/(\.\d{3})\d+/, "$1")) / 1000;

async function openDetail(p, id) {
  await row(p, id).getByRole("link", { name: `Board ${id}: readings and details` }).click();
  await p.locator("#chart canvas").first().waitFor({ timeout: 10000 });
}

describe("a board's details", () => {
  test("opened from its row at an address of its own; the chart draws what the history route holds", async () => {
    await row(page, 7).locator(".reading .value", { hasText: "1390" }).waitFor({ timeout: 8000 });
    await openDetail(page, 7);
    assert.equal(new URL(page.url()).hash, "#board=7");
    assert.equal(await page.getByRole("dialog").getByRole("heading", { level: 2 }).textContent(), "Board 7");
    const kept = await history(page, 7);
    assert.equal(kept.Readings.length, 40);
    const drawn = await plotted(page);
    assert.deepEqual(drawn.acc, kept.Readings.map((r) => r.Acc));
    assert.deepEqual(drawn.light, kept.Readings.map((r) => (r.Light ? 1 : 0)));
    assert.deepEqual(drawn.xs.map((x) => Math.round(x * 1000)), kept.Readings.map((r) => Math.round(seconds(r.Stamp) * 1000)));
    assert.ok(drawn.min <= drawn.xs[0] && drawn.max >= drawn.xs[39], "all of them in view at first");
    assert.match(await page.locator("#chart").getAttribute("aria-label"), /^40 readings from .* values 1000 to 1390; latest 1390, light off$/);
    assert.match(await page.locator("#detail-conns").textContent(), /^From 127\.0\.0\.1:\d+/);

    // The same address in a new tab opens the same panel.
    const other = await s.newPage(browser);
    await s.logIn(other);
    await other.goto(s.base + "/admin#board=7");
    await other.locator("#chart canvas").first().waitFor({ timeout: 10000 });
    assert.equal(await other.locator("#detail-title").textContent(), "Board 7");
    await other.context().close();
    assert.deepEqual(page.errors, []);
  });

  test("keyboard: the arrow keys go from reading to reading with the exact value and stamp; + zooms, Page Up moves", async () => {
    const kept = await history(page, 7);
    await page.locator("#chart").focus();
    await page.keyboard.press("End");
    const tip = page.locator("#chart-tip");
    assert.match(await tip.textContent(), /^1390 · light off/);
    assert.ok((await tip.textContent()).endsWith(kept.Readings[39].Stamp), "the server's own stamp, to the nanosecond");
    for (let n = 0; n < 6; n++) await page.keyboard.press("ArrowLeft");
    assert.match(await tip.textContent(), /^1330 · light on/);
    const wide = await plotted(page);
    await page.keyboard.press("+");
    const narrow = await plotted(page);
    assert.ok(narrow.max - narrow.min < (wide.max - wide.min) * 0.6, "zoomed in around the reading");
    assert.match(await tip.textContent(), /^1330 · light on/, "the reading chosen stays chosen");
    await page.keyboard.press("ArrowRight");
    assert.match(await tip.textContent(), /^1340 · light off/);
    await page.keyboard.press("PageUp");
    const moved = await plotted(page);
    assert.ok(moved.max < narrow.max && Math.abs(moved.max - moved.min - (narrow.max - narrow.min)) < 1e-6, "moved earlier by half a view");
    await page.getByRole("button", { name: "All kept" }).click();
    const all = await plotted(page);
    assert.ok(all.min <= all.xs[0] && all.max >= all.xs[39]);
  });

  test("dragging across the chart zooms in on what was dragged over", async () => {
    const before = await plotted(page);
    const box = await page.locator("#chart .u-over").boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const zoomed = await plotted(page);
    const was = before.max - before.min;
    assert.ok(zoomed.max - zoomed.min < was * 0.3, `${zoomed.max - zoomed.min} of ${was}`);
    assert.ok(zoomed.min > before.min + was * 0.2 && zoomed.max < before.min + was * 0.55, "the part dragged over");
    await page.getByRole("button", { name: "All kept" }).click();
  });

  test("new readings join the open chart; the zone switch draws its times in UTC", async () => {
    for (let n = 0; n < 3; n++) seven.write(frameOf(7, 5000 + n));
    await page.waitForFunction(() => document.getElementById("chart").plot.data[0].length === 43, null, { timeout: 8000 });
    assert.deepEqual((await plotted(page)).acc.slice(-3), [5000, 5001, 5002]);

    const kolkata = await s.newPage(browser, { timezoneId: "Asia/Kolkata" });
    await s.logIn(kolkata);
    await kolkata.goto(s.base + "/admin#board=7");
    await kolkata.locator("#chart canvas").first().waitFor({ timeout: 10000 });
    await kolkata.locator("#chart").focus();
    await kolkata.keyboard.press("End");
    assert.match(await kolkata.locator("#chart-tip").textContent(), / UTC\+05:30/);
    await kolkata.getByLabel("Chart times in").selectOption("utc");
    await kolkata.locator("#chart canvas").first().waitFor();
    await kolkata.locator("#chart").focus();
    await kolkata.keyboard.press("End");
    assert.match(await kolkata.locator("#chart-tip").textContent(), / UTC[^+]/);
    assert.equal(await kolkata.locator("#zone").inputValue(), "utc", "one switch for the page");
    assert.deepEqual(kolkata.errors, []);
    await kolkata.context().close();
  });

  test("Close and Escape go back to the row the panel was opened from", async () => {
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.locator("#detail").isVisible(), false);
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Board 7: readings and details");
    await openDetail(page, 7);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#detail").isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Board 7: readings and details");
  });
});

describe("the chart library", () => {
  // The page ships the files of the npm package its lock names, as they are, so that updating it
  // is an npm install and a copy.
  test("is served as the locked npm package has it", async () => {
    const locked = JSON.parse(fs.readFileSync(path.join(s.repo, "tests/browser/package-lock.json"), "utf8")).packages["node_modules/uplot"];
    for (const [file, route] of [["uPlot.iife.min.js", "/admin/uplot.js"], ["uPlot.min.css", "/admin/uplot.css"]]) {
      const shipped = fs.readFileSync(path.join(s.repo, "server/templates/uplot", file));
      const packaged = fs.readFileSync(path.join(s.repo, "tests/browser/node_modules/uplot/dist", file));
      assert.ok(shipped.equals(packaged), file + " is uplot " + locked.version + "'s own");
      const served = await page.evaluate(async (r) => (await fetch(r, { redirect: "manual" })).text(), route);
      assert.equal(served, shipped.toString(), route);
    }
    assert.match(fs.readFileSync(path.join(s.repo, "server/templates/uplot/LICENSE"), "utf8"), /^The MIT License/);
  });
});

describe("truthful states", () => {
  test("a board whose frames all fail is failing, not online, until one decodes", async () => {
    const five = await s.connectBoard();
    five.on("error", () => {});
    const head = Buffer.alloc(4);
    head.writeUInt16LE(5, 0);
    head.writeUInt16LE(33, 2);
    five.write(Buffer.concat([head, Buffer.alloc(33, 7)]));
    await row(page, 5).locator(".badge", { hasText: "failing" }).waitFor({ timeout: 8000 });
    assert.equal(await page.locator("#n-failing").textContent(), "1");
    assert.match(await page.title(), /^\(1 failing\) /);
    await s.sendOnce(frameOf(5, 42));
    await row(page, 5).locator(".badge", { hasText: "online" }).waitFor({ timeout: 8000 });
    assert.equal(await page.locator("#n-failing").textContent(), "0");
  });

  test("the failure's text opens whole from the keyboard", async () => {
    const nine = await s.connectBoard();
    nine.on("error", () => {});
    const head = Buffer.alloc(4);
    head.writeUInt16LE(9, 0);
    head.writeUInt16LE(33, 2);
    nine.write(Buffer.concat([head, Buffer.alloc(33, 1)]));
    const text = row(page, 9).locator("td.fail button.text");
    await text.filter({ hasText: "not a whole number of blocks" }).waitFor({ timeout: 8000 });
    await text.focus();
    await page.keyboard.press("Enter");
    assert.equal(await text.getAttribute("aria-expanded"), "true");
    assert.equal(await text.evaluate((e) => getComputedStyle(e).whiteSpace), "normal");
  });
});

describe("polling", () => {
  // What an open tab moves, counted from its requests: with nothing changing, every poll is a
  // 304; with boards sending, only those boards come back, and the configuration is not asked
  // for again.
  test("an idle tab gets 304s, and with boards sending only those boards", async () => {
    const p = await s.newPage(browser);
    await s.logIn(p);
    const seen = [];
    p.on("response", async (r) => {
      const url = new URL(r.url());
      if (!url.pathname.startsWith("/admin/")) return;
      const body = r.status() === 200 ? await r.body().catch(() => Buffer.alloc(0)) : Buffer.alloc(0);
      seen.push({ path: url.pathname + url.search, status: r.status(), bytes: body.length, body });
    });
    const polls = () => seen.filter((r) => r.path.startsWith("/admin/boards?since="));
    // Whatever moved before this test (a connection closing) is taken by the first polls: the
    // quiet window starts with the first 304, and the next poll is one too.
    await until(() => polls().some((r) => r.status === 304), 15000);
    seen.length = 0;
    await until(() => polls().length >= 1, 15000);
    assert.deepEqual(polls().map((r) => r.status), [304]);
    assert.equal(seen.filter((r) => r.path === "/admin/config").length, 0);

    seen.length = 0;
    const senders = [];
    for (const id of [11, 12, 13]) senders.push({ id, sock: await s.connectBoard() });
    const beat = setInterval(() => { for (const b of senders) b.sock.write(frameOf(b.id, 7)); }, 1000);
    beat.unref();
    try {
      await until(() => polls().some((r) => r.status === 200), 15000);
    } finally {
      clearInterval(beat);
      for (const b of senders) b.sock.destroy();
    }
    const live = seen.filter((r) => r.path.startsWith("/admin/boards?since=") && r.status === 200);
    assert.ok(live.length >= 1);
    for (const r of live) {
      const ids = JSON.parse(r.body.toString()).boards.map((b) => b.ID);
      assert.ok(ids.every((id) => [11, 12, 13].includes(id)), "only the boards that sent: " + ids);
    }
    const bytes = seen.reduce((n, r) => n + r.bytes, 0);
    console.log(`# 3 of 30 boards sending: ${seen.length} answers, ${bytes} bytes of bodies`);
    assert.ok(bytes < 3 * 400 * live.length + 2000, `${bytes} bytes for ${live.length} changed answers`);
    assert.equal(seen.filter((r) => r.path === "/admin/config").length, 0, "frames do not change the registry");
    await p.context().close();
  });
});

describe("small defects", () => {
  test("one h1, and the table has a caption", async () => {
    assert.equal(await page.locator("h1").count(), 1);
    assert.match(await page.locator("h1").textContent(), /^sensorgate/);
    assert.match(await page.locator("#board-table caption").textContent(), /^Registered boards, 1–30 of 30/);
  });

  test("on a phone the sort control shows and sorts", async () => {
    const phone = await s.newPage(browser, { viewport: s.phone });
    await s.logIn(phone);
    const sort = phone.getByLabel("Sort by");
    assert.equal(await sort.isVisible(), true);
    await sort.selectOption("id:r");
    await phone.locator("#board-rows tr").first().locator("a.board-link", { hasText: "30" }).waitFor();
    await phone.context().close();
  });

  test("the keyboard stays on the form after Register, and moves to the next row after a Delete", async () => {
    await page.locator("#board-id").fill("31");
    await page.locator("#board-id").press("Enter");
    await page.locator("#board-msg", { hasText: "Board 31 registered." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "board-id");
    await row(page, 30).getByRole("button", { name: "Delete board 30" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete board" }).click();
    await page.locator("#board-table-msg", { hasText: "Board 30 deleted." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Board 31: readings and details");
  });

  test("a file separated by semicolons says so", async () => {
    await page.getByLabel("CSV rows").fill("id;keysize;key\n40;128;\n41;128;\n");
    await page.locator("#bulk-summary", { hasText: "semicolons" }).waitFor();
    assert.equal(await page.locator("#bulk-summary").textContent(), "2 rows: 2 not imported. The file separates its values with semicolons; save it with commas.");
    assert.deepEqual(await page.locator("#bulk-rows td.result").allTextContents(), Array(2).fill("Values separated by semicolons: save the file with commas (id,keysize,key,sealed)"));
    await page.getByLabel("CSV rows").fill("");
  });

  test("bulk actions on a selection: export and delete", async () => {
    for (const id of [21, 22]) await row(page, id).getByRole("checkbox", { name: `Select board ${id}` }).check();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export as CSV" }).click()]);
    const lines = fs.readFileSync(await download.path(), "utf8").trim().split("\n");
    assert.deepEqual(lines, ["id,keysize,key,sealed", `21,128,${keyOf(21)},false`, `22,128,${keyOf(22)},false`]);
    await page.locator(".selection").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete boards" }).click();
    await page.locator("#board-table-msg", { hasText: "2 boards deleted." }).waitFor();
    const view = await s.serverView(page);
    assert.deepEqual(view.boards.filter((b) => b.ID === 21 || b.ID === 22), []);
    assert.deepEqual(page.errors, []);
  });
});
