// The floating sign end to end in real Chromium with the page API double.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshot, startPageServer, until } from './support.mjs';

let browser;
let pages;
let page;

before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer();
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

afterEach(async () => {
  if (page) {
    assert.deepEqual(page.kvErrors, [], 'uncaught page errors');
    await page.context().close();
    page = undefined;
  }
});

async function open(setup = {}) {
  page = await openPage(browser, pages.origin, 'float.html', setup, {
    viewport: { width: 78, height: 188 },
    deviceScaleFactor: 2,
  });
  return page;
}

// Which lamps are lit and which numbers show.
const display = () =>
  page.evaluate(() => ({
    on: ['red', 'amber', 'green'].filter((id) => document.getElementById(id).classList.contains('on')),
    numbers: ['redCount', 'amberCount']
      .map((id) => document.getElementById(id))
      .filter((e) => e.classList.contains('show') && getComputedStyle(e).display !== 'none')
      .map((e) => `${e.id}=${e.textContent}`),
  }));
const kvState = () => page.evaluate(() => window.__kv);
// Pushes a status event; the status the poll reads agrees, so the two never race.
const emit = (payload) =>
  page.evaluate((p) => {
    window.__kv.status = p;
    window.__kv.emit('status', p);
  }, payload);

describe('lamps', () => {
  const cases = [
    { status: { count: 2, light: 'red' }, on: ['red'], numbers: ['redCount=2'], shot: 'float-red' },
    { status: { count: 0, light: 'red' }, on: ['red'], numbers: [] },
    { status: { count: 3, light: 'yellow' }, on: ['amber'], numbers: ['amberCount=3'], shot: 'float-yellow' },
    { status: { count: 0, light: 'yellow' }, on: ['amber'], numbers: [] },
    { status: { count: 5, light: 'green' }, on: ['green'], numbers: [], shot: 'float-green' },
    { status: { count: 0, light: 'offline' }, on: [], numbers: [], shot: 'float-offline' },
    { status: { count: 4, light: 'amber' }, on: [], numbers: [] },
    { status: { count: 4, light: 'toString' }, on: [], numbers: [] },
    { status: { count: 1 }, on: [], numbers: [] },
  ];

  test('each light and count, from the event and from the poll', async () => {
    await open({ status: { count: 0, light: 'green' } });
    await until(display, (d) => d.on.join() === 'green');
    for (const c of cases) {
      // First a different state, so every case shows a real change.
      await emit({ count: 9, light: 'red' });
      await emit(c.status);
      assert.deepEqual(await display(), { on: c.on, numbers: c.numbers }, JSON.stringify(c.status));
      if (c.shot) {
        await page.waitForTimeout(300); // let the glow transition finish
        await screenshot(page, c.shot, { omitBackground: true });
      }
    }
    // The poll feeds the same display.
    await page.evaluate(() => (window.__kv.listeners = {}));
    for (const c of cases.slice(0, 3)) {
      await page.evaluate((s) => (window.__kv.status = s), c.status);
      const d = await until(display, (v) => JSON.stringify(v) === JSON.stringify({ on: c.on, numbers: c.numbers }));
      assert.deepEqual(d, { on: c.on, numbers: c.numbers }, `poll ${JSON.stringify(c.status)}`);
    }
  });

  test('with the event unavailable the poll shows a change within 2 seconds', async () => {
    await open({ status: { count: 0, light: 'green' }, listenError: 'event bridge unavailable' });
    await until(display, (d) => d.on.join() === 'green');
    // Let a poll pass, then change the status right after it.
    const polls = async () => (await kvState()).calls.filter((c) => c.command === 'current_status').length;
    const n = await polls();
    await until(polls, (m) => m > n);
    // Timed inside the page: from the change to the red lamp lighting up.
    const took = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const red = document.getElementById('red');
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            if (red.classList.contains('on')) {
              seen.disconnect();
              resolve(performance.now() - t0);
            }
          });
          seen.observe(red, { attributes: true });
          window.__kv.status = { count: 7, light: 'red' };
          setTimeout(() => resolve(Infinity), 5000);
        }),
    );
    // Polled every 2 s; the margin is for timers that run late on a busy machine, well
    // short of a second poll period.
    assert.ok(took <= 3000, `shown after ${took} ms`);
    assert.deepEqual(await display(), { on: ['red'], numbers: ['redCount=7'] });
  });

  test('a failing poll keeps the last display', async () => {
    await open({ status: { count: 3, light: 'yellow' } });
    await until(display, (d) => d.on.join() === 'amber');
    await page.evaluate(() => {
      window.__kv.statusError = 'gone';
      window.__kv.status = { count: 0, light: 'green' };
    });
    await page.waitForTimeout(2300);
    assert.deepEqual(await display(), { on: ['amber'], numbers: ['amberCount=3'] });
  });
});

