import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

// A thousand boards: IDs ending in 0 never seen, in 1 to 3 heard from seconds ago, in 4 and 5
// twenty minutes ago, the rest five hours ago.
const fleetSize = 1000;
const keyOf = (id) => crypto.createHash("md5").update("board " + id).digest("hex");
const frameOf = (id, acc, light = 0) => s.boardFrame(id, keyOf(id), acc, light);
const stateOf = (id) => ["never", "online", "online", "online", "idle", "idle", "offline", "offline", "offline", "offline"][id % 10];
// Stamped when this file's turn comes: waiting behind the other page tests can outlast a minute.
function fleet(started) {
  const ago = { never: null, online: 5000, idle: 20 * 60000, offline: 5 * 3600000 };
  const boards = [];
  for (let id = 1; id <= fleetSize; id++) {
    const back = ago[stateOf(id)];
    boards.push({ ID: id, KEY16: keyOf(id), LastSeen: back === null ? "1970-01-01T00:00:00Z" : new Date(started - back).toISOString() });
  }
  return boards;
}

let release, server, browser, page;

before(async () => {
  release = await s.takeTurn();
  server = await s.startServer(s.workDir({ boards: fleet(Date.now()) }));
  browser = await s.launchBrowser();
  page = await s.newPage(browser);
  await page.addInitScript(() => {
    window.__long = [];
    try {
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(Math.round(e.duration)); }).observe({ type: "longtask", buffered: true });
    } catch (e) {}
    const drawn = () => {
      if (document.querySelector("#board-rows tr")) window.__drawn = performance.now();
      else requestAnimationFrame(drawn);
    };
    requestAnimationFrame(drawn);
  });
  await s.logIn(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await release?.();
});

const rows = () => page.locator("#board-rows tr");
const ids = async () => (await rows().locator("td:first-child").allTextContents()).map(Number);
const badges = () => rows().locator(".badge").allTextContents();
const range = () => page.locator("#board-range").textContent();
const chip = (name) => page.locator("#state-filter").getByRole("button", { name });


