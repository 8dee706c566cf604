// The Settings window's screens fit its default size (480 x 600) and the same window with
// text scaled to 125 % (the page then has 384 x 480 CSS pixels, drawn at a device scale of
// 1.25): the page scrolls, and every button, field and message can be scrolled fully into
// view; nothing is wider than the window. Every label and control stays inside its card, and
// a switch's label reads beside its box. A message under a button is scrolled into view by
// the page itself.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { expectSection, expectText, launchBrowser, openPage, screenshot, startBoard, startPageServer } from './support.mjs';

let browser;
let pages;
let board;
let page;

before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer();
  board = await startBoard();
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await board?.close();
});

afterEach(async () => {
  if (page) {
    assert.deepEqual(page.kvErrors, [], 'uncaught page errors');
    await page.context().close();
    page = undefined;
  }
  board.reset();
});

// Long texts where the screens hold texts from elsewhere: a deep folder, a long name.
const FOLDER = '/home/małgorzata/src/' + 'very-long-folder-name/'.repeat(4) + 'web';
const REPO = { repo: 'github.com/acme-corporation/' + 'web-frontend-'.repeat(3) + 'app', branch: 'feature/x', dirty: 12 };

// What cannot be seen whole: the page wider than the window, or a shown control or message
// that does not fit inside the window even when scrolled to.
function cutOff() {
  return page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > innerWidth) out.push(`page is ${root.scrollWidth}px wide in ${innerWidth}px`);
    const shown = 'button, input, textarea, a, pre, .status, .hint, .invite, .repo, summary';
    for (const el of document.querySelectorAll(shown)) {
      if (el.getClientRects().length === 0) continue; // not displayed
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const b = el.getBoundingClientRect();
      if (b.left < -0.5 || b.top < -0.5 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5) {
        const name = el.id || `${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}"`;
        out.push(`${name}: ${Math.round(b.left)},${Math.round(b.top)} to ${Math.round(b.right)},${Math.round(b.bottom)}`);
      }
    }
    window.scrollTo(0, 0);
    return out;
  });
}

// Whether `selector` is inside the window as the page left it, without scrolling to it.
const inView = (selector) =>
  page.evaluate((s) => {
    const b = document.querySelector(s).getBoundingClientRect();
    return b.height > 0 && b.top >= -0.5 && b.bottom <= innerHeight + 0.5;
  }, selector);

// What sticks out of its card: a label's box or any line of its text, a control, or a card
// whose content is wider than the card. Controls outside any card (the welcome screen's
// choices) stay inside their screen. A switch (label.check) has its box and its text on one
// row, the text after the box, and the text not broken into a column of word pieces.
function outOfCards() {
  return page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth) out.push(`page scrolls sideways: ${root.scrollWidth}px in ${root.clientWidth}px`);
    const name = (el) => (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}"`);
    const at = (b) => `${Math.round(b.left)},${Math.round(b.top)} to ${Math.round(b.right)},${Math.round(b.bottom)}`;
    const inside = (b, box) =>
      b.left >= box.left - 0.5 && b.right <= box.right + 0.5 && b.top >= box.top - 0.5 && b.bottom <= box.bottom + 0.5;
    const textRects = (el) => {
      const rects = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.textContent.trim()) continue;
        const r = document.createRange();
        r.selectNodeContents(t);
        rects.push(...[...r.getClientRects()].filter((b) => b.width > 0));
      }
      return rects;
    };
    const section = document.querySelector('body > section:not(.hidden)');
    for (const card of section.querySelectorAll('.card')) {
      if (card.getClientRects().length && card.scrollWidth > card.clientWidth + 1) {
        out.push(`card "${card.querySelector('h2, summary')?.textContent.trim()}" holds ${card.scrollWidth}px in ${card.clientWidth}px`);
      }
    }
    for (const el of section.querySelectorAll('label, input, select, textarea, button')) {
      if (el.getClientRects().length === 0) continue; // not displayed
      const holder = el.closest('.card') || section;
      const box = holder.getBoundingClientRect();
      const b = el.getBoundingClientRect();
      if (!inside(b, box)) out.push(`${name(el)}: ${at(b)} outside ${at(box)}`);
      if (el.tagName !== 'LABEL') continue;
      for (const t of textRects(el)) {
        if (!inside(t, box)) out.push(`text of ${name(el)}: ${at(t)} outside ${at(box)}`);
      }
      if (!el.classList.contains('check')) continue;
      const input = el.querySelector('input').getBoundingClientRect();
      const lines = textRects(el);
      if (input.width > 30) out.push(`${name(el)}: the box is ${Math.round(input.width)}px wide`);
      const beside = lines.length > 0 && lines[0].left >= input.right && lines[0].left - input.right < 20;
      if (!beside || lines[0].top > input.bottom) {
        out.push(`${name(el)}: the text is not beside the box`);
      }
      if (lines.length > 2) out.push(`${name(el)}: the text takes ${lines.length} lines`);
    }
    return out;
  });
}

// The screens the checks below have seen, by scale.
const checked = new Map();

