// Shared fixture of the browser tests: a real server in a scratch working directory, Debian's
// Chromium driven by playwright-core, and the board client for frames.
import { execFile, execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = process.env.SENSORGATE_SOURCE_DIR || path.resolve(here, "../..");
export const serverBinary = process.env.SENSORGATE_BINARY || path.join(repo, "build/sensorgate");
export const boardBinary =
  process.env.SENSORGATE_BOARD_BINARY || path.join(path.dirname(serverBinary), "sensorgate-board");
export const artifacts = path.join(here, "artifacts");
export const base = "http://127.0.0.1:9080";

// Cost-4 bcrypt hashes of known passwords, so that logins in tests take a millisecond.
export const passwords = {
  admin: "admin-pass-1",
  ops: "second-pass-2",
  markup: "markup-pass-3",
};
const hashes = {
  "admin-pass-1": "$2a$04$yH9IhV44OvOlHkmQBHxyaePOoKccMlvlSi/vk.CINwV0m96dKcNBS",
  "second-pass-2": "$2a$04$oihnnWCqfeyMcBEHDHoRP.Jg.qRkuMyfCaVehEbHlekEEyJrtrcVi",
  "markup-pass-3": "$2a$04$4R6YmeTetYiSMmYKnA8i0OAzseEVm6kpEolwJR7h2SuyKNjbs2UCy",
};

/// The text of a config.json: accounts as {name: password}, boards as [{ID, KEY16, LastSeen,
/// Sealed}].
export function configText({ admins = { admin: passwords.admin }, boards = [], secret = "browser-test-secret-0001" } = {}) {
  const a = {};
  for (const [name, pass] of Object.entries(admins)) {
    a[name] = { user: name, hash: Buffer.from(hashes[pass], "latin1").toString("base64") };
  }
  const b = {};
  for (const board of boards) {
    b[String(board.ID)] = {
      ID: board.ID,
      KEY: Buffer.from(board.KEY16, "hex").toString("base64"),
      KEY16: board.KEY16,
      LastSeen: board.LastSeen || "1970-01-01T00:00:00Z",
      ...(board.Sealed ? { Sealed: true } : {}),
    };
  }
  return JSON.stringify({ admins: a, boards: b, secret, influx: null });
}

/// A scratch working directory with the repository's page files and the given config.json.
export function workDir(config) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sensorgate-browser-"));
  fs.mkdirSync(path.join(dir, "server"));
  fs.symlinkSync(path.join(repo, "server/templates"), path.join(dir, "server/templates"));
  fs.writeFileSync(path.join(dir, "config.json"), configText(config));
  return dir;
}

// The server takes fixed ports, so test files that run side by side in one network namespace
// take turns. An abstract socket name lives in the network namespace, like the ports.
const lockName = "\0sensorgate-browser-tests";
export async function takeTurn() {
  for (;;) {
    const server = net.createServer();
    const ok = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(lockName, () => resolve(true));
    });
    if (ok) return () => new Promise((resolve) => server.close(resolve));
    await sleep(200);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/// Starts the real server in dir and waits until the web interface answers.
export async function startServer(dir) {
  const proc = spawn(serverBinary, [], { cwd: dir, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, SENSORGATE_ADMIN_PASSWORD: "" } });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.once("exit", resolve));
  const deadline = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error("server ended at start:\n" + output);
    try {
      const res = await fetch(base + "/login", { redirect: "manual" });
      if (res.status === 200) break;
    } catch (e) {}
    if (Date.now() > deadline) {
      proc.kill("SIGKILL");
      throw new Error("server did not answer on 9080:\n" + output);
    }
    await sleep(50);
  }
  return {
    proc,
    dir,
    output: () => output,
    async stop() {
      if (proc.exitCode === null) proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(timer);
    },
  };
}

function chromiumPath() {
  const given = process.env.CHROMIUM || process.env.CHROMIUM_PATH;
  if (given) return given;
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

export const laptop = { width: 1366, height: 800 };
export const phone = { width: 390, height: 844 };

/// A page in a fresh browser context that fails the test on any script error.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: laptop, acceptDownloads: true, ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  page.on("dialog", (d) => {
    page.errors.push(new Error("unexpected dialog: " + d.message()));
    d.dismiss();
  });
  return page;
}

