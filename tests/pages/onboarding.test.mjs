// From a fresh install to a shared light: the board server chosen when sharing and carried
// by the invite, privacy patterns before the first report, folders that are no repository,
// and screens that stay current. Real Chromium, the page API double on the page's origin,
// the board server double on another.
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
const PLAIN = { repo: '', branch: '', dirty: 0 }; // what repo_info says of a plain folder
const DEFAULT_IGNORE = '.env*, *.pem, *.key, id_rsa*, secrets/';
const LOOPBACK =
  'This board server is only reachable from this computer; teammates on other machines need a server they can reach.';
const README = 'See "Your team\'s board server" in the README.';
const UNENCRYPTED = 'The connection to this server is not encrypted.';
const NOT_A_REPO = '✗ This folder is not a git repository.';

async function open(setup = {}, beforeLoad) {
  const config = { url: board.url, ...(setup.config || {}) };
  page = await openPage(browser, pages.origin, 'index.html', { ...setup, config }, {}, beforeLoad);
  return page;
}

const kvState = () => page.evaluate(() => window.__kv);
const saved = async () => (await kvState()).saved;
const click = (sel) => page.click(sel);
const classOf = (sel) => page.getAttribute(sel, 'class');
const hidden = (sel) => page.evaluate((s) => document.querySelector(s).classList.contains('hidden'), sel);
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
// Requests the page sent anywhere but its own origin.
const outside = () => page.kvRequests.filter((u) => !u.startsWith(pages.origin + '/'));
const b64 = (o) => Buffer.from(JSON.stringify(o), 'latin1').toString('base64');
const inviteText = (o) => `${o.url || 'https://x.example'}/?join=${b64({ url: '', c: 'JOIN2345', r: 'acme/web', n: '', ...o })}`;

async function shareReady(setup) {
  await open({ picks: ['/w/acme'], repos: { '/w/acme': ACME }, ...setup });
  await click('#goShare');
  await expectSection(page, 'share');
  await page.fill('#s_user', 'pelto');
  await click('#s_pick');
  await expectText(page, '#s_repoHint', '✓ Looks good.');
}

async function joinReady(text, setup) {
  const all = { picks: ['/w/web'], repos: { '/w/web': ACME }, ...setup };
  await open(all);
  await click('#goJoin');
  await expectSection(page, 'join');
  await page.fill('#j_invite', text);
  await page.fill('#j_user', 'marno');
  await click('#j_pick');
  await expectText(page, '#j_repoBox > .path', all.picks[0]);
}

