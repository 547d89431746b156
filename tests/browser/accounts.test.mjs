import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import * as s from "./support.mjs";

let release, server, browser, page;

before(async () => {
  release = await s.takeTurn();
  server = await s.startServer(s.workDir({ admins: { admin: s.passwords.admin, ops: s.passwords.ops } }));
  browser = await s.launchBrowser();
  page = await s.newPage(browser);
  await s.logIn(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await release?.();
});

const item = (name) => page.locator(`#account-list li[data-name="${name}"]`);
const admins = async () => (await s.serverView(page)).admins.sort();

async function addAccount(name, password, repeat = password) {
  const form = page.locator("#user-form");
  await form.getByLabel("Account name").fill(name);
  await form.getByLabel("Password", { exact: true }).fill(password);
  await form.getByLabel("Repeat the password").fill(repeat);
  await form.getByRole("button", { name: "Add account" }).click();
}

async function changePassword(account, password, repeat = password) {
  const form = page.locator("#pass-form");
  await form.getByLabel("My account").selectOption(account);
  await form.getByLabel("New password", { exact: true }).fill(password);
  await form.getByLabel("Repeat the new password").fill(repeat);
  await form.getByRole("button", { name: "Change password" }).click();
}

describe("accounts", () => {
  test("add an account (the server lower-cases the name), then delete it after confirming", async () => {
    await addAccount("Carol_2", "carol-pass");
    await page.locator("#user-msg.ok", { hasText: "Account carol_2 added." }).waitFor({ timeout: 10000 });
    assert.deepEqual(await admins(), ["admin", "carol_2", "ops"]);
    await item("carol_2").waitFor();

    await item("carol_2").getByRole("button", { name: "Delete account carol_2" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete account" }).click();
    await page.locator("#account-msg.ok", { hasText: "Account carol_2 deleted." }).waitFor();
    assert.equal(await item("carol_2").count(), 0);
    assert.deepEqual(await admins(), ["admin", "ops"]);
  });

  test("a refresh leaves the keyboard focus where it was", async () => {
    await item("ops").getByRole("button", { name: "Delete account ops" }).focus();
    await page.waitForResponse((r) => r.url().includes("/admin/boards?since="), { timeout: 8000 });
    await s.sleep(100);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Delete account ops");
  });

  test("refused additions: the server's words, and the two checks the page makes itself", async () => {
    const cases = [
      { name: "bad name", password: "x", want: "Invalid username. Allowed symbols: a-z 0-9 _" },
      { name: "", password: "x", want: "Invalid username. Allowed symbols: a-z 0-9 _" },
      { name: "dave", password: "", want: "No password" },
      { name: "dave", password: "a", repeat: "b", want: "The two passwords differ." },
      { name: "OPS", password: "x", want: "An account with this name exists already.", why: "would change the password of ops" },
    ];
    for (const c of cases) {
      await addAccount(c.name, c.password, c.repeat);
      await page.locator("#user-msg.error", { hasText: c.want }).waitFor();
      assert.equal(await page.locator("#user-msg").textContent(), c.want, c.why);
    }
    assert.deepEqual(await admins(), ["admin", "ops"]);
  });

  test("Delete is never offered for the logged-in account: not before the server has said who it is, not in a new tab", async () => {
    assert.equal(await item("admin").getByRole("button").count(), 0);
    assert.equal(await item("admin").locator(".tag").textContent(), "you");
    assert.equal(await page.locator("#who").textContent(), "Logged in as admin");

    // A new tab knows nothing the login page left behind; until GET /admin/session answers, no
    // account offers Delete.
    const tab = await page.context().newPage();
    let answer;
    const held = new Promise((resolve) => (answer = resolve));
    await tab.route("**/admin/session", async (route) => {
      await held;
      await route.continue();
    });
    await tab.goto(s.base + "/admin");
    const tabItem = (name) => tab.locator(`#account-list li[data-name="${name}"]`);
    await tabItem("ops").waitFor();
    assert.equal(await tab.locator("#account-list button").count(), 0);
    assert.equal(await tab.locator("#who").isVisible(), false);
    answer();
    await tab.locator("#who", { hasText: "Logged in as admin" }).waitFor();
    assert.equal(await tabItem("admin").getByRole("button").count(), 0);
    assert.equal(await tabItem("ops").getByRole("button", { name: "Delete account ops" }).count(), 1);

    // Logging in as another account in one tab changes the account of every tab of the browser;
    // the others learn it when they are looked at again.
    const logInAs = (user, password) => tab.evaluate(async ([username, password]) => {
      await fetch("/login", { method: "POST", body: new URLSearchParams({ username, password }), redirect: "manual" });
    }, [user, password]);
    await logInAs("ops", s.passwords.ops);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.locator("#who", { hasText: "Logged in as ops" }).waitFor();
    assert.equal(await item("ops").getByRole("button").count(), 0);
    assert.equal(await item("admin").getByRole("button", { name: "Delete account admin" }).count(), 1);
    await logInAs("admin", s.passwords.admin);
    await tab.close();
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.locator("#who", { hasText: "Logged in as admin" }).waitFor();
    assert.deepEqual(page.errors, []);
  });

  test("another account's password cannot be changed, and a mistyped repeat never reaches the server", async () => {
    await changePassword("ops", "x1", "x2");
    await page.locator("#pass-msg.error", { hasText: "The two passwords differ." }).waitFor();
    await changePassword("ops", "taken-over");
    await page.locator("#pass-msg.error", { hasText: "Can't change other user passwords" }).waitFor();
  });

  test("change the own password, then only the new one logs in", async () => {
    await page.reload();
    await page.locator("#live").filter({ hasText: "Live" }).waitFor();
    assert.equal(await page.locator("#pass-name").inputValue(), "admin");
    await changePassword("admin", "fresh-pass-9");
    await page.locator("#pass-msg.ok", { hasText: "Password changed." }).waitFor({ timeout: 15000 });
    await Promise.all([page.waitForURL(s.base + "/login"), page.getByRole("link", { name: "Log out" }).click()]);

    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill(s.passwords.admin);
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Log in" }).click()]);
    assert.ok(await page.getByRole("alert").isVisible(), "the old password is refused");
    await s.logIn(page, "admin", "fresh-pass-9");
    assert.deepEqual(page.errors, []);
  });
});
