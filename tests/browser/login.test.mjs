import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

const markupName = "<img src=x onerror=alert(1)>";
let release, server, browser;

before(async () => {
  release = await s.takeTurn();
  server = await s.startServer(s.workDir({ admins: { admin: s.passwords.admin, ops: s.passwords.ops, [markupName]: s.passwords.markup } }));
  browser = await s.launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await release?.();
});

async function submitLogin(page, user, password) {
  await page.getByLabel("User name").fill(user);
  await page.getByLabel("Password").fill(password);
  await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Log in" }).click()]);
}

describe("login page", () => {
  test("a refused login shows one notice that does not say which part was wrong", async () => {
    const cases = [
      { why: "wrong password", user: "admin", password: "admin-pass-2" },
      { why: "unknown account", user: "nobody", password: s.passwords.admin },
      { why: "names are not case-folded", user: "ADMIN", password: s.passwords.admin },
    ];
    const notices = new Set();
    for (const c of cases) {
      const page = await s.newPage(browser);
      await page.goto(s.base + "/login");
      assert.equal(await page.locator("#failed").isVisible(), false, "a plain visit shows no notice");
      await submitLogin(page, c.user, c.password);
      assert.equal(new URL(page.url()).pathname, "/login", c.why);
      const notice = page.getByRole("alert");
      assert.ok(await notice.isVisible(), c.why);
      notices.add(await notice.textContent());
      assert.equal(await page.getByLabel("User name").inputValue(), c.user, "the name is kept for another try: " + c.why);
      assert.deepEqual(await page.context().cookies(), [], "no cookie after a refused login: " + c.why);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.equal(notices.size, 1, "every refusal reads the same");
  });

  test("after a refused login the name is back and the focus is in the password field", async () => {
    const page = await s.newPage(browser);
    await page.goto(s.base + "/login");
    await submitLogin(page, "admin", "nope");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    await page.keyboard.type(s.passwords.admin);
    await Promise.all([page.waitForURL(s.base + "/admin"), page.keyboard.press("Enter")]);
    await page.locator("#who", { hasText: "Logged in as admin" }).waitFor();

    // Without the name kept from before, the focus goes to the name.
    const fresh = await s.newPage(browser);
    await fresh.goto(s.base + "/login#failed");
    assert.equal(await fresh.evaluate(() => document.activeElement.id), "username");
    await page.context().close();
    await fresh.context().close();
  });

  test("a good login after a refused one opens the administration page with a clean address", async () => {
    const page = await s.newPage(browser);
    await page.goto(s.base + "/login");
    await submitLogin(page, "admin", "nope");
    await s.logIn(page);
    assert.equal(page.url(), s.base + "/admin");
    const [cookie] = await page.context().cookies();
    assert.equal(cookie.name, "session");
    assert.equal(cookie.httpOnly, true);
    assert.equal(await page.locator("#account-list li[data-name=admin] .tag").textContent(), "you");

    const methods = [];
    page.on("request", (r) => r.resourceType() === "document" && methods.push(r.method()));
    await page.reload();
    assert.deepEqual(methods, ["GET"], "a reload must not post the password again");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("the form works without JavaScript, failure notice included", async () => {
    const page = await s.newPage(browser, { javaScriptEnabled: false });
    await page.goto(s.base + "/login");
    await submitLogin(page, "admin", "wrong");
    assert.ok(await page.locator("#failed").isVisible());
    await submitLogin(page, "admin", s.passwords.admin);
    assert.equal(new URL(page.url()).pathname, "/admin");
    assert.equal(await page.title(), "Administration · sensorgate");
    await page.context().close();
  });

  test("log out returns to the login page and closes the administration page", async () => {
    const page = await s.newPage(browser);
    await s.logIn(page);
    await Promise.all([page.waitForURL(s.base + "/login"), page.getByRole("link", { name: "Log out" }).click()]);
    await page.goto(s.base + "/admin");
    assert.equal(page.url(), s.base + "/login");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("an account name holding markup is shown as text", async () => {
    const page = await s.newPage(browser);
    await s.logIn(page, markupName, s.passwords.markup);
    const item = page.locator("#account-list li").filter({ hasText: markupName });
    assert.equal(await item.locator(".name").textContent(), markupName);
    assert.equal(await item.locator(".tag").textContent(), "you", "the hint survives an odd name");
    assert.equal(await page.locator("#account-list img, main img").count(), 0);
    assert.equal(await page.locator("#pass-name").inputValue(), markupName);

    await page.locator("#account-list li[data-name=ops] button").click();
    assert.match(await page.locator("#confirm-text").textContent(), /ops/);
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.deepEqual(page.errors, [], "no script ran from the name, no alert opened");
    await page.context().close();
  });

  test("screenshots of the login page", async () => {
    for (const [name, viewport, scheme] of [
      ["login-laptop", s.laptop, "light"],
      ["login-phone", s.phone, "light"],
      ["login-phone-dark", s.phone, "dark"],
    ]) {
      const page = await s.newPage(browser, { viewport, colorScheme: scheme });
      await page.goto(s.base + "/login");
      await submitLogin(page, "admin", "wrong");
      await s.screenshot(page, name);
      await page.context().close();
    }
  });
});

describe("expired session", () => {
  test("a cleared cookie sends the open page to the login page, and a pending form is not replayed there", async () => {
    const page = await s.newPage(browser);
    await s.logIn(page);
    await page.context().clearCookies();
    await page.locator("#user-name").fill("eve");
    await page.locator("#user-pass").fill("eve-secret");
    await page.locator("#user-pass2").fill("eve-secret");
    await Promise.all([page.waitForURL(s.base + "/login", { timeout: 8000 }), page.getByRole("button", { name: "Add account" }).click()]);
    await s.sleep(200);
    assert.doesNotMatch(server.output(), /User eve failed to login/, "the account form must not reach POST /login");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a restart with another secret sends the open page to the login page on its next refresh", async () => {
    const page = await s.newPage(browser);
    await s.logIn(page);
    await server.stop();
    const file = path.join(server.dir, "config.json");
    const config = JSON.parse(fs.readFileSync(file, "utf8"));
    config.secret = "another-secret-after-restart";
    fs.writeFileSync(file, JSON.stringify(config));
    server = await s.startServer(server.dir);
    await page.waitForURL(s.base + "/login", { timeout: 10000 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
