// The board server's web page in headless Chromium: the invite view, the live board with an
// overlap highlighted and how two members' changed lines meet, escaping, and a dead link.
// Usage: node board_page.test.mjs BOARD_EXE OUT_DIR
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [boardExe, outDir] = process.argv.slice(2);
assert.ok(boardExe && outDir, "usage: node board_page.test.mjs BOARD_EXE OUT_DIR");
mkdirSync(outDir, { recursive: true });

const work = mkdtempSync(join(tmpdir(), "kelvane-board-web-"));
const servers = [];
let base;
let context;

// A board server on a data folder of its own; its address.
function startBoard(name, options = []) {
  return new Promise((resolve, reject) => {
    const server = spawn(boardExe,
                         ["--listen", "127.0.0.1:0", "--data", join(work, name), ...options],
                         { stdio: ["ignore", "ignore", "pipe"] });
    servers.push(server);
    let err = "";
    server.stderr.on("data", (chunk) => {
      err += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(err);
      if (m) resolve(m[1]);
    });
    server.on("exit", (code) => reject(new Error("board exited " + code + ": " + err)));
  });
}

async function api(path, { token, body, method = "POST", at = base } = {}) {
  const headers = { "content-type": "application/json" };
  if (token) headers.authorization = "Bearer " + token;
  const res = await fetch(at + path, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  assert.equal(res.status, 200, path + ": " + JSON.stringify(json));
  return json;
}

// Links as kelvane's settings page builds them: base64 of compact JSON, one byte a character.
const link = (payload, at = base) => at + "/?join=" + Buffer.from(JSON.stringify(payload), "latin1").toString("base64");

before(async () => {
  base = await startBoard("data");
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1000, height: 760 },
  });
});