async function expectFits(name) {
  const { screen, zoom } = await page.evaluate(() => ({
    screen: document.body.dataset.screen || 'welcome',
    zoom: devicePixelRatio,
  }));
  if (!checked.has(zoom)) checked.set(zoom, new Set());
  checked.get(zoom).add(screen);
  await screenshot(page, `layout-${name.replace(/\W+/g, '-')}-${zoom}-full`);
  assert.deepEqual(await cutOff(), [], `${name}: cut off`);
  assert.deepEqual(await outOfCards(), [], `${name}: out of its card`);
}

const scales = [
  { name: 'default size', zoom: 1 },
  { name: '125 % text', zoom: 1.25 },
];

for (const scale of scales) {
  describe(`the screens fit at ${scale.name}`, () => {
    async function open(setup) {
      const size = { width: Math.round(480 / scale.zoom), height: Math.round(600 / scale.zoom) };
      page = await openPage(
        browser,
        pages.origin,
        'index.html',
        { picks: [FOLDER], repos: { [FOLDER]: REPO }, ...setup },
        { viewport: size, deviceScaleFactor: scale.zoom },
      );
    }
    const shot = (name) => screenshot(page, `layout-${name}-${scale.zoom}`, { fullPage: false });

    test('welcome and the board server guide', async () => {
      await open({ config: { url: '' } });
      await expectSection(page, 'welcome');
      await expectFits('welcome');
      await page.click('#goShare');
      await page.click('#s_serverHelp a');
      await expectSection(page, 'guide');
      await expectFits('guide');
    });

    test('share: a failure under the button is scrolled into view, and everything fits', async () => {
      board.reply('POST', '/projects', 500, { error: 'the database is not answering; '.repeat(4).trim() });
      await open({ config: { url: board.url } });
      await page.click('#goShare');
      await page.fill('#s_user', 'Małgorzata Wójcik-Kowalska');
      await page.fill('#s_invitee', 'marno');
      await page.click('#s_pick');
      await expectText(page, '#s_repoHint', '✓ Looks good.');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#s_start');
      await expectText(page, '#s_status', /^Failed: the database/);
      assert.equal(await inView('#s_status'), true, 'the failure is in view');
      await shot('share-failed');
      await expectFits('share');
    });

    test('share: a refused address is shown at the field, in view', async () => {
      await open({ config: { url: '' } });
      await page.click('#goShare');
      await page.fill('#s_user', 'ann');
      await page.click('#s_pick');
      await expectText(page, '#s_repoHint', '✓ Looks good.');
      await page.click('#s_start');
      await expectText(page, '#s_serverError', 'Enter the board server address.');
      assert.equal(await inView('#s_serverError'), true);
      await expectFits('share refused');
    });

    test('share done: the invite link wraps', async () => {
      board.reply('POST', '/projects', 200, { token: 't', repo: REPO.repo, code: 'ABCD1234' });
      await open({ config: { url: board.url } });
      await page.click('#goShare');
      await page.fill('#s_user', 'ann');
      await page.click('#s_pick');
      await expectText(page, '#s_repoHint', '✓ Looks good.');
      await page.click('#s_start');
      await expectSection(page, 'shareDone');
      await expectFits('share done');
    });

    test('join with a bare code: the server field, the Join button and a failure fit', async () => {
      board.reply('POST', '/join', 404, { error: 'unknown invite code' });
      await open({ config: { url: board.url } });
      await page.click('#goJoin');
      await page.fill('#j_invite', 'JOIN2345');
      await page.fill('#j_user', 'marno');
      await page.click('#j_pick');
      await expectText(page, '#j_repoHint', '✓ Looks good.');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#j_join');
      await expectText(page, '#j_status', 'Failed: unknown invite code');
      assert.equal(await inView('#j_status'), true, 'the failure is in view');
      await shot('join-failed');
      await expectFits('join');
    });

    test('reporting with a grey light, an invite and both lists open', async () => {
      board.reply('GET', '/members', 200, {
        members: [
          { user: 'pelto', role: 'owner', me: true, hash: 'h1' },
          { user: 'marno-with-a-rather-long-name', role: 'member', me: false, hash: 'h2' },
        ],
        youAreOwner: true,
      });
      board.reply('POST', '/invites', 200, { code: 'FIRST123' });
      await open({
        config: { url: board.url, token: 't', user: 'pelto', repo_path: FOLDER },
        status: { count: 0, light: 'offline', reason: 'board server error (HTTP 500)' },
      });
      await expectSection(page, 'reporting');
      await expectText(page, '#r_light', 'The light is grey: board server error (HTTP 500).');
      await page.click('#r_invite');
      await expectText(page, '#r_copy', 'Copy invite link');
      for (const s of await page.$$('details:not([open]) > summary')) await s.click();
      await page.locator('#r_members .member').nth(1).waitFor();
      await page.click('#r_shareLines');
      await expectText(page, '#r_shareLinesHint', '✓ Line numbers of files a teammate changes too go with the next report.');
      await shot('reporting');
      await expectFits('reporting');
    });

    // Runs last: a screen added to the page gets its checks above.
    test('every screen of the page was checked', async () => {
      const all = await (async () => {
        await open({ config: { url: '' } });
        return page.evaluate(() => [...document.querySelectorAll('body > section')].map((s) => s.id).sort());
      })();
      assert.deepEqual([...(checked.get(scale.zoom) || [])].sort(), all);
    });
  });
}
