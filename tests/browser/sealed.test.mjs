import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

const key = "00112233445566778899aabbccddeeff";
let release, server, browser, page;

before(async () => {
  release = await s.takeTurn();
  server = await s.startServer(s.workDir({
    boards: [
      { ID: 7, KEY16: key },
      { ID: 8, KEY16: key, Sealed: true },
      { ID: 9, KEY16: key },
    ],
  }));
  browser = await s.launchBrowser();
  page = await s.newPage(browser);
  await s.logIn(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await release?.();
});

const row = (id) => page.locator(`#board-rows tr[data-id="${id}"]`);
const sealedOf = async (id) => (await s.serverView(page)).boards.find((b) => b.ID === id)?.Sealed;
const stateOf = (id) => page.evaluate(async (id) => (await (await fetch("/admin/boards")).json()).boards.find((b) => b.ID === id), id);
const confirm = (name) => page.getByRole("dialog").getByRole("button", { name, exact: true }).click();

describe("sealed frames", () => {
  test("boards whose frames can be forged carry a mark, and the head counts them", async () => {
    await row(9).waitFor();
    assert.equal(await row(7).locator(".mark").textContent(), "forgeable");
    assert.equal(await row(8).locator(".mark").textContent(), "sealed");
    assert.equal(await row(8).locator("td[data-label=Sealed] .sub").textContent(), "no sealed frame yet");
    assert.equal(await page.locator("#forgeable-count").textContent(), "2 with forgeable frames");
    assert.equal(await row(7).getByRole("switch", { name: "Sealed frames of board 7" }).isChecked(), false);
    assert.equal(await row(8).getByRole("switch", { name: "Sealed frames of board 8" }).isChecked(), true);
    assert.equal(await row(7).getByRole("button", { name: "Reset the frame counter of board 7" }).isVisible(), false);
  });

  test("the switch seals a board once confirmed; its plain frames are refused, sealed ones counted", async () => {
    const toggle = row(7).getByRole("switch", { name: "Sealed frames of board 7" });
    await toggle.click();
    await confirm("Cancel");
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await sealedOf(7), false, "nothing sent without the confirmation");

    await toggle.click();
    assert.match(await page.locator("#confirm-text").textContent(), /plain frames of this board are refused/);
    await confirm("Seal frames");
    await page.locator("#board-table-msg", { hasText: "Board 7 now takes only sealed frames." }).waitFor();
    assert.equal(await sealedOf(7), true);
    assert.equal(await toggle.isChecked(), true);
    assert.equal(await row(7).locator(".mark").textContent(), "sealed");
    assert.equal(await page.locator("#forgeable-count").textContent(), "1 with forgeable frames");

    await s.sendOnce(s.boardFrame(7, key, 11, 1));
    await s.sendOnce(s.sealedFrame(7, key, 5, 12, 1));
    await row(7).locator("td[data-label=Sealed] .sub", { hasText: "counter 5" }).waitFor({ timeout: 8000 });
    assert.equal(await row(7).locator(".value").textContent(), "12");
    assert.equal((await stateOf(7)).Frames, 1, "the plain frame was refused");
  });

  test("a selection of boards is switched in one go", async () => {
    await row(7).getByRole("checkbox", { name: "Select board 7" }).check();
    await row(9).getByRole("checkbox", { name: "Select board 9" }).check();
    assert.equal(await page.locator("#selection-count").textContent(), "2 boards selected");
    await page.getByRole("button", { name: "Allow plain frames" }).click();
    assert.match(await page.locator("#confirm-text").textContent(), /^Allow plain frames from board 7\?/, "board 9 already does");
    await confirm("Allow plain frames");
    await page.locator("#board-table-msg", { hasText: "Board 7 now allows plain frames." }).waitFor();

    const posted = [];
    const count = (r) => r.url().endsWith("/admin/boards") && r.method() === "POST" && posted.push(new URLSearchParams(r.postData()).get("rows"));
    page.on("request", count);
    await page.getByRole("button", { name: "Seal their frames" }).click();
    await confirm("Seal frames");
    await page.locator("#board-table-msg", { hasText: "2 boards now take only sealed frames." }).waitFor();
    page.off("request", count);
    assert.deepEqual(posted, ["7,128,,true\n9,128,,true"], "one request, one save");
    assert.equal(await sealedOf(9), true);
    assert.equal(await page.locator("#forgeable-count").textContent(), "");

    await page.getByRole("button", { name: "Clear selection" }).click();
    assert.equal(await page.locator("#selection-count").textContent(), "No board selected");
    assert.equal(await page.getByRole("button", { name: "Seal their frames" }).isDisabled(), true);
  });

  test("a replaced board's counter is reset once confirmed", async () => {
    await s.sendOnce(s.sealedFrame(8, key, 40, 1));
    await row(8).locator("td[data-label=Sealed] .sub", { hasText: "counter 40" }).waitFor({ timeout: 8000 });
    await row(8).getByRole("button", { name: "Reset the frame counter of board 8" }).click();
    await confirm("Reset counter");
    await page.locator("#board-table-msg", { hasText: "Frame counter of board 8 reset." }).waitFor();
    await row(8).locator("td[data-label=Sealed] .sub", { hasText: "no sealed frame yet" }).waitFor({ timeout: 8000 });
    assert.equal((await stateOf(8)).Counter, null);
    await s.sendOnce(s.sealedFrame(8, key, 1, 2));
    await row(8).locator("td[data-label=Sealed] .sub", { hasText: "counter 1" }).waitFor({ timeout: 8000 });
  });

  test("CSV: the sealed column imports and exports; a file without it imports as before", async () => {
    await page.getByLabel("CSV rows").fill("id,keysize,key\n40,128,\n");
    await page.locator("#bulk-summary", { hasText: "1 row: 1 new." }).waitFor();
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-msg", { hasText: "1 imported, 0 not imported." }).waitFor();
    assert.equal(await sealedOf(40), false);

    await page.getByLabel("CSV rows").fill("41,128,,true\n40,128,,true\n42,128,,maybe\n");
    const results = page.locator("#bulk-rows td.result");
    await page.locator("#bulk-summary", { hasText: "3 rows" }).waitFor();
    assert.deepEqual(await results.allTextContents(), ["new, sealed frames", "registered: sealed frames from now on", "Sealed is not true or false"]);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator("#bulk-msg", { hasText: "2 imported, 1 not imported." }).waitFor();
    assert.equal(await sealedOf(41), true);
    assert.equal(await sealedOf(40), true);

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export boards as CSV" }).click()]);
    const lines = fs.readFileSync(await download.path(), "utf8").trim().split("\n");
    assert.equal(lines[0], "id,keysize,key,sealed");
    assert.ok(lines.includes(`8,128,${key},true`), lines.join(" | "));
    assert.ok(lines.some((l) => /^41,128,[0-9a-f]{32},true$/.test(l)), lines.join(" | "));
    assert.deepEqual(page.errors, []);
  });
});