/// Logs in through the form and waits for the administration page to have loaded its data.
export async function logIn(page, user = "admin", password = passwords.admin) {
  await page.goto(base + "/login");
  await page.getByLabel("User name").fill(user);
  await page.getByLabel("Password").fill(password);
  await Promise.all([page.waitForURL(base + "/admin"), page.getByRole("button", { name: "Log in" }).click()]);
  await page.locator("#live").filter({ hasText: "Live" }).waitFor();
}

/// Scrolls the event log into view, where the page asks for it, and waits for its first entry.
export async function showLog(page) {
  await page.locator("#events").scrollIntoViewIfNeeded();
  await page.locator("#log-rows tr").first().waitFor({ timeout: 8000 });
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  // A full-page picture reaches beyond the view, where content-visibility: auto skips drawing.
  await page.addStyleTag({ content: "* { content-visibility: visible !important; }" });
  await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
}

const run = promisify(execFile);
/// Sends frames from a board with the board client.
export function sendFrames(id, keyHex, { acc = 1, step = 0, light = 0, count = 1 } = {}) {
  const args = ["--id", String(id), "--key", keyHex, "--host", "127.0.0.1", "--port", "9000"];
  args.push("--acc", String(acc), "--acc-step", String(step), "--light", String(light), "--count", String(count));
  return run(boardBinary, args);
}

/// The configuration view as the server holds it, through a logged-in page.
export async function serverView(page) {
  return page.evaluate(async () => (await fetch("/admin/config", { redirect: "manual" })).json());
}

/// One frame as a board sends it, for tests that hold a connection themselves: the value and the
/// light flag in one AES-128-CBC block under the key (hex), behind a fresh IV.
export function boardFrame(id, keyHex, acc, light = 0) {
  const iv = crypto.randomBytes(16);
  const plain = Buffer.alloc(16);
  plain.writeUInt32LE(acc, 0);
  plain[4] = light ? 1 : 0;
  const cipher = crypto.createCipheriv("aes-128-cbc", Buffer.from(keyHex, "hex"), iv);
  cipher.setAutoPadding(false);
  const payload = Buffer.concat([iv, cipher.update(plain), cipher.final()]);
  const head = Buffer.alloc(4);
  head.writeUInt16LE(id, 0);
  head.writeUInt16LE(payload.length, 2);
  return Buffer.concat([head, payload]);
}

/// One sealed frame of a board with a 128-bit key (hex): the counter, and the value and the light
/// flag under AES-128-GCM with the header as associated data.
export function sealedFrame(id, keyHex, counter, acc, light = 0) {
  const head = Buffer.alloc(4);
  head.writeUInt16LE(id, 0);
  head.writeUInt16LE(8 + 5 + 16, 2);
  const count = Buffer.alloc(8);
  count.writeBigUInt64LE(BigInt(counter));
  const nonce = Buffer.concat([head.subarray(0, 2), Buffer.alloc(2), count]);
  const plain = Buffer.alloc(5);
  plain.writeUInt32LE(acc, 0);
  plain[4] = light ? 1 : 0;
  const cipher = crypto.createCipheriv("aes-128-gcm", Buffer.from(keyHex, "hex"), nonce);
  cipher.setAAD(head);
  const sealed = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([head, count, sealed, cipher.getAuthTag()]);
}

/// Sends the frame on a connection of its own, which ends once the server closes it or the
/// frame has had its time.
export async function sendOnce(frame) {
  const sock = await connectBoard();
  await new Promise((resolve) => {
    sock.once("close", resolve);
    sock.on("data", () => {});
    sock.end(frame);
    setTimeout(() => sock.destroy(), 500);
  });
}

/// A connection to the device link.
export function connectBoard() {
  return new Promise((resolve, reject) => {
    const sock = net.connect(9000, "127.0.0.1", () => resolve(sock));
    sock.once("error", reject);
  });
}