describe('share chooses the board server', () => {
  test('shares on the server typed in, saved with token, folder and the offered patterns', async () => {
    board.reply('POST', '/projects', 200, { token: 'tok-owner', repo: 'acme/web', code: 'ABCD1234' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: true });
    await open({ config: { url: 'https://saved.invalid', user: 'pelto' }, picks: ['/w/acme'], repos: { '/w/acme': ACME } });
    await click('#goShare');
    // Filled from the settings: the saved name, the saved server, the offered patterns.
    assert.equal(await page.inputValue('#s_user'), 'pelto');
    assert.equal(await page.inputValue('#s_server'), 'https://saved.invalid');
    assert.equal(await page.inputValue('#s_ignore'), DEFAULT_IGNORE);
    assert.equal(await page.textContent('label[for=s_ignore]'), 'Keep private (never reported)');
    await page.fill('#s_server', ` ${board.url} `);
    await click('#s_pick');
    await expectBox('#s_repoBox', ['github.com/acme/web  ·  main  ·  3 dirty file(s)', '/w/acme']);
    await screenshot(page, 'onboarding-share');
    await click('#s_start');
    await expectSection(page, 'shareDone');

    // (A member list an earlier page asked for may still arrive late on a busy machine.)
    assert.deepEqual(
      board.requests.filter((r) => r.rawPath !== '/members').map((r) => `${r.method} ${r.rawPath}`),
      ['GET /health', 'POST /exists', 'POST /projects'],
    );
    // Nothing went to the server saved before.
    assert.deepEqual(outside().filter((u) => !u.startsWith(board.url + '/')), []);
    assert.deepEqual(await saved(), [
      { url: board.url, token: 'tok-owner', user: 'pelto', repo_path: '/w/acme', ignore: DEFAULT_IGNORE },
    ]);
    const link = await page.textContent('#sd_link');
    assert.ok(link.startsWith(board.url + '/?join='), link);
    assert.equal(payloadOf(link).url, board.url);
    // The board double listens on 127.0.0.1: teammates elsewhere cannot reach it.
    await expectText(page, '#sd_serverNote', `${LOOPBACK} ${README}`);
    assert.equal(await classOf('#sd_serverNote'), 'hint warn');
    await screenshot(page, 'onboarding-share-done-loopback');
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.url), board.url);
  });

  const notBoards = [
    { name: 'a 404 at /health', setup: () => board.reply('GET', '/health', 404, { error: 'no such route' }), asked: true },
    { name: 'another service', setup: () => board.reply('GET', '/health', 200, { service: 'other', version: '1' }), asked: true },
    { name: 'a reply that is no JSON', setup: () => board.reply('GET', '/health', 200, 'OK'), asked: true },
    { name: 'nothing listening', setup: () => {}, server: 'http://127.0.0.1:9', asked: false },
  ];
  for (const c of notBoards) {
    test(`no kelvane board at the address (${c.name}): nothing else is sent`, async () => {
      c.setup();
      board.reply('POST', '/projects', 200, { token: 't', repo: 'r', code: 'ABCD1234' });
      await shareReady();
      const server = c.server || board.url;
      await page.fill('#s_server', server);
      await click('#s_start');
      await expectText(page, '#s_status', `No kelvane board server answers at ${server}.`);
      assert.equal(await classOf('#s_status'), 'status warn');
      assert.deepEqual(
        board.requests.filter((r) => r.path !== '/members').map((r) => `${r.method} ${r.path}`),
        c.asked ? ['GET /health'] : [],
      );
      assert.deepEqual(await saved(), []);
      await expectSection(page, 'share');
      // Changing the address clears the verdict about the old one.
      await page.fill('#s_server', server + '/');
      await expectText(page, '#s_status', '');
    });
  }

  const refused = [
    { server: 'ftp://board.example.com', text: 'Only http:// and https:// board servers are used, not "ftp://board.example.com".' },
    { server: 'file:///srv/board', text: 'Only http:// and https:// board servers are used, not "file:///srv/board".' },
    { server: 'javascript:alert(1)', text: 'Only http:// and https:// board servers are used, not "javascript:alert(1)".' },
    { server: 'board.example.com', text: '"board.example.com" is not a board server address; it starts with https:// or http://.' },
    { server: 'https://ann:pw@board.example.com', text: 'A board server address carries no user name or password.' },
    { server: 'https://board.example.com/?join=abc', text: '"https://board.example.com/?join=abc" is not a board server address: it has a "?" or "#" part.' },
    { server: '  ', text: 'Enter the board server address.' },
  ];
  for (const c of refused) {
    test(`refuses the address "${c.server}" at the field without sending anything`, async () => {
      await shareReady();
      await page.fill('#s_server', c.server);
      await click('#s_start');
      await expectText(page, '#s_serverError', c.text);
      assert.equal(await classOf('#s_serverError'), 'hint warn');
      assert.equal(await page.evaluate(() => document.activeElement.id), 's_server');
      assert.equal(await page.textContent('#s_status'), '');
      await page.waitForTimeout(100);
      assert.deepEqual(outside(), []);
      assert.deepEqual(await saved(), []);
    });
  }

  test('the server field notes, as the address is typed, a board only this computer reaches or a connection not encrypted', async () => {
    await open({ config: { url: 'https://saved.example.com' } });
    await click('#goShare');
    await expectText(page, '#s_serverNote', '');
    const cases = [
      ['http://board.example.com:8787', UNENCRYPTED],
      ['https://board.example.com', ''],
      ['http://127.0.0.1:8787', `${LOOPBACK} ${README}`],
      ['https://board.example.com/127.0.0.1', ''],
      ['http://[::1]:8787', `${LOOPBACK} ${README}`],
      ['http://10.1.2.3', UNENCRYPTED],
      ['https://LOCALHOST./', `${LOOPBACK} ${README}`],
      ['http://localhost.example.com', UNENCRYPTED],
      ['https://127.0.0.1', `${LOOPBACK} ${README}`],
      ['ftp://127.0.0.1', ''],
      ['http://127.0.0.1:8787 extra', ''],
    ];
    for (const [server, note] of cases) {
      await page.fill('#s_server', server);
      await expectText(page, '#s_serverNote', note);
      if (note) assert.equal(await classOf('#s_serverNote'), 'hint warn');
    }
    // Only typed: nothing was asked of any server, nothing saved.
    assert.deepEqual(outside(), []);
    assert.deepEqual(await saved(), []);
  });

  test('a saved board on this computer is noted when the share screen opens', async () => {
    await open({ config: { url: 'http://localhost:8787' } });
    await click('#goShare');
    await expectText(page, '#s_serverNote', `${LOOPBACK} ${README}`);
    assert.equal(await classOf('#s_serverNote'), 'hint warn');
    await screenshot(page, 'onboarding-share-loopback-at-field');
    assert.deepEqual(outside(), []);
  });

  test('which addresses are this computer', async () => {
    await open();
    const hosts = {
      'http://127.0.0.1': true,
      'http://127.200.3.4:1': true,
      'http://2130706433': true, // 127.0.0.1 written as one number
      'http://[::1]:8787': true,
      'http://[::ffff:127.0.0.1]': true,
      'http://localhost': true,
      'http://LocalHost.:8787': true,
      'http://128.0.0.1': false,
      'http://10.0.0.1': false,
      'http://0.0.0.0': false,
      'http://[::2]': false,
      'http://localhost.example.com': false,
      'http://127.0.0.1.example.com': false,
    };
    const got = await page.evaluate(async (list) => {
      const { readServer } = await import('/links.js');
      return Object.fromEntries(list.map((u) => [u, readServer(u).loopback]));
    }, Object.keys(hosts));
    assert.deepEqual(got, hosts);
  });
});