describe('window handling', () => {
  test('drag regions are the body and the housing only', async () => {
    await open();
    const marked = await page.$$eval('[data-drag-region]', (els) =>
      els.map((e) => e.tagName.toLowerCase() + (e.className ? '.' + e.className : '')),
    );
    assert.deepEqual(marked, ['body', 'div.light-body']);
    // Lamps and numbers let presses through to the housing.
    const hit = await page.evaluate(() => {
      const r = document.getElementById('amber').getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).className;
    });
    assert.equal(hit, 'light-body');
    assert.equal(await page.getAttribute('#grip', 'title'), 'Drag to resize');
  });

  test('a press on a lamp moves the window; a press on the grip resizes and never moves', async () => {
    await open({ status: { count: 2, light: 'red' } });
    const box = await page.locator('#red').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    assert.equal((await kvState()).moves, 1);

    const grip = await page.locator('#grip').boundingBox();
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    const kv = await kvState();
    assert.deepEqual(kv.resizes, ['bottom-right']);
    assert.equal(kv.moves, 1, 'the grip started no move');

    // A double click on the housing asks for the maximize toggle.
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal((await kvState()).maximizes, 1);
  });

  test('a resize gesture saves the size once, about 400 ms after it ends', async () => {
    await open();
    await page.evaluate(() => {
      window.__resizeEvents = [];
      window.addEventListener('resize', () => window.__resizeEvents.push(performance.now()));
    });
    let w = 78;
    let h = 188;
    const end = Date.now() + 2500;
    while (Date.now() < end) {
      w += 1;
      h += 2;
      await page.setViewportSize({ width: w, height: h });
      await page.waitForTimeout(60);
    }
    await page.waitForTimeout(1200);
    // On a busy machine the save may come later; wait for it rather than fail.
    await until(() => page.evaluate(() => window.__kv.sizes.length), (n) => n > 0, 5000);
    const { sizes, events } = await page.evaluate(() => ({ sizes: window.__kv.sizes, events: window.__resizeEvents }));
    assert.ok(events.length > 10, `resize events seen: ${events.length}`);
    // One save per pause of 400 ms in the stream of resize events: once, unless the
    // browser itself paused that long mid-gesture (possible on a loaded machine).
    // A pause close to 400 ms may go either way, as timers run late on a busy machine.
    const gaps = events.slice(1).map((t, i) => t - events[i]);
    const sure = 1 + gaps.filter((g) => g >= 550).length;
    const maybe = gaps.filter((g) => g >= 350 && g < 550).length;
    assert.ok(sizes.length >= sure && sizes.length <= sure + maybe, JSON.stringify({ sizes, events }));
    assert.ok(sizes.length < events.length / 5, 'debounced');
    const s = sizes[sizes.length - 1];
    assert.deepEqual([s.w, s.h], [w, h]);
    assert.ok(Number.isInteger(s.w) && Number.isInteger(s.h));
    const delay = s.at - events[events.length - 1];
    assert.ok(delay >= 395 && delay < 2000, `saved ${delay} ms after the last resize event`);
  });

  test('a refused resize and a missing event facility are ignored', async () => {
    await open({ listenError: 'no events' });
    await page.evaluate(() => {
      window.kelvane.window.beginResize = () => Promise.reject('not allowed');
    });
    const grip = await page.locator('#grip').boundingBox();
    await page.mouse.click(grip.x + 8, grip.y + 8);
    await page.waitForTimeout(100);
    assert.deepEqual(page.kvErrors, []);
  });
});
