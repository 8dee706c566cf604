// Shared pieces of the page tests: headless Chromium, a static server for the pages, a
// board server double, and a test double of the page API (window.kelvane).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pagesDir = path.resolve(here, '../../pages');

export const screenshotDir =
  process.env.KELVANE_SCREENSHOTS || path.join(os.tmpdir(), 'kelvane-page-screenshots');

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(() => resolve()));
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// Serves the page folder as the application's own origin does (one origin, root paths).
export async function startPageServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '');
    const file = path.join(pagesDir, name);
    if (!name || name.includes('..') || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, close: () => closeServer(server) };
}

// Board server double on another origin. Records every request except CORS preflights and
// answers from a table set by the test: reply(method, path, status, body); `body` an
// object is sent as JSON, a string as text/plain. Unknown routes answer 404 {"error"}.
// GET /health answers as a kelvane board does until a test replies otherwise; reset()
// brings that back.
export const HEALTH = { service: 'kelvane-board', version: '0.1.0' };

export async function startBoard() {
  const routes = new Map();
  const defaults = () => routes.set('GET /health', { status: 200, body: HEALTH });
  defaults();
  const requests = [];
  const server = http.createServer((req, res) => {
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      'access-control-allow-headers': 'content-type, authorization',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      let body;
      try {
        body = raw ? JSON.parse(raw) : undefined;
      } catch {
        body = raw;
      }
      requests.push({ method: req.method, path: url.pathname, rawPath: req.url, headers: req.headers, raw, body });
      const r = routes.get(`${req.method} ${url.pathname}`);
      const status = r ? r.status : 404;
      const reply = r ? r.body : { error: 'no such route' };
      if (typeof reply === 'string') {
        res.writeHead(status, { ...cors, 'content-type': 'text/plain' }).end(reply);
      } else {
        res.writeHead(status, { ...cors, 'content-type': 'application/json' }).end(JSON.stringify(reply));
      }
    });
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    reply(method, p, status, body) {
      routes.set(`${method} ${p}`, { status, body });
    },
    find(method, p) {
      return requests.filter((r) => r.method === method && r.path === p);
    },
    reset() {
      requests.length = 0;
      routes.clear();
      defaults();
    },
    close: () => closeServer(server),
  };
}

// The page API double, installed before any page script runs, as the shell does. Its
// state lives in window.__kv so the tests can steer and inspect it.
function pageApiDouble(setup) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const kv = {
    config: Object.assign(
      { url: '', token: '', user: '', repo_path: '', ignore: '', float_on: false, float_w: 0, float_h: 0 },
      setup.config || {},
    ),
    status: setup.status || { count: 0, light: 'green' },
    screen: setup.screen || null, // what take_screen answers, once
    picks: setup.picks || [],
    repos: setup.repos || {},
    saveError: null,
    statusError: null,
    boardError: setup.boardError || null, // what open_board rejects with
    boards: 0, // boards opened by open_board
    listenError: setup.listenError || null,
    calls: [],
    saved: [],
    opened: [],
    sizes: [],
    listeners: {},
    emit(event, payload) {
      for (const h of kv.listeners[event] || []) h(clone(payload));
    },
  };
  const commands = {
    get_config: () => clone(kv.config),
    save_config: (a) => {
      if (kv.saveError) throw kv.saveError;
      const c = a.config;
      for (const k of ['url', 'token', 'user', 'repo_path']) {
        if (!c || typeof c[k] !== 'string') {
          throw `invalid args \`config\` for command \`save_config\`: missing field \`${k}\``;
        }
      }
      kv.config = Object.assign({}, kv.config, clone(c));
      kv.saved.push(clone(c));
      return null;
    },
    pick_folder: () => (kv.picks.length ? kv.picks.shift() : null),
    repo_info: (a) => kv.repos[a.path] || { repo: '', branch: '', dirty: 0 },
    open_external: (a) => {
      kv.opened.push(a.url);
      return null;
    },
    open_board: () => {
      if (kv.boardError) throw kv.boardError;
      kv.boards += 1;
      return null;
    },
    current_status: () => {
      if (kv.statusError) throw kv.statusError;
      return clone(kv.status);
    },
    take_screen: () => {
      const screen = kv.screen;
      kv.screen = null;
      return screen;
    },
    set_float_size: (a) => {
      kv.sizes.push({ w: a.w, h: a.h, at: performance.now() });
      return null;
    },
  };
  window.__kv = kv;
  window.kelvane = {
    invoke(command, args) {
      kv.calls.push({ command, args: clone(args) });
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          const fn = commands[command];
          if (!fn) return reject(`unknown command ${command}`);
          try {
            resolve(clone(fn(args || {})));
          } catch (e) {
            reject(e);
          }
        }, 0);
      });
    },
    listen(event, handler) {
      if (kv.listenError) return Promise.reject(kv.listenError);
      (kv.listeners[event] = kv.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens a page of the app origin with the page API double installed.
// `beforeLoad(page)`, when given, runs before the page is loaded (for example to install a
// controllable clock). Every request the page makes is kept in page.kvRequests.
export async function openPage(browser, origin, file, setup = {}, contextOptions = {}, beforeLoad) {
  const context = await browser.newContext({ viewport: { width: 480, height: 600 }, ...contextOptions });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.kvRequests = [];
  page.on('request', (r) => page.kvRequests.push(r.url()));
  await page.addInitScript(pageApiDouble, setup);
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${origin}/${file}`);
  page.kvErrors = errors;
  return page;
}

export const kv = (page, fn, arg) => page.evaluate(fn, arg);

// Polls until `read()` gives a value for which `ok(value)` holds, then returns it; on
// timeout returns the last value so the caller's assertion shows what was there.
export async function until(read, ok, timeout = 10000) {
  const end = Date.now() + timeout;
  let v = await read();
  while (!ok(v) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 25));
    v = await read();
  }
  return v;
}

export async function expectText(page, selector, expected, timeout) {
  const want = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
  const got = await until(() => page.locator(selector).textContent(), (t) => t !== null && want(t), timeout);
  if (expected instanceof RegExp) assert.match(got, expected, `${selector} text`);
  else assert.equal(got, expected, `${selector} text`);
}

export function visibleSection(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('body > section')]
      .filter((s) => !s.classList.contains('hidden'))
      .map((s) => s.id)
      .join(','),
  );
}

export async function expectSection(page, id) {
  const got = await until(() => visibleSection(page), (v) => v === id);
  assert.equal(got, id, 'visible section');
}

export async function screenshot(page, name, options = { fullPage: true }) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), ...options });
}

// Decodes the payload of an invite or board link the way a browser page would.
export function payloadOf(link) {
  const m = /\?join=(.*)$/.exec(link);
  assert.ok(m, `no join payload in ${link}`);
  return JSON.parse(Buffer.from(m[1], 'base64').toString('latin1'));
}
