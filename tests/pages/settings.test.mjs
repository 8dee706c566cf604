// The settings page end to end: real Chromium, the page API double, a board server double.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  expectSection,
  expectText,
  launchBrowser,
  openPage,
  payloadOf,
  screenshot,
  startBoard,
  startPageServer,
  until,
} from './support.mjs';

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

beforeEach(() => board.reset());

afterEach(async () => {
  if (page) {
    assert.deepEqual(page.kvErrors, [], 'uncaught page errors');
    await page.context().close();
    page = undefined;
  }
});

const ACME = { repo: 'github.com/acme/web', branch: 'main', dirty: 3 };

async function open(setup = {}) {
  const config = { url: board.url, ...(setup.config || {}) };
  page = await openPage(browser, pages.origin, 'index.html', { ...setup, config });
  return page;
}

const kvState = () => page.evaluate(() => window.__kv);
const saved = async () => (await kvState()).saved;
const click = (sel) => page.click(sel);
const classOf = (sel) => page.getAttribute(sel, 'class');
const hidden = (sel) => page.evaluate((s) => document.querySelector(s).classList.contains('hidden'), sel);
const openDetails = async () => {
  for (const s of await page.$$('details:not([open]) > summary')) await s.click();
};
// The repository box: the repository line (when there is one), then the folder's path.
const boxLines = (sel) => page.$$eval(`${sel} > div`, (els) => els.map((e) => e.textContent));
const expectBox = async (sel, lines) => {
  const got = await until(() => boxLines(sel), (v) => JSON.stringify(v) === JSON.stringify(lines));
  assert.deepEqual(got, lines, `${sel} lines`);
};
const waitRequests = (method, path, n = 1) =>
  until(
    () => board.find(method, path),
    (r) => r.length >= n,
  );

describe('start-up', () => {
  const cases = [
    { name: 'token and path set', config: { token: 't', repo_path: '/w/acme' }, section: 'reporting' },
    { name: 'token without path', config: { token: 't', repo_path: '' }, section: 'welcome' },
    { name: 'path without token', config: { token: '', repo_path: '/w/acme' }, section: 'welcome' },
    { name: 'neither', config: {}, section: 'welcome' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
      await open({ config: c.config });
      await expectSection(page, c.section);
      if (c.section === 'welcome') {
        await page.waitForTimeout(100);
        assert.equal(board.requests.length, 0, 'no server request from the welcome screen');
      }
    });
  }

  test('without a saved server there is none: no built-in address', async () => {
    await open({ config: { url: '' } });
    await expectSection(page, 'welcome');
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.url), '');
    await screenshot(page, 'settings-welcome');
  });
});