after(async () => {
  await context?.close();
  for (const server of servers) server.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

test("an invite link explains how to join and never spends the code", async () => {
  const project = await api("/projects", { body: { repo: "github.com/acme/rocket", user: "ana", inviteeName: "Bérénice" } });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  await page.goto(link({ url: base + "/", c: project.code, r: project.repo, n: "Bérénice" }));
  await page.locator("#view-invite").waitFor();
  assert.equal(await page.locator("#inviteTitle").textContent(), "Hi Bérénice, you're invited");
  assert.match(await page.locator("#view-invite").innerText(), /Join a project/);
  assert.match(await page.locator("#inviteLead").textContent(), /github\.com\/acme\/rocket/);
  assert.equal(await page.locator("#inviteLink").textContent(), page.url());
  await page.screenshot({ path: join(outDir, "board-invite.png"), fullPage: true });
  assert.deepEqual(requests.filter((p) => p !== "/"), [], "the page made no API request");
  await page.close();
  // The code is still good.
  const joined = await api("/join", { body: { code: project.code, user: "Bérénice" } });
  assert.equal(joined.repo, "github.com/acme/rocket");
});

test("a board link shows the project live with overlaps highlighted", async () => {
  const project = await api("/projects", { body: { repo: "github.com/acme/rocket", user: "ana", inviteeName: "" } });
  const bo = await api("/join", { body: { code: project.code, user: "bo <img src=x onerror=alert(1)>" } });
  const invite = await api("/invites", { token: project.token, body: {} });
  const cy = await api("/join", { body: { code: invite.code, user: "cy" } });
  const report = (token, files, branch) =>
    api("/report", { token, body: { branch, files, repo: "github.com/acme/rocket", user: "x" } });
  await report(project.token, ["src/engine.cpp", "README.md"], "main");
  await report(bo.token, ["src/engine.cpp", "docs/<b>notes</b>.md"], "feature/fuel");
  await report(cy.token, ["tests/engine_test.cpp"], "main");
  const view = await api("/viewtoken", { token: project.token });

  const page = await context.newPage();
  await page.goto(link({ t: view.token, u: "ana" }));
  await page.locator("#view-board").waitFor();
  await page.locator(".member").nth(2).waitFor();
  assert.equal(await page.locator(".member").count(), 3);
  const overlaps = await page.locator("li.path.overlap").allTextContents();
  assert.deepEqual(overlaps, ["src/engine.cpp", "src/engine.cpp"]);
  assert.equal(await page.locator("#boardSummary").textContent(),
               "1 path(s) changed by two or more members");
  // Markup in names and paths shows literally.
  assert.equal(await page.locator("img").count(), 0);
  assert.match(await page.locator(".member").nth(1).innerText(), /bo <img src=x onerror=alert\(1\)>/);
  assert.ok((await page.locator("li.path").allTextContents()).includes("docs/<b>notes</b>.md"));
  assert.match(await page.locator(".member").nth(0).innerText(), /ana · owner \(you\)/);
  await page.screenshot({ path: join(outDir, "board-live.png"), fullPage: true });

  // Live: a new report shows up without reloading.
  await report(cy.token, ["tests/engine_test.cpp", "README.md"], "main");
  await page.waitForFunction(
    () => document.querySelectorAll("li.path.overlap").length === 4, null, { timeout: 20000 });
  await page.close();
});

test("the board shows who is away, who is clean, folders and committed paths", async () => {
  // Active for one second only, so that a quiet teammate is soon away.
  const at = await startBoard("data-away", ["--active-seconds", "1"]);
  const call = (path, options = {}) => api(path, { ...options, at });
  const project = await call("/projects", { body: { repo: "r", user: "ana", inviteeName: "" } });
  const bo = await call("/join", { body: { code: project.code, user: "bo" } });
  const invite = await call("/invites", { token: project.token, body: {} });
  const cy = await call("/join", { body: { code: invite.code, user: "cy" } });
  const report = (token, files, committed = []) =>
    call("/report", { token, body: { branch: "main", committed, files, pathForm: "raw" } });
  await report(bo.token, ["node_modules/", "README.md", "src/own.c"], ["README.md"]);
  await report(cy.token, []);
  await new Promise((resolve) => setTimeout(resolve, 2500));
  await report(project.token, ["node_modules/left-pad/index.js", "README.md"]);
  const view = await call("/viewtoken", { token: project.token });

  const page = await context.newPage();
  await page.goto(link({ t: view.token, u: "ana" }, at));
  await page.locator(".member").nth(2).waitFor();
  const card = (i) => page.locator(".member").nth(i).innerText();
  assert.match(await card(0), /\nactive\n/);
  assert.match(await card(1), /away since \d/);
  assert.match(await card(2), /no changes/);
  assert.deepEqual(await page.locator(".member").nth(1).locator("li.path").allTextContents(),
                   ["node_modules/ (folder)", "README.md (committed)", "src/own.c"]);
  // Bo is away, and still overlaps: through the folder, and on README.md.
  assert.deepEqual(await page.locator("li.path.overlap").allTextContents(),
                   ["node_modules/left-pad/index.js", "README.md",
                    "node_modules/ (folder)", "README.md (committed)"]);
  assert.equal(await page.locator("#boardSummary").textContent(),
               "2 path(s) changed by two or more members");
  assert.match(await page.locator("#boardStatus").textContent(), /1 of 3 member\(s\) active · 1 away/);
  await page.screenshot({ path: join(outDir, "board-away.png"), fullPage: true });
  await page.close();
});

test("where two members changed one file from the same base, their lines say how they meet", async () => {
  const project = await api("/projects", { body: { repo: "r", user: "ana", inviteeName: "" } });
  const bo = await api("/join", { body: { code: project.code, user: "bo" } });
  const base = "ab".repeat(20);
  const files = ["engine.cpp", "notes.md", "readme.md", "solo.c"];
  const report = (token, lines) =>
    api("/report", { token, body: { branch: "main", files, lines, pathForm: "raw" } });
  // engine.cpp: 10-20 and 20-25 touch; notes.md: 1-2 and 5-6 are apart; readme.md: two
  // bases, so nothing is known.
  await report(project.token, {
    "engine.cpp": { base, ranges: [[10, 20]] },
    "notes.md": { base, ranges: [[1, 2]] },
    "readme.md": { base, ranges: [[1, 1]] },
  });
  await report(bo.token, {
    "engine.cpp": { base, ranges: [[40, 41], [20, 25]] },
    "notes.md": { base, ranges: [[5, 6]] },
    "readme.md": { base: "cd".repeat(20), ranges: [[1, 1]] },
  });
  const view = await api("/viewtoken", { token: project.token });

  const page = await context.newPage();
  await page.goto(link({ t: view.token, u: "ana" }));
  await page.locator(".member").nth(1).waitFor();
  for (const i of [0, 1]) {
    assert.deepEqual(await page.locator(".member").nth(i).locator("li.path").allTextContents(),
                     ["engine.cpp (conflict likely)", "notes.md (other lines)", "readme.md",
                      "solo.c"]);
  }
  assert.equal(await page.locator("li.path.overlap.clash").count(), 2);
  assert.equal(await page.locator("li.path.overlap.apart").count(), 2);
  assert.equal(await page.locator("#boardSummary").textContent(),
               "4 path(s) changed by two or more members");
  await page.screenshot({ path: join(outDir, "board-lines.png"), fullPage: true });
  await page.close();
});

test("long reports are listed up to the server's bound, with what was left out", async () => {
  const at = await startBoard("data-bound", ["--max-radar-paths", "10"]);
  const call = (path, options = {}) => api(path, { ...options, at });
  const project = await call("/projects", { body: { repo: "r", user: "ana", inviteeName: "" } });
  const bo = await call("/join", { body: { code: project.code, user: "bo" } });
  const many = Array.from({ length: 30 }, (_, i) => "src/f" + String(i).padStart(2, "0") + ".c");
  await call("/report", { token: bo.token, body: { branch: "main", files: many, pathForm: "raw" } });
  await call("/report", { token: project.token,
                          body: { branch: "main", files: many.slice(0, 4), pathForm: "raw" } });
  const view = await call("/viewtoken", { token: project.token });

  const page = await context.newPage();
  await page.goto(link({ t: view.token, u: "ana" }, at));
  await page.locator(".member").nth(1).waitFor();
  // Ana's four whole, bo's first six: ten in all.
  const bos = page.locator(".member").nth(1);
  assert.deepEqual(await bos.locator("li.path").allTextContents(),
                   [...many.slice(0, 6), "and 24 more"]);
  assert.match(await bos.locator(".meta").textContent(), /30 file\(s\)/);
  assert.equal(await page.locator("#boardSummary").textContent(),
               "4 path(s) changed by two or more members among those listed");
  assert.match(await page.locator("#boardStatus").textContent(), /24 path\(s\) not listed/);
  await page.screenshot({ path: join(outDir, "board-bounded.png"), fullPage: true });
  await page.close();
});

test("a dead or damaged link says so clearly", async () => {
  const project = await api("/projects", { body: { repo: "r", user: "ana", inviteeName: "" } });
  const bo = await api("/join", { body: { code: project.code, user: "bo" } });
  const view = await api("/viewtoken", { token: bo.token });
  const members = await api("/members", { token: project.token, method: "GET" });
  await api("/revoke", { token: project.token, body: { hash: members.members[1].hash } });

  const page = await context.newPage();
  await page.goto(link({ t: view.token, u: "bo" }));
  await page.locator("#view-error").waitFor();
  assert.match(await page.locator("#errorText").textContent(), /expired or was revoked/);

  for (const target of ["/?join=%%%", "/?join=bm90IGpzb24=", link({ c: "short" })]) {
    await page.goto(target.startsWith("/") ? base + target : target);
    await page.locator("#view-error").waitFor();
    assert.match(await page.locator("#errorText").textContent(), /damaged or incomplete/);
  }
  await page.goto(base + "/");
  await page.locator("#view-home").waitFor();
  await page.close();
});