describe("a fleet of boards", () => {
  test("the page draws the rows in view only, and counts every state", async () => {
    // Timings of a shared machine are printed, not checked: bench/page measures them.
    const figures = await page.evaluate(() => ({ drawn: window.__drawn, longTasks: window.__long, nodes: document.getElementsByTagName("*").length }));
    console.log(`# ${fleetSize} boards: drawn ${Math.round(figures.drawn)} ms after the login was sent; long tasks while loading ${figures.longTasks.join(", ") || "none"} ms; ${figures.nodes} elements`);
    assert.equal(await rows().count(), 50);
    assert.deepEqual(await ids(), Array.from({ length: 50 }, (_, i) => i + 1));
    assert.equal(await range(), "1–50 of 1,000");
    assert.equal(await page.locator("#board-count").textContent(), "1,000 boards");
    const want = { "All": 1000, "Online": 300, "Idle": 200, "Offline": 400, "Never seen": 100 };
    for (const [name, n] of Object.entries(want)) {
      assert.equal(await chip(name).locator(".n").textContent(), n.toLocaleString("en"), name);
    }
    const shown = await badges();
    assert.deepEqual(shown, (await ids()).map((id) => ({ never: "never seen" })[stateOf(id)] || stateOf(id)));
  });

  test("filter by state, with never seen a state of its own", async () => {
    for (const [name, badge, count] of [["Never seen", "never seen", 100], ["Idle", "idle", 200], ["Offline", "offline", 400]]) {
      await chip(name).click();
      assert.equal(await chip(name).getAttribute("aria-pressed"), "true");
      assert.equal(await range(), "1–50 of " + count + " shown", name);
      assert.ok((await badges()).every((b) => b === badge), name);
    }
    await chip("All").click();
    assert.equal(await range(), "1–50 of 1,000");
  });

  test("search by exact ID, ID prefix and ranges, never inside addresses", async () => {
    const search = page.getByLabel("Search", { exact: true });
    const cases = [
      { text: "99", want: [99, 990, 991, 992, 993, 994, 995, 996, 997, 998, 999], why: "the IDs that begin with 99" },
      { text: "=99", want: [99], why: "that ID only" },
      { text: "100-104", want: [100, 101, 102, 103, 104], why: "a range, both ends in" },
      { text: "104-100, =7", want: [7, 100, 101, 102, 103, 104], why: "a range either way round, and a list" },
      { text: "0012", want: [12, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129], why: "leading zeros name no other ID" },
      { text: "127.0", want: [], why: "not an ID: the address has a filter of its own" },
      { text: "70000", want: [], why: "no such ID" },
    ];
    for (const c of cases) {
      await search.fill(c.text);
      if (c.want.length) await page.locator("#board-range", { hasText: "of " + c.want.length + " shown" }).waitFor();
      else await page.locator("#board-nomatch").waitFor();
      assert.deepEqual(await ids(), c.want, c.why);
    }
    await search.fill("");
    await page.locator("#board-range", { hasText: "1–50 of 1,000" }).waitFor();
  });

  test("sort by a column, both ways", async () => {
    const header = (name) => page.locator("#board-table thead").getByRole("button", { name, exact: true });
    await header("ID").click();
    assert.equal(await page.locator('th[data-sort="id"]').getAttribute("aria-sort"), "descending");
    assert.deepEqual((await ids()).slice(0, 3), [1000, 999, 998]);

    await header("Last seen").click();
    assert.equal(await page.locator('th[data-sort="seen"]').getAttribute("aria-sort"), "descending");
    assert.equal(await page.locator('th[data-sort="id"]').getAttribute("aria-sort"), null);
    assert.ok((await badges()).every((b) => b === "online"), "the latest seen first");
    assert.deepEqual((await ids()).slice(0, 3), [1, 2, 3], "equal times keep the order of the IDs");
    await header("Last seen").click();
    assert.ok((await badges()).every((b) => b === "never seen"), "the never seen last, or first reversed");

    await header("Status").click();
    assert.deepEqual(await badges(), Array(50).fill("online"));
    await header("ID").click();
    assert.deepEqual((await ids()).slice(0, 3), [1, 2, 3]);
  });

  test("pages, and rows per page", async () => {
    await page.getByRole("button", { name: "Next" }).click();
    assert.equal(await range(), "51–100 of 1,000");
    assert.deepEqual((await ids()).slice(0, 2), [51, 52]);
    await page.getByLabel("Rows per page").selectOption("200");
    assert.equal(await range(), "1–200 of 1,000");
    assert.equal(await rows().count(), 200);
    await page.getByLabel("Rows per page").selectOption("50");
    assert.equal(await page.getByRole("button", { name: "Previous" }).isDisabled(), true);
  });

  test("each board's reading, connection and failure come from the server, whatever the event log holds", async () => {
    const row = (id) => page.locator(`#board-rows tr[data-id="${id}"]`);
    const seven = await s.connectBoard();
    seven.write(frameOf(7, 777, 1));
    await row(7).locator(".value", { hasText: "777" }).waitFor({ timeout: 8000 });
    assert.equal(await row(7).locator(".light").textContent(), "light on");
    assert.match(await row(7).locator("td.conn").textContent(), /^openfrom 127\.0\.0\.1:\d+$/);
    assert.equal(await row(7).locator(".badge").textContent(), "online", "a board heard from now is online");

    // Board 8 pushes every entry of board 7 out of the 150-entry log.
    const eight = await s.connectBoard();
    for (let n = 0; n < 160; n++) eight.write(frameOf(8, n));
    await row(8).locator(".value", { hasText: "159" }).waitFor({ timeout: 8000 });
    await s.showLog(page);
    await page.locator("#log-rows td.text", { hasText: "ACC: 159, LIGHT: false" }).waitFor({ timeout: 8000 });
    assert.equal(await page.locator("#log-rows td.board", { hasText: /^7$/ }).count(), 0);
    assert.equal(await row(7).locator(".value").textContent(), "777");
    assert.equal(await row(7).locator("td.num").nth(1).textContent(), "1");
    assert.equal(await row(8).locator("td.num").nth(1).textContent(), "160");

    seven.end();
    eight.end();
    await row(7).locator("td.conn", { hasText: "closed" }).waitFor({ timeout: 8000 });
    assert.equal(await row(7).locator("td.fail").textContent(), "—", "leaving between frames is no failure");

    const nine = await s.connectBoard();
    const head = Buffer.alloc(4);
    head.writeUInt16LE(9, 0);
    head.writeUInt16LE(33, 2);
    nine.on("error", () => {});
    nine.write(Buffer.concat([head, Buffer.alloc(33, 1)]));
    await row(9).locator("td.fail .text", { hasText: "ciphertext of 17 bytes is not a whole number of blocks" }).waitFor({ timeout: 8000 });
    assert.match(await row(9).locator("td.fail time").textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC/);
    nine.destroy();

    await page.getByLabel("Address").fill("127.0.0.1");
    await page.locator("#board-range", { hasText: "of 3 shown" }).waitFor();
    assert.deepEqual(await ids(), [7, 8, 9], "the boards that connected, found by their address");
    await page.getByLabel("Address").fill("");
    await page.locator("#board-range", { hasText: "1–50 of 1,000" }).waitFor();
    assert.deepEqual(page.errors, []);
  });

  test("polls ask for what changed since the last one and get 304 while nothing did", async () => {
    await s.showLog(page);
    const unchanged = (path) => page.waitForResponse((r) => r.url().includes(path) && r.status() === 304, { timeout: 8000 });
    const [boards, logs] = await Promise.all([unchanged("/admin/boards?since="), unchanged("/admin/logs?since=")]);
    for (const answer of [boards, logs]) {
      assert.match(await answer.headerValue("etag"), /^W\/"[0-9a-f]{16}"$/);
      assert.equal(await answer.headerValue("content-type"), null, "no body");
    }
    await page.locator("#boards").scrollIntoViewIfNeeded();
  });

  test("while the server cannot be reached the table is greyed and says as of when; it recovers by itself", async () => {
    await page.route(/\/admin\/(boards|logs|config|session)/, (route) => route.abort());
    await page.locator("body.stale").waitFor({ timeout: 8000 });
    const banner = await page.locator("#stale-banner").textContent();
    assert.match(banner, /^The server cannot be reached\. Showing the boards as of \d\d:\d\d:\d\d; trying again/);
    assert.match(await page.locator("#live").textContent(), /^Offline · as of \d\d:\d\d:\d\d$/);
    assert.equal(await page.locator(".fleet-data").evaluate((e) => getComputedStyle(e).filter), "grayscale(1)");
    await page.unrouteAll();
    await page.locator("body:not(.stale)").waitFor({ timeout: 8000 });
    assert.equal(await page.locator("#live").textContent(), "Live");
    assert.equal(await page.locator("#stale-banner").isVisible(), false);
  });

  test("a server that stops answering counts as not reachable after ten seconds", async () => {
    const p = await s.newPage(browser);
    await p.clock.install();
    await s.logIn(p);
    await p.route(/\/admin\/(boards|logs|config|session)/, () => {});
    await p.clock.runFor(3000);
    await p.clock.runFor(9000);
    assert.equal(await p.locator("body.stale").count(), 0, "not before the time is up");
    await p.clock.runFor(2000);
    await p.locator("body.stale").waitFor();
    assert.match(await p.locator("#live").textContent(), /^Offline · as of /);
    await p.context().close();
  });

  test("a 5 000-row file: every row checked in the page, progress with Cancel and Resume, the rows not imported for download", async () => {
    const lines = ["id,keysize,key"];
    const refusals = new Map();
    const refuse = (line, why) => { lines.push(line); refusals.set(lines.length, why); };
    for (let i = 0; i < 5000; i++) {
      const id = 2000 + i;
      switch (i % 250) {
        case 10: refuse("abc,128,", "Invalid ID (0 to 65535)"); break;
        case 20: refuse("65536,128,", "Invalid ID (0 to 65535)"); break;
        case 30: refuse(id + ",64,", "Invalid key size (128, 192 or 256)"); break;
        case 40: refuse(id + ",128,zz" + keyOf(id).slice(2), "Key is not base 16"); break;
        case 50: refuse(id + ",256," + keyOf(id), "Key does not match key size (64 hex digits for 256-bit)"); break;
        case 60: refuse(id - 1 + ",128,", "Same ID as line " + lines.length); break;
        case 70: refuse(1 + (i % 997) + ",128," + keyOf(i), "Already registered (tick \u201cGive registered boards the key in the file\u201d to change its key)"); break;
        case 80: refuse("1,2,3,,5", "Expected id,keysize,key,sealed"); break;
        default: lines.push(id + "," + (i % 2 ? "128," + keyOf(id) : "192,"));
      }
    }
    assert.equal(refusals.size, 160);
    await page.getByLabel("Or load a CSV file").setInputFiles({ name: "fleet.csv", mimeType: "text/csv", buffer: Buffer.from(lines.join("\n")) });
    await page.locator("#bulk-summary", { hasText: "5,000 rows" }).waitFor();
    assert.equal(await page.locator("#bulk-summary").textContent(), "5,000 rows: 4,840 new, 160 not imported.");
    assert.equal(await page.locator("#bulk-preview-note").textContent(), "The first 100 of 160 rows not imported:");
    const listed = page.locator("#bulk-rows tr");
    assert.equal(await listed.count(), 100);
    for (let k = 0; k < 100; k += 9) {
      const [line, , , , reason] = await listed.nth(k).locator("td").allTextContents();
      assert.equal(reason, refusals.get(Number(line)), "line " + line);
    }

    // Each batch takes its time here, so that Cancel comes between two of them.
    await page.route("**/admin/boards", async (route) => {
      if (route.request().method() === "POST") await s.sleep(400);
      return route.continue();
    });
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-count", { hasText: /^[1-9][\d,]* of 4,840$/ }).waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.locator("#bulk-msg", { hasText: "Cancelled after" }).waitFor({ timeout: 15000 });
    await page.unrouteAll();
    const message = await page.locator("#bulk-msg").textContent();
    const m = /^Cancelled after ([\d,]+) of 4,840: ([\d,]+) imported, 160 not imported, ([\d,]+) not sent yet: Resume sends them\.$/.exec(message);
    assert.ok(m, message);
    const [sent, imported, waiting] = m.slice(1).map((x) => Number(x.replace(/,/g, "")));
    assert.ok(sent > 0 && sent < 4840 && sent % 1000 === 0, message);
    assert.equal(imported, sent);
    assert.equal(waiting, 4840 - imported);
    const view = await s.serverView(page);
    assert.equal(view.boards.length, fleetSize + imported, "the server has exactly the rows said to be imported");
    const resume = page.getByRole("button", { name: `Resume (${waiting.toLocaleString("en")} left)` });
    assert.equal(await resume.evaluate((b) => b === document.activeElement), true, "the keyboard goes on to Resume after Cancel");

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download refused and unsent rows" }).click()]);
    const text = fs.readFileSync(await download.path(), "utf8").trim().split("\n");
    assert.equal(text[0], "id,keysize,key,sealed,reason");
    assert.equal(text.length - 1, 160 + waiting);
    assert.ok(text.includes("abc,128,,,Invalid ID (0 to 65535)"), "a refused row, with its reason");
    assert.equal(text.filter((l) => l.endsWith(",Not sent yet: Resume sends it")).length, waiting, "the rows not sent");

    // Resume sends only what was left: the boards imported before Cancel are no failures now.
    await resume.click();
    await page.locator("#bulk-msg", { hasText: waiting.toLocaleString("en") + " imported, 160 not imported." }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator("#bulk-summary").textContent(), "5,000 rows: 4,840 imported, 160 not imported.");
    assert.equal((await s.serverView(page)).boards.length, fleetSize + 4840);
    assert.deepEqual(page.errors, []);
  });
});