describe('share', () => {
  test('validation texts, and nothing is sent', async () => {
    await open({ picks: ['/w/acme', null], repos: { '/w/acme': ACME } });
    await click('#goShare');
    await expectSection(page, 'share');
    await click('#s_start');
    await expectText(page, '#s_status', 'Add your name.');
    assert.equal(await classOf('#s_status'), 'status warn');
    await page.fill('#s_user', '  pelto ');
    await click('#s_start');
    await expectText(page, '#s_status', 'Pick the project folder.');
    await click('#s_pick');
    await expectText(page, '#s_repoHint', '✓ Looks good.');
    // Cancelling the chooser after a good choice leaves no folder chosen.
    await click('#s_pick');
    const shareFolder = () => page.evaluate(async () => (await import('/state.js')).picked.share);
    assert.equal(await until(shareFolder, (f) => f === null), null);
    await click('#s_start');
    await expectText(page, '#s_status', 'Pick the project folder.');
    assert.equal(board.requests.length, 0);
    assert.deepEqual(await saved(), []);
  });

  const flows = [
    { name: 'with an invitee', invitee: ' marno ', sent: 'marno', to: 'marno' },
    { name: 'without an invitee', invitee: '', sent: '', to: 'your teammate' },
    { name: 'with an invitee named in another script', invitee: 'Małgorzata Wójcik', sent: 'Małgorzata Wójcik', to: 'Małgorzata Wójcik' },
  ];
  for (const f of flows) {
    test(`creates the project, saves, and shows the invite ${f.name}`, async () => {
      board.reply('POST', '/projects', 200, { token: 'tok-owner', repo: 'acme/web', code: 'ABCD1234' });
      board.reply('GET', '/members', 200, { members: [], youAreOwner: true });
      // The server URL ends in "/": requests must not get a doubled slash.
      await open({
        config: { url: board.url + '/', user: 'old', ignore: '*.pem' },
        picks: ['/w/acme'],
        repos: { '/w/acme': ACME },
      });
      await click('#goShare');
      await page.fill('#s_user', 'pelto');
      await page.fill('#s_invitee', f.invitee);
      await click('#s_pick');
      await expectBox('#s_repoBox', ['github.com/acme/web  ·  main  ·  3 dirty file(s)', '/w/acme']);
      assert.equal(await classOf('#s_repoHint'), 'hint ok');
      const info = (await kvState()).calls.find((c) => c.command === 'repo_info');
      assert.deepEqual(info.args, { path: '/w/acme', ignore: '*.pem' });
      if (f.invitee) await screenshot(page, 'settings-share');

      // The server field starts with the saved server.
      assert.equal(await page.inputValue('#s_server'), board.url + '/');
      await click('#s_start');
      await expectSection(page, 'shareDone');
      // The board is checked first, then the project created there. (A member list the
      // previous test's page asked for may still arrive late on a busy machine.)
      assert.deepEqual(
        board.requests
          .filter((r) => r.rawPath !== '/members')
          .map((r) => `${r.method} ${r.rawPath}`)
          .slice(0, 3),
        ['GET /health', 'POST /exists', 'POST /projects'],
      );
      const [req] = board.find('POST', '/projects');
      assert.equal(req.rawPath, '/projects');
      assert.equal(req.raw, JSON.stringify({ repo: 'github.com/acme/web', user: 'pelto', inviteeName: f.sent }));
      assert.equal(req.headers['content-type'], 'application/json');
      assert.equal(req.headers.authorization, undefined);

      // Saved as the URL parser reads it: without the trailing "/".
      assert.deepEqual(await saved(), [
        { url: board.url, token: 'tok-owner', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem' },
      ]);
      await expectText(page, '#sd_msg', `Tracking acme/web. Send this one-time invite to ${f.to}:`);
      const link = await page.textContent('#sd_link');
      assert.ok(link.startsWith(board.url + '/?join='), link);
      assert.deepEqual(payloadOf(link), { url: board.url, c: 'ABCD1234', r: 'acme/web', n: f.sent });
      assert.equal(await page.getAttribute('#sd_copy', 'data-link'), link);

      await click('#sd_copy');
      await expectText(page, '#sd_copyHint', '✓ Copied - send it to your teammate.');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
      if (f.invitee) await screenshot(page, 'settings-share-done');

      await click('#sd_done');
      await expectSection(page, 'reporting');
      await expectText(page, '#r_msg', 'acme/web as pelto - check the menu bar.');
    });
  }

  const failures = [
    { name: 'server error text', status: 409, body: { error: 'repo already shared' }, text: 'Failed: repo already shared' },
    { name: 'reply without JSON', status: 502, body: '<html>Bad gateway</html>', text: 'Failed: HTTP 502' },
    { name: 'JSON without error text', status: 500, body: { oops: 1 }, text: 'Failed: HTTP 500' },
    { name: '401 without a token clears nothing', status: 401, body: { error: 'nope' }, text: 'Failed: nope' },
  ];
  for (const f of failures) {
    test(`failure: ${f.name}`, async () => {
      board.reply('POST', '/projects', f.status, f.body);
      await open({ config: { token: 'keep', user: 'u' }, picks: ['/w/acme'], repos: { '/w/acme': ACME } });
      await click('#goShare');
      await page.fill('#s_user', 'pelto');
      await click('#s_pick');
      await expectText(page, '#s_repoHint', '✓ Looks good.');
      await click('#s_start');
      await expectText(page, '#s_status', f.text);
      assert.equal(await classOf('#s_status'), 'status warn');
      await expectSection(page, 'share');
      assert.deepEqual(await saved(), []);
      assert.equal(await hidden('#welcomeMsg'), true);
    });
  }

  test('failure: settings cannot be saved', async () => {
    board.reply('POST', '/projects', 200, { token: 'tok', repo: 'acme/web', code: 'ABCD1234' });
    await open({ picks: ['/w/acme'], repos: { '/w/acme': ACME } });
    await page.evaluate(() => {
      window.__kv.saveError = 'Permission denied (os error 13)';
    });
    await click('#goShare');
    await page.fill('#s_user', 'pelto');
    await click('#s_pick');
    await expectText(page, '#s_repoHint', '✓ Looks good.');
    await click('#s_start');
    await expectText(page, '#s_status', 'Failed: Permission denied (os error 13)');
    await expectSection(page, 'share');
  });
});

describe('join', () => {
  const b64 = (o) => Buffer.from(JSON.stringify(o), 'latin1').toString('base64');
  // Invites name the board double as their server (with a trailing "/", which the page
  // leaves out when it shows and saves the server).
  const invite = (o = {}) => ({ url: board.url + '/', c: 'JOIN2345', r: 'acme/web', n: 'marno', ...o });
  const payload = () => b64(invite());
  const hint = 'Invite is for acme/web. Pick that folder.';
  const flows = [
    { name: 'a pasted link', text: () => `${board.url}/?join=${payload()}`, filled: 'marno', hint },
    { name: 'a bare payload', text: payload, filled: 'marno', hint },
    { name: 'an invite made after a restart', text: () => `https://b.example/?join=${b64(invite({ r: '', n: '' }))}`, filled: '', hint: '', user: 'ola' },
    { name: 'a bare code in lower case', text: () => 'join2345', filled: '', hint: '', user: 'kasia', noServer: true },
    { name: 'a link inside other words', text: () => `hey, use https://x.example/?join=${payload()} today`, filled: 'marno', hint },
  ];
  for (const f of flows) {
    test(`joins with ${f.name}`, async () => {
      board.reply('POST', '/join', 200, { token: 'tok-j', repo: 'acme/web' });
      board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
      // An invite that names its server joins there, whatever this page was set to; a bare
      // code joins at the saved server.
      const url = f.noServer ? board.url : 'https://saved.invalid';
      await open({ config: { url, ignore: 'secrets/' }, picks: ['/w/web'], repos: { '/w/web': { repo: 'acme/web', branch: '', dirty: 0 } } });
      await click('#goJoin');
      await expectSection(page, 'join');
      await page.fill('#j_invite', f.text());
      assert.equal(await page.inputValue('#j_user'), f.filled);
      await expectText(page, '#j_repoHint', f.hint);
      await expectText(
        page,
        '#j_inviteInfo',
        f.noServer ? '' : `Invite for ${f.hint ? 'acme/web' : 'a project'} on ${board.url}`,
      );
      if (f.user) await page.fill('#j_user', f.user);
      await click('#j_pick');
      await expectBox('#j_repoBox', ['acme/web  ·  ?  ·  0 dirty file(s)', '/w/web']);
      await expectText(page, '#j_repoHint', '✓ Looks good.');
      await click('#j_join');
      await expectSection(page, 'reporting');
      const [req] = board.find('POST', '/join');
      assert.equal(req.raw, JSON.stringify({ code: 'JOIN2345', user: f.user || f.filled }));
      assert.equal(req.headers.authorization, undefined);
      assert.deepEqual(await saved(), [
        { url: board.url, token: 'tok-j', user: f.user || f.filled, repo_path: '/w/web', ignore: 'secrets/' },
      ]);
      await expectText(page, '#r_msg', `acme/web as ${f.user || f.filled} - check the menu bar.`);
      // The members list comes from the server joined.
      await waitRequests('GET', '/members', 1);
    });
  }

  test('a folder of another repository warns and still joins; the reply names the user', async () => {
    board.reply('POST', '/join', 200, { token: 'tok-j', repo: 'acme/web', user: 'marno-2' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await open({ picks: ['/w/other'], repos: { '/w/other': { repo: 'acme/other', branch: 'dev', dirty: 1 } } });
    await click('#goJoin');
    await page.fill('#j_invite', `https://b.example/?join=${payload()}`);
    await click('#j_pick');
    await expectText(
      page,
      '#j_repoHint',
      '⚠ This folder is "acme/other" but the invite is for "acme/web". Pick the matching repo.',
    );
    assert.equal(await classOf('#j_repoHint'), 'hint warn');
    await screenshot(page, 'settings-join');
    await click('#j_join');
    await expectSection(page, 'reporting');
    assert.equal((await saved())[0].user, 'marno-2');
    assert.equal((await saved())[0].repo_path, '/w/other');
  });

  test('validation texts, and nothing is sent', async () => {
    const board_ = b64({ t: 'view-1', u: 'pelto' });
    await open({ picks: ['/w/web'], repos: { '/w/web': { repo: 'acme/web', branch: 'main', dirty: 0 } } });
    await click('#goJoin');
    await click('#j_join');
    await expectText(page, '#j_status', 'Paste a valid invite first.');
    await page.fill('#j_invite', `https://b.example/?join=${board_}`);
    await click('#j_join');
    await expectText(page, '#j_status', 'Paste a valid invite first.');
    await page.fill('#j_invite', 'abcd1234');
    await page.fill('#j_invite', 'garbage that decodes to nothing');
    await click('#j_join');
    // What the field says is what joins: an invite replaced by garbage is gone.
    await expectText(page, '#j_status', 'Paste a valid invite first.');
    await page.fill('#j_invite', 'abcd1234');
    await click('#j_join');
    await expectText(page, '#j_status', 'Add your name.');
    await page.fill('#j_user', 'kasia');
    await click('#j_join');
    await expectText(page, '#j_status', 'Pick the repo folder.');
    assert.equal(await classOf('#j_status'), 'status warn');
    assert.equal(board.requests.length, 0);
    // Back, then join again: the decoded invite is dropped, the fields keep their text.
    await click('#join [data-back]');
    await expectSection(page, 'welcome');
    await click('#goJoin');
    assert.equal(await page.inputValue('#j_user'), 'kasia');
  });

  test('a 401 from /join shows the server text and clears nothing', async () => {
    board.reply('POST', '/join', 401, { error: 'invite already used' });
    await open({ config: { token: 'old', user: 'kasia' }, picks: ['/w/web'], repos: { '/w/web': ACME } });
    await click('#goJoin');
    await page.fill('#j_invite', 'abcd1234');
    await page.fill('#j_user', 'kasia');
    await click('#j_pick');
    await expectText(page, '#j_repoHint', '✓ Looks good.');
    await click('#j_join');
    await expectText(page, '#j_status', 'Failed: invite already used');
    await expectSection(page, 'join');
    assert.deepEqual(await saved(), []);
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.token), 'old');
    assert.equal(await hidden('#welcomeMsg'), true);
  });
});

describe('reporting', () => {
  const connected = {
    config: { token: 'tok-secret-1', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem' },
    repos: { '/w/acme': { repo: 'acme/web', branch: 'main', dirty: 2 } },
  };
  const members = {
    members: [
      { user: 'pelto', role: 'owner', me: true, hash: 'h1' },
      // Markup shows as text; a right-to-left override is left out.
      { user: '<b>marno</b> & "co"\u202e', role: 'member', me: false, hash: 'h"2<' },
    ],
    youAreOwner: true,
  };

  test('after a restart: the name from the working copy, members with owner rights', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await expectSection(page, 'reporting');
    await expectBox('#r_repoBox', ['acme/web  ·  main  ·  2 reported file(s)', '/w/acme']);
    await expectText(page, '#r_msg', 'acme/web as pelto - check the menu bar.');
    const info = (await kvState()).calls.find((c) => c.command === 'repo_info');
    assert.deepEqual(info.args, { path: '/w/acme', ignore: '*.pem' });
    assert.equal(await page.inputValue('#r_ignore'), '*.pem');
    assert.equal(await hidden('#r_inviteOut'), true);

    await until(() => page.locator('#r_members .member').count(), (n) => n === 2);
    const rows = await page.$$eval('#r_members .member', (els) =>
      els.map((e) => ({
        text: e.querySelector('span').textContent,
        bold: e.querySelectorAll('b').length,
        revoke: [...e.querySelectorAll('button')].map((b) => [b.textContent, b.dataset.revoke]),
      })),
    );
    assert.deepEqual(rows, [
      { text: 'pelto · owner (you)', bold: 0, revoke: [] },
      { text: '<b>marno</b> & "co"', bold: 0, revoke: [['Revoke', 'h"2<']] },
    ]);
    const [req] = board.find('GET', '/members');
    assert.equal(req.headers.authorization, 'Bearer tok-secret-1');
    assert.equal(req.headers['content-type'], 'application/json');
    await openDetails();
    await screenshot(page, 'settings-reporting');
  });

  test('a member without owner rights sees no Revoke', async () => {
    board.reply('GET', '/members', 200, {
      members: [
        { user: 'pelto', role: 'owner', me: false, hash: 'h1' },
        { user: 'marno', role: 'member', me: true, hash: 'h2' },
      ],
      youAreOwner: false,
    });
    await open(connected);
    await until(() => page.locator('#r_members .member').count(), (n) => n === 2);
    assert.equal(await page.locator('#r_members button').count(), 0);
    assert.deepEqual(await page.$$eval('#r_members span', (s) => s.map((e) => e.textContent)), [
      'pelto · owner',
      'marno (you)',
    ]);
  });

  test('revoke asks inline, sends the hash and reloads; a failure keeps the button disabled', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/revoke', 200, {});
    await open(connected);
    await waitRequests('GET', '/members', 1);
    await openDetails();
    // Opening the members block loads the list again.
    const loads = (await waitRequests('GET', '/members', 2)).length;
    // The first click only asks; "Cancel" puts the row back as it was.
    await page.click('#r_members button[data-revoke]');
    await page.click('#r_members button[data-cancel]');
    assert.equal(await page.locator('#r_members [data-confirm]').count(), 0);
    assert.equal(await page.isVisible('#r_members button[data-revoke]'), true);
    await page.click('#r_members button[data-revoke]');
    assert.equal(await page.isVisible('#r_members button[data-revoke]'), false);
    assert.equal(await page.textContent('#r_members button[data-confirm]'), 'Yes, revoke');
    await page.waitForTimeout(200);
    assert.equal(board.find('POST', '/revoke').length, 0, 'nothing sent before the confirmation');
    await page.click('#r_members button[data-confirm]');
    await waitRequests('GET', '/members', loads + 1);
    const [rev] = board.find('POST', '/revoke');
    assert.equal(rev.raw, JSON.stringify({ hash: 'h"2<' }));
    assert.equal(rev.headers.authorization, 'Bearer tok-secret-1');
    assert.equal(board.find('GET', '/members').length, loads + 1);

    board.reply('POST', '/revoke', 403, { error: 'owners only' });
    await until(() => page.locator('#r_members button[data-confirm]').count(), (n) => n === 0);
    await page.click('#r_members button[data-revoke]');
    await page.click('#r_members button[data-confirm]');
    await expectText(page, '#r_manageHint', 'Revoke failed: owners only');
    assert.equal(await page.isDisabled('#r_members button[data-confirm]'), true);
  });

  test("the owner clears an away member's changes; only away members offer it", async () => {
    board.reply('GET', '/members', 200, {
      members: [
        { user: 'pelto', role: 'owner', me: true, hash: 'h1', state: 'away' },
        { user: 'bo', role: 'member', me: false, hash: 'h2', state: 'away' },
        { user: 'cy', role: 'member', me: false, hash: 'h3', state: 'active' },
      ],
      youAreOwner: true,
    });
    board.reply('POST', '/clear', 200, { ok: true });
    await open(connected);
    await openDetails();
    await until(() => page.locator('#r_members .member').count(), (n) => n === 3);
    const rows = await page.$$eval('#r_members .member', (els) =>
      els.map((e) => [e.querySelector('span').textContent, [...e.querySelectorAll('button')].map((b) => b.textContent)]),
    );
    assert.deepEqual(rows, [
      ['pelto · owner (you) · away', []],
      ['bo · away', ["Clear bo's changes", 'Revoke']],
      ['cy', ['Revoke']],
    ]);
    const loads = board.find('GET', '/members').length;
    await page.click('#r_members button[data-clear]');
    await waitRequests('GET', '/members', loads + 1);
    const [cleared] = board.find('POST', '/clear');
    assert.equal(cleared.raw, JSON.stringify({ hash: 'h2' }));
    assert.equal(cleared.headers.authorization, 'Bearer tok-secret-1');
    await expectText(page, '#r_manageHint', '✓ Cleared. They come back when that teammate reports again.');

    board.reply('POST', '/clear', 409, { error: 'bo is active; only an away member\'s changes can be cleared' });
    await until(() => page.locator('#r_members button[data-clear]').count(), (n) => n === 1);
    await page.click('#r_members button[data-clear]');
    await expectText(page, '#r_manageHint', "Clear failed: bo is active; only an away member's changes can be cleared");
  });

  test('invite someone: a fresh code, no invitee, the name from the working copy after a restart', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/invites', 200, { code: 'NEWC0DE1' });
    await open(connected);
    await click('#r_invite');
    await until(() => hidden('#r_inviteOut'), (h) => h === false);
    const [req] = board.find('POST', '/invites');
    assert.equal(req.raw, '{}');
    assert.equal(req.headers.authorization, 'Bearer tok-secret-1');
    const link = await page.textContent('#r_link');
    assert.deepEqual(payloadOf(link), { url: board.url, c: 'NEWC0DE1', r: 'acme/web', n: '' });
    assert.equal(await page.getAttribute('#r_copy', 'data-link'), link);
    await click('#r_copy');
    await expectText(page, '#r_copyHint', '✓ Copied.');
    await screenshot(page, 'settings-reporting-invite');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  });

  test('invite failure without JSON shows the status', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/invites', 502, 'Bad Gateway');
    await open(connected);
    await click('#r_invite');
    await expectText(page, '#r_msg', 'Could not create invite: HTTP 502');
  });

  test('open board is the application\'s: the page neither asks the board nor writes a link', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/viewtoken', 200, { token: 'view-77' });
    await open({ ...connected, config: { ...connected.config, user: 'Zoë Żak' } });
    await click('#r_board');
    const boards = await until(async () => (await kvState()).boards, (n) => n === 1);
    assert.equal(boards, 1);
    const calls = (await kvState()).calls.filter((c) => c.command === 'open_board');
    assert.deepEqual(calls, [{ command: 'open_board', args: {} }]);
    assert.deepEqual(board.find('POST', '/viewtoken'), []);
    assert.deepEqual((await kvState()).opened, []);
    assert.doesNotMatch(await page.textContent('#r_msg'), /Could not open board/);
  });

  test('open board failure', async () => {
    board.reply('GET', '/members', 200, members);
    await open({ ...connected, boardError: 'slow down' });
    await click('#r_board');
    await expectText(page, '#r_msg', 'Could not open board: slow down');
    assert.deepEqual((await kvState()).opened, []);
    // A board's text is shown as text, on one line and in its own order.
    await page.evaluate(() => {
      window.__kv.boardError = 'busy\n\u202eagain';
    });
    await click('#r_board');
    await expectText(page, '#r_msg', 'Could not open board: busy again');
  });

  test('open board with a refused token leaves the project and says why', async () => {
    const cases = [
      { error: 'Session expired', notice: 'You were signed out of this project.' },
      { error: 'Removed from this project', notice: 'You were removed from this project.' },
    ];
    for (const c of cases) {
      board.reply('GET', '/members', 200, members);
      await open({ ...connected, boardError: c.error });
      await click('#r_board');
      await expectSection(page, 'welcome');
      await expectText(page, '#welcomeMsg', new RegExp('^' + c.notice));
      const [stored] = await saved();
      assert.equal(stored.token, '', c.error);
      assert.equal(stored.repo_path, '/w/acme', c.error + ': the folder stays, to be offered again');
      assert.deepEqual(page.kvErrors, [], 'uncaught page errors');
      await page.context().close();
      page = undefined;
    }
  });

  test('privacy globs are trimmed and saved', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await openDetails();
    await page.fill('#r_ignore', '  .env*, *.key, secrets/  ');
    await click('#r_saveIgnore');
    await expectText(page, '#r_ignoreHint', '✓ Saved - applies on the next report.');
    assert.deepEqual(await saved(), [
      { url: board.url, token: 'tok-secret-1', user: 'pelto', repo_path: '/w/acme', ignore: '.env*, *.key, secrets/' },
    ]);
  });

  test('sharing changed lines is off for settings from before the choice, and saved when turned on', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await openDetails();
    assert.equal(await page.isChecked('#r_shareLines'), false);
    await click('#r_shareLines');
    await expectText(page, '#r_shareLinesHint', '✓ Line numbers of files a teammate changes too go with the next report.');
    assert.deepEqual(await saved(), [
      { url: board.url, token: 'tok-secret-1', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem', share_lines: true },
    ]);
    // A failed save leaves the box as the settings hold it.
    await page.evaluate(() => {
      window.__kv.saveError = 'disk full';
    });
    await click('#r_shareLines');
    await expectText(page, '#r_shareLinesHint', 'Not saved: disk full');
    assert.equal(await page.isChecked('#r_shareLines'), true);

    await open({ ...connected, config: { ...connected.config, share_lines: true } });
    await openDetails();
    assert.equal(await page.isChecked('#r_shareLines'), true);
  });

  test('rotate saves the new token and reloads members with it', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/rotate', 200, { token: 'tok-new-2' });
    await open(connected);
    await waitRequests('GET', '/members', 1);
    await openDetails();
    await waitRequests('GET', '/members', 2);
    await click('#r_rotate');
    await expectText(page, '#r_manageHint', '✓ New token saved. Any old copy is now dead.');
    assert.equal(await classOf('#r_manageHint'), 'hint ok');
    const [rot] = board.find('POST', '/rotate');
    assert.equal(rot.headers.authorization, 'Bearer tok-secret-1');
    assert.equal(rot.raw, '');
    assert.equal((await saved())[0].token, 'tok-new-2');
    const gets = await waitRequests('GET', '/members', 3);
    assert.equal(gets[2].headers.authorization, 'Bearer tok-new-2');
  });

  test('rotate failure', async () => {
    board.reply('GET', '/members', 200, members);
    board.reply('POST', '/rotate', 500, { error: 'db down' });
    await open(connected);
    await openDetails();
    await click('#r_rotate');
    await expectText(page, '#r_manageHint', 'Rotate failed: db down');
    assert.equal(await classOf('#r_manageHint'), 'hint warn');
    assert.deepEqual(await saved(), []);
  });

  test('switch project clears token and path only', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await expectSection(page, 'reporting');
    await click('#r_switch');
    await expectSection(page, 'welcome');
    assert.deepEqual(await saved(), [
      { url: board.url, token: '', user: 'pelto', repo_path: '', ignore: '*.pem' },
    ]);
    assert.equal(await hidden('#welcomeMsg'), true);
    // The old project's board gets an empty list, so it does not keep this working copy's
    // changes for teammates while the member is away.
    for (let i = 0; i < 50 && board.find('POST', '/report').length === 0; i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    const reports = board.find('POST', '/report');
    assert.equal(reports.length, 1);
    assert.equal(reports[0].headers.authorization, 'Bearer tok-secret-1');
    assert.deepEqual(reports[0].body.files, []);
    assert.equal(reports[0].body.pathForm, 'raw');
  });

  test('switch project that cannot be saved stays connected and says so', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await expectSection(page, 'reporting');
    await page.evaluate(() => {
      window.__kv.saveError = 'Read-only file system (os error 30)';
    });
    await click('#r_switch');
    await expectText(page, '#r_msg', 'Could not switch project: Read-only file system (os error 30)');
    await expectSection(page, 'reporting');
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.token), 'tok-secret-1');
  });

  const notice = 'You were signed out of this project. Re-join with a fresh invite, or start sharing again, to reconnect.';
  const removedNotice =
    'You were removed from this project. Ask the owner for a new invite, or start sharing again.';
  const removedError = { error: 'removed from this project' };
  // A 401 on the page's own requests: the board's words tell a removal from any other refusal.
  const expiring = [
    {
      name: 'loading members',
      setup: () => board.reply('GET', '/members', 401, { error: 'unknown token' }),
      act: async () => {},
      notice,
      msg: 'Could not load members: Signed out',
    },
    {
      name: 'loading members after a removal',
      setup: () => board.reply('GET', '/members', 401, removedError),
      act: async () => {},
      notice: removedNotice,
      msg: 'Could not load members: Removed from this project',
    },
    {
      name: 'creating an invite',
      setup: () => {
        board.reply('GET', '/members', 200, members);
        board.reply('POST', '/invites', 401, 'expired');
      },
      act: async () => {
        await expectSection(page, 'reporting');
        await waitRequests('GET', '/members', 1);
        await click('#r_invite');
      },
      notice,
      msg: 'Could not create invite: Signed out',
      where: '#r_msg',
    },
    {
      name: 'creating an invite after a removal',
      setup: () => {
        board.reply('GET', '/members', 200, members);
        board.reply('POST', '/invites', 401, removedError);
      },
      act: async () => {
        await expectSection(page, 'reporting');
        await waitRequests('GET', '/members', 1);
        await click('#r_invite');
      },
      notice: removedNotice,
      msg: 'Could not create invite: Removed from this project',
      where: '#r_msg',
    },
  ];
  const signedOut = { count: 0, light: 'offline', signed_out: true };
  const removed = { count: 0, light: 'offline', signed_out: true, removed: true, reason: 'removed from r' };
  // What the reporter says, and the notice the page shows for it.
  const refusals = [
    { name: 'signed out', status: signedOut, notice },
    { name: 'removed', status: removed, notice: removedNotice },
  ];
  // The page has subscribed to the reporter's news once it has asked for the current status.
  const listening = () => page.evaluate(() => window.__kv.calls.filter((c) => c.command === 'current_status').length);

  for (const r of refusals) {
    test(`the reporter finding the token refused (${r.name}) shows its notice`, async () => {
      board.reply('GET', '/members', 200, members);
      await open(connected);
      await expectSection(page, 'reporting');
      await until(listening, (n) => n === 1);
      await page.evaluate((s) => window.__kv.emit('status', s), r.status);
      await expectSection(page, 'welcome');
      await expectText(page, '#welcomeMsg', r.notice);
      assert.deepEqual(await saved(), [
        { url: board.url, token: '', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem' },
      ]);
      // Joining again offers the working copy of before.
      await click('#goJoin');
      await expectSection(page, 'join');
      await expectBox('#j_repoBox', ['acme/web  ·  main  ·  2 dirty file(s)', '/w/acme']);
      // Further news of the same kind changes nothing once signed out.
      await page.evaluate((s) => window.__kv.emit('status', s), r.status);
      assert.equal((await saved()).length, 1);
      await expectText(page, '#welcomeMsg', r.notice);
    });

    test(`a refusal (${r.name}) the reporter found before the page opened shows its notice`, async () => {
      board.reply('GET', '/members', 200, members);
      await open({ ...connected, status: r.status });
      await expectSection(page, 'welcome');
      await expectText(page, '#welcomeMsg', r.notice);
      assert.equal((await saved())[0].token, '');
    });
  }

  test('other status news leaves the page as it is', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await expectSection(page, 'reporting');
    await until(listening, (n) => n === 1);
    await page.evaluate(() => window.__kv.emit('status', { count: 0, light: 'offline' }));
    await page.evaluate(() => window.__kv.emit('status', { count: 2, light: 'red' }));
    await expectSection(page, 'reporting');
    assert.deepEqual(await saved(), []);
  });

  test('switching project after a sign-out shows no notice', async () => {
    board.reply('GET', '/members', 200, members);
    await open(connected);
    await until(listening, (n) => n === 1);
    await page.evaluate((s) => window.__kv.emit('status', s), signedOut);
    await expectText(page, '#welcomeMsg', notice);
    // Joined again (as the join flow leaves it), then a voluntary switch.
    await page.evaluate(async () => {
      const { state } = await import('/state.js');
      const { showReporting } = await import('/reporting.js');
      state.token = 'tok-2';
      state.repo_path = '/work/web';
      return showReporting();
    });
    await expectSection(page, 'reporting');
    await click('#r_switch');
    await expectSection(page, 'welcome');
    assert.equal(await page.isVisible('#welcomeMsg'), false);
  });

  for (const e of expiring) {
    test(`a 401 while ${e.name} clears the token, keeps the folder and shows the notice`, async () => {
      e.setup();
      await open(connected);
      await e.act();
      await expectSection(page, 'welcome');
      await expectText(page, '#welcomeMsg', e.notice);
      assert.equal(await page.isVisible('#welcomeMsg'), true);
      assert.deepEqual(await saved(), [
        { url: board.url, token: '', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem' },
      ]);
      await expectText(page, e.where || '#r_members', e.msg);
      // The notice stays for the rest of the page's life.
      await click('#goShare');
      await click('#share [data-back]');
      assert.equal(await page.isVisible('#welcomeMsg'), true);
      if (e.name === 'loading members') await screenshot(page, 'settings-welcome-signed-out');
      if (e.name === 'loading members after a removal') await screenshot(page, 'settings-welcome-removed');
    });
  }
});