describe('join uses the invite\'s server', () => {
  test('an invite naming a server that is not http(s) is refused', async () => {
    await joinReady(inviteText({ url: 'file:///srv/board' }));
    const refusal = 'Only http:// and https:// board servers are used, not "file:///srv/board".';
    await expectText(page, '#j_inviteInfo', refusal);
    assert.equal(await classOf('#j_inviteInfo'), 'hint warn');
    await click('#j_join');
    await expectText(page, '#j_status', refusal);
    assert.equal(await classOf('#j_status'), 'status warn');
    await page.waitForTimeout(100);
    assert.deepEqual(outside(), []);
    assert.deepEqual(await saved(), []);
  });

  // An invite is anybody's text: one whose server reads differently to different URL
  // parsers, or that is long or broken across lines, is refused before anything is sent.
  const hostile = [
    {
      name: 'a backslash before the host libcurl would read',
      url: 'https://evil.example.com\\@good.example',
      text: 'A board server address holds no spaces, line breaks, control characters or backslashes.',
    },
    {
      name: 'a line break',
      url: 'https://good.example/\nboard',
      text: 'A board server address holds no spaces, line breaks, control characters or backslashes.',
    },
    {
      name: '10 KB',
      url: 'https://good.example/' + 'a'.repeat(10 * 1024),
      text: 'A board server address is at most 2048 bytes long.',
    },
  ];
  for (const h of hostile) {
    test(`an invite server with ${h.name} is refused`, async () => {
      board.reply('POST', '/join', 200, { token: 't', repo: 'acme/web' });
      await joinReady(b64({ url: h.url, c: 'JOIN2345', r: 'acme/web', n: '' }));
      await expectText(page, '#j_inviteInfo', h.text);
      assert.equal(await classOf('#j_inviteInfo'), 'hint warn');
      await click('#j_join');
      await expectText(page, '#j_status', h.text);
      assert.equal(await classOf('#j_status'), 'status warn');
      await page.waitForTimeout(100);
      assert.deepEqual(outside(), []);
      assert.deepEqual(await saved(), []);
    });
  }

  test('a bare code with a saved server that is not http(s) is refused at the server field', async () => {
    await joinReady('join2345', { config: { url: 'ftp://old.example' } });
    assert.equal(await page.inputValue('#j_server'), 'ftp://old.example');
    await click('#j_join');
    await expectText(page, '#j_serverError', 'Only http:// and https:// board servers are used, not "ftp://old.example".');
    assert.equal(await page.textContent('#j_status'), '');
    assert.deepEqual(outside(), []);
  });

  test('an invite server that cannot be reached says so, with the loopback note', async () => {
    const server = 'http://127.0.0.1:9';
    await joinReady(inviteText({ url: server }));
    await expectText(page, '#j_inviteInfo', `Invite for acme/web on ${server}`);
    await expectText(page, '#j_serverNote', `${LOOPBACK} ${README}`);
    await click('#j_join');
    await expectText(page, '#j_status', `Failed: Could not reach the board server at ${server}.`);
    await screenshot(page, 'onboarding-join-unreachable');
    assert.deepEqual(await saved(), []);
  });

  test('an invite on a plain http server elsewhere notes the missing encryption', async () => {
    await open();
    await click('#goJoin');
    await page.fill('#j_invite', inviteText({ url: 'http://board.example.com:8787', r: '' }));
    await expectText(page, '#j_inviteInfo', 'Invite for a project on http://board.example.com:8787');
    await expectText(page, '#j_serverNote', UNENCRYPTED);
    assert.deepEqual(outside(), []);
  });

  test('re-joining offers the saved name and keeps saved patterns as they are', async () => {
    board.reply('POST', '/join', 200, { token: 'tok-j', repo: 'acme/web' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    const ignore = ' *.pem ,secrets/ ';
    await open({ config: { user: 'pelto', ignore }, picks: ['/w/web'], repos: { '/w/web': ACME } });
    await click('#goJoin');
    assert.equal(await page.inputValue('#j_user'), 'pelto');
    assert.equal(await page.inputValue('#j_ignore'), ignore);
    // The invite's name does not replace the saved one.
    await page.fill('#j_invite', inviteText({ url: board.url, n: 'marno' }));
    assert.equal(await page.inputValue('#j_user'), 'pelto');
    await click('#j_pick');
    await expectText(page, '#j_repoHint', /./);
    await click('#j_join');
    await expectSection(page, 'reporting');
    assert.deepEqual(await saved(), [
      { url: board.url, token: 'tok-j', user: 'pelto', repo_path: '/w/web', ignore },
    ]);
  });

  test('patterns edited on the join screen are saved trimmed with the token', async () => {
    board.reply('POST', '/join', 200, { token: 'tok-j', repo: 'acme/web' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await joinReady(inviteText({ url: board.url }), { config: { ignore: '*.pem' } });
    await page.fill('#j_ignore', '  *.pem, notes/  ');
    await click('#j_join');
    await expectSection(page, 'reporting');
    assert.equal((await saved()).length, 1);
    assert.equal((await saved())[0].ignore, '*.pem, notes/');
  });
});

describe('a folder that is not a git repository', () => {
  for (const screen of ['share', 'join']) {
    test(`is shown with its path and refused on the ${screen} screen`, async () => {
      const p = screen === 'share' ? 's' : 'j';
      board.reply('POST', '/join', 200, { token: 't', repo: 'acme/web' });
      await open({ picks: ['/home/ann/notes', '/w/acme'], repos: { '/w/acme': ACME, '/home/ann/notes': PLAIN } });
      if (screen === 'share') {
        await click('#goShare');
        await page.fill('#s_user', 'ann');
      } else {
        await click('#goJoin');
        await page.fill('#j_invite', inviteText({ url: board.url, r: '' }));
        await page.fill('#j_user', 'ann');
      }
      await click(`#${p}_pick`);
      await expectBox(`#${p}_repoBox`, ['/home/ann/notes']);
      await expectText(page, `#${p}_repoHint`, NOT_A_REPO);
      assert.equal(await classOf(`#${p}_repoHint`), 'hint warn');
      await screenshot(page, `onboarding-${screen}-not-a-repo`);
      await click(screen === 'share' ? '#s_start' : '#j_join');
      await expectText(page, `#${p}_status`, NOT_A_REPO);
      assert.equal(await classOf(`#${p}_status`), 'status warn');
      await page.waitForTimeout(100);
      assert.deepEqual(outside(), []);
      assert.deepEqual(await saved(), []);
      // A repository chosen next puts it right.
      await click(`#${p}_pick`);
      await expectBox(`#${p}_repoBox`, ['github.com/acme/web  ·  main  ·  3 dirty file(s)', '/w/acme']);
      await expectText(page, `#${p}_status`, '');
    });
  }
});

describe('texts that would go stale', () => {
  test('"Paste a valid invite first." and "Add your name." go once put right', async () => {
    await open();
    await click('#goJoin');
    await click('#j_join');
    await expectText(page, '#j_status', 'Paste a valid invite first.');
    await page.fill('#j_invite', 'not an invite');
    await expectText(page, '#j_status', 'Paste a valid invite first.');
    await page.fill('#j_invite', 'abcd1234');
    await expectText(page, '#j_status', '');
    await click('#j_join');
    await expectText(page, '#j_status', 'Add your name.');
    await page.fill('#j_user', 'kasia');
    await expectText(page, '#j_status', '');
    // A later, different validation text stays until its own cause is fixed.
    await click('#j_join');
    await expectText(page, '#j_status', 'Pick the repo folder.');
    await page.fill('#j_user', 'kasia2');
    await expectText(page, '#j_status', 'Pick the repo folder.');
  });

  test('a repository the board has a project of already is not shared again unless asked', async () => {
    board.reply('POST', '/exists', 200, { exists: true });
    board.reply('POST', '/projects', 200, { token: 'tok-2', repo: ACME.repo, code: 'ABCD1234' });
    await shareReady();
    await page.fill('#s_server', board.url);
    await click('#s_start');
    await expectText(page, '#s_status', `kelvane already tracks ${ACME.repo} on this board. Ask a teammate for an invite.`);
    assert.equal(board.find('POST', '/projects').length, 0, 'nothing is made');
    const [asked] = board.find('POST', '/exists');
    assert.equal(asked.raw, JSON.stringify({ repo: ACME.repo }));
    assert.equal(asked.headers.authorization, undefined);
    // Another board forgets the offer; back on this one, it is made once asked.
    await page.fill('#s_server', board.url + '/x');
    assert.equal(await page.isVisible('#s_anyway'), false);
    await page.fill('#s_server', board.url);
    await click('#s_start');
    await expectText(page, '#s_status', `kelvane already tracks ${ACME.repo} on this board. Ask a teammate for an invite.`);
    await click('#s_anyway');
    await expectSection(page, 'shareDone');
    assert.equal(board.find('POST', '/projects').length, 1);
  });

  for (const screen of ['share', 'join']) {
    test(`"Failed…" goes with a new folder choice (${screen})`, async () => {
      board.reply('POST', '/projects', 409, { error: 'repo already shared' });
      board.reply('POST', '/join', 404, { error: 'unknown invite' });
      const setup = { picks: ['/w/acme', '/w/acme'], repos: { '/w/acme': ACME } };
      if (screen === 'share') await shareReady(setup);
      else await joinReady(inviteText({ url: board.url }), setup);
      const p = screen === 'share' ? 's' : 'j';
      await click(screen === 'share' ? '#s_start' : '#j_join');
      await expectText(page, `#${p}_status`, screen === 'share' ? 'Failed: repo already shared' : 'Failed: unknown invite');
      await click(`#${p}_pick`);
      await expectText(page, `#${p}_status`, '');
    });
  }
});

describe('the reporting screen stays current', () => {
  const connected = {
    config: { token: 'tok-1', user: 'pelto', repo_path: '/w/acme', ignore: '*.pem' },
    repos: { '/w/acme': { repo: 'acme/web', branch: 'main', dirty: 2 } },
  };

  test('the members list loads when opened and every 20 s while open', async () => {
    board.reply('GET', '/members', 200, { members: [{ user: 'pelto', role: 'owner', me: true, hash: 'h1' }], youAreOwner: true });
    await open(connected, (p) => p.clock.install());
    await expectSection(page, 'reporting');
    await waitRequests('GET', '/members', 1);
    await click('#r_membersBlock > summary');
    await waitRequests('GET', '/members', 2);
    board.reply('GET', '/members', 200, {
      members: [
        { user: 'pelto', role: 'owner', me: true, hash: 'h1' },
        { user: 'marno', role: 'member', me: false, hash: 'h2' },
      ],
      youAreOwner: true,
    });
    await page.clock.fastForward(19000);
    await page.waitForTimeout(200);
    assert.equal(board.find('GET', '/members').length, 2, 'not before 20 s');
    await page.clock.fastForward(1500);
    await waitRequests('GET', '/members', 3);
    await until(() => page.locator('#r_members .member').count(), (n) => n === 2);
    // While a revoke waits for its confirmation the list is left alone.
    await click('#r_members button[data-revoke]');
    await page.clock.fastForward(20500);
    await page.waitForTimeout(200);
    assert.equal(board.find('GET', '/members').length, 3);
    await click('#r_members button[data-cancel]');
    await page.clock.fastForward(20500);
    await waitRequests('GET', '/members', 4);
    // Closed: no more loads.
    await click('#r_membersBlock > summary');
    await page.clock.fastForward(60000);
    await page.waitForTimeout(200);
    assert.equal(board.find('GET', '/members').length, 4);
  });

  test('the reported-file count follows the status event', async () => {
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await open(connected);
    await expectBox('#r_repoBox', ['acme/web  ·  main  ·  2 reported file(s)', '/w/acme']);
    await page.evaluate(() => {
      window.__kv.repos['/w/acme'] = { repo: 'acme/web', branch: 'fix', dirty: 5 };
      window.__kv.emit('status', { count: 1, light: 'red' });
    });
    await expectBox('#r_repoBox', ['acme/web  ·  fix  ·  5 reported file(s)', '/w/acme']);
    const infos = (await kvState()).calls.filter((c) => c.command === 'repo_info');
    assert.deepEqual(infos.at(-1).args, { path: '/w/acme', ignore: '*.pem' });
  });

  test('a new invite replaces the old one; the old link is gone even when the new one fails', async () => {
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    board.reply('POST', '/invites', 200, { code: 'FIRST123' });
    await open(connected);
    await click('#r_invite');
    await until(() => hidden('#r_inviteOut'), (h) => h === false);
    assert.equal(payloadOf(await page.textContent('#r_link')).c, 'FIRST123');
    await expectText(page, '#r_serverNote', `${LOOPBACK} ${README}`);
    await click('#r_copy');
    await expectText(page, '#r_copyHint', '✓ Copied.');

    board.reply('POST', '/invites', 500, { error: 'db down' });
    await click('#r_invite');
    await expectText(page, '#r_msg', 'Could not create invite: db down');
    assert.equal(await hidden('#r_inviteOut'), true);
    assert.equal(await page.textContent('#r_link'), '');
    assert.equal(await page.getAttribute('#r_copy', 'data-link'), null);

    board.reply('POST', '/invites', 200, { code: 'SECOND12' });
    await click('#r_invite');
    await until(() => hidden('#r_inviteOut'), (h) => h === false);
    assert.equal(payloadOf(await page.textContent('#r_link')).c, 'SECOND12');
    await expectText(page, '#r_copyHint', '');
  });
});

describe('a fresh install has no board server', () => {
  const HELP = "The address of your team's kelvane board server - run one with kelvane-board, see how to run a board server.";

  test('the empty server field says what it is for, and sharing without one sends nothing', async () => {
    board.reply('POST', '/projects', 200, { token: 'tok-owner', repo: 'acme/web', code: 'ABCD1234' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: true });
    await shareReady({ config: { url: '' } });
    assert.equal(await page.inputValue('#s_server'), '');
    await expectText(page, '#s_serverHelp', HELP);
    await screenshot(page, 'onboarding-share-no-server');
    await click('#s_start');
    await expectText(page, '#s_serverError', 'Enter the board server address.');
    assert.equal(await classOf('#s_serverError'), 'hint warn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 's_server');
    await page.waitForTimeout(100);
    assert.deepEqual(outside(), []);
    assert.deepEqual(await saved(), []);
    // The refusal goes as soon as the field changes.
    await page.fill('#s_server', board.url);
    await expectText(page, '#s_serverError', '');

    // The explanation's link opens the guide; back leads to the screen as it was left.
    await click('#s_serverHelp a');
    await expectSection(page, 'guide');
    await expectText(page, '#guide h2', "Your team's board server");
    assert.match(await page.textContent('#guide'), /man kelvane-board/);
    await screenshot(page, 'onboarding-guide');
    await click('#g_back');
    await expectSection(page, 'share');
    assert.equal(await page.inputValue('#s_server'), board.url);
    await click('#s_start');
    await expectSection(page, 'shareDone');
    assert.equal((await saved())[0].url, board.url);
  });

  test('"Open board" without a server: the share screen, its server field focused', async () => {
    // Asked for before the page started (the window opened for it) ...
    await open({ config: { url: '' }, screen: 'share' });
    await expectSection(page, 'share');
    assert.equal(await until(() => page.evaluate(() => document.activeElement.id), (id) => id === 's_server'), 's_server');
    // ... and while it is open on another screen.
    await click('#share [data-back]');
    await expectSection(page, 'welcome');
    await page.evaluate(() => {
      window.__kv.screen = 'share';
      window.__kv.emit('screen', { screen: 'share' });
    });
    await expectSection(page, 'share');
    // Taken once: nothing is asked again.
    assert.equal(await page.evaluate(() => window.__kv.screen), null);
  });

  test('the reporting screen stays when the share screen is asked for', async () => {
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await open({ config: { token: 't', user: 'u', repo_path: '/w/acme' }, screen: 'share' });
    await expectSection(page, 'reporting');
    await until(() => page.evaluate(() => window.__kv.screen), (s) => s === null);
    await expectSection(page, 'reporting');
  });
});

describe('a bare invite code needs a server', () => {
  test('the server field shows for a text without a server only, and the code joins there', async () => {
    board.reply('POST', '/join', 200, { token: 'tok-j', repo: 'acme/web' });
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await open({ config: { url: '' }, picks: ['/w/web'], repos: { '/w/web': ACME } });
    await click('#goJoin');
    assert.equal(await hidden('#j_serverField'), true);
    const cases = [
      [inviteText({ url: board.url }), true],
      ['join2345', false],
      [b64({ c: 'JOIN2345', r: 'acme/web' }), false], // a payload that names no server
      ['not an invite', true],
      ['JOIN2345', false],
    ];
    for (const [text, hides] of cases) {
      await page.fill('#j_invite', text);
      assert.equal(await hidden('#j_serverField'), hides, text);
    }
    assert.equal(await page.inputValue('#j_server'), '');
    await page.fill('#j_user', 'marno');
    await click('#j_pick');
    await expectText(page, '#j_repoBox > .path', '/w/web');
    await screenshot(page, 'onboarding-join-code');
    await click('#j_join');
    await expectText(page, '#j_serverError', 'Enter the board server address.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'j_server');
    await page.waitForTimeout(100);
    assert.deepEqual(outside(), []);
    await page.fill('#j_server', board.url);
    await expectText(page, '#j_serverError', '');
    await click('#j_join');
    await expectSection(page, 'reporting');
    assert.equal(board.find('POST', '/join')[0].body.code, 'JOIN2345');
    assert.equal((await saved())[0].url, board.url);
  });
});

describe('"Failed…" goes with the input it was about', () => {
  test('join: a new invite pasted, or the server changed', async () => {
    board.reply('POST', '/join', 404, { error: 'unknown invite' });
    await joinReady('join2345', { config: { url: board.url } });
    const failed = async () => {
      await click('#j_join');
      await expectText(page, '#j_status', 'Failed: unknown invite');
    };
    await failed();
    await page.fill('#j_server', board.url + '/');
    await expectText(page, '#j_status', '');
    await failed();
    await page.fill('#j_invite', inviteText({ url: board.url }));
    await expectText(page, '#j_status', '');
    await failed();
    // Even a text that is no invite is a new one.
    await page.fill('#j_invite', 'something else');
    await expectText(page, '#j_status', '');
  });

  test('share: the server changed', async () => {
    board.reply('POST', '/projects', 409, { error: 'repo already shared' });
    await shareReady();
    await page.fill('#s_server', board.url);
    await click('#s_start');
    await expectText(page, '#s_status', 'Failed: repo already shared');
    await page.fill('#s_server', board.url + '/');
    await expectText(page, '#s_status', '');
  });
});

describe('the reporting screen follows the light', () => {
  const connected = (url, status) => ({
    config: { url, token: 'tok-1', user: 'pelto', repo_path: '/w/acme' },
    repos: { '/w/acme': ACME },
    status,
  });

  test('a grey light says why; another light says "Reporting" again', async () => {
    board.reply('GET', '/members', 200, { members: [], youAreOwner: false });
    await open(connected(board.url, { count: 0, light: 'offline', reason: 'board server error (HTTP 500)' }));
    await expectSection(page, 'reporting');
    await expectText(page, '#r_title', '⚠ Not reporting');
    await expectText(page, '#r_light', 'The light is grey: board server error (HTTP 500).');
    assert.equal(await classOf('#r_light'), 'hint warn');
    await page.evaluate(() => window.__kv.emit('status', { count: 2, light: 'yellow' }));
    await expectText(page, '#r_title', '✓ Reporting');
    await expectText(page, '#r_light', '');
    await page.evaluate(() => window.__kv.emit('status', { count: 0, light: 'offline', reason: "can't reach the server" }));
    await expectText(page, '#r_light', "The light is grey: can't reach the server.");
    // The board double answers: nothing more to say about the server.
    await page.waitForTimeout(300);
    await expectText(page, '#r_light', "The light is grey: can't reach the server.");
  });

  test('a board server on this computer that does not answer: how to start it again', async () => {
    const url = 'http://127.0.0.1:9';
    await open(connected(url, { count: 0, light: 'offline', reason: "can't reach the server" }));
    await expectSection(page, 'reporting');
    await expectText(
      page,
      '#r_light',
      `The light is grey: can't reach the server. No board server answers at ${url} on this computer: ` +
        'start it again with kelvane-board, or with bash scripts/run.sh in the source folder.',
    );
    await screenshot(page, 'onboarding-reporting-board-stopped');
  });
});
