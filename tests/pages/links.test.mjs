// inviteLink, parseInvite, readServer and shown of the settings page script, run in the
// real browser.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, payloadOf, startPageServer } from './support.mjs';

let browser;
let pages;
let page;

before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer();
  page = await openPage(browser, pages.origin, 'index.html');
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

const inviteLink = (url, code, repo, name) =>
  page.evaluate(
    ([u, c, r, n]) => {
      state.url = u;
      return inviteLink(c, r, n);
    },
    [url, code, repo, name],
  );
const parseInvite = (text) => page.evaluate((t) => parseInvite(t), text);
const b64 = (text) => Buffer.from(text, 'latin1').toString('base64');

describe('inviteLink', () => {
  const cases = [
    {
      name: 'server URL with a trailing slash',
      url: 'https://board.example/',
      args: ['ABCD1234', 'acme/web', 'marno'],
      prefix: 'https://board.example/?join=',
      json: '{"url":"https://board.example/","c":"ABCD1234","r":"acme/web","n":"marno"}',
    },
    {
      name: 'no invitee still carries n',
      url: 'https://board.example',
      args: ['QWER5678', 'acme/web'],
      prefix: 'https://board.example/?join=',
      json: '{"url":"https://board.example","c":"QWER5678","r":"acme/web","n":""}',
    },
    {
      name: 'empty repository after a restart',
      url: 'http://127.0.0.1:9',
      args: ['QWER5678', '', ''],
      prefix: 'http://127.0.0.1:9/?join=',
      json: '{"url":"http://127.0.0.1:9","c":"QWER5678","r":"","n":""}',
    },
    {
      name: 'accented Latin names stay plain bytes',
      url: 'https://b.example',
      args: ['ABCD1234', 'café/ñandú', 'Zoë Åström-Øby ÿ'],
      prefix: 'https://b.example/?join=',
      json: '{"url":"https://b.example","c":"ABCD1234","r":"café/ñandú","n":"Zoë Åström-Øby ÿ"}',
    },
    {
      name: 'letters above U+00FF become \\u escapes',
      url: 'https://b.example',
      args: ['ABCD1234', 'r', 'Łukasz Żółć'],
      prefix: 'https://b.example/?join=',
      json: '{"url":"https://b.example","c":"ABCD1234","r":"r","n":"\\u0141ukasz \\u017b\u00f3\\u0142\\u0107"}',
    },
    {
      name: 'emoji beyond U+FFFF become surrogate pairs',
      url: 'https://b.example',
      args: ['ABCD1234', 'r', 'ana 😀'],
      prefix: 'https://b.example/?join=',
      json: '{"url":"https://b.example","c":"ABCD1234","r":"r","n":"ana \\ud83d\\ude00"}',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const link = await inviteLink(c.url, ...c.args);
      assert.ok(link.startsWith(c.prefix), link);
      const encoded = link.slice(c.prefix.length);
      // The base64 text is appended as it is and decodes to exactly this JSON, byte for byte.
      assert.equal(encoded, b64(c.json));
    });
  }

  test('names in every script round-trip through parseInvite', async () => {
    const names = ['Łukasz Żółć', 'Šárka Dvořáková', 'Νίκος', 'Дмитрий', '张伟', 'ana 😀🚀', 'Zoë', ''];
    for (const n of names) {
      const link = await inviteLink('https://b.example/', 'ABCD1234', 'acme/日本', n);
      assert.match(link, /^[\x21-\x7e]+$/, 'link is plain ASCII');
      assert.deepEqual(await parseInvite(link), {
        code: 'ABCD1234',
        repo: 'acme/日本',
        inviteeName: n,
        url: 'https://b.example/',
      });
      // Any decoder that reads the bytes as characters and parses JSON gets the name too.
      assert.equal(payloadOf(link).n, n);
    }
  });
});

describe('parseInvite', () => {
  const full = { url: 'https://b.example/', c: 'ABCD1234', r: 'acme/web', n: 'marno' };
  const fullInvite = { code: 'ABCD1234', repo: 'acme/web', inviteeName: 'marno', url: 'https://b.example/' };
  const payload = b64(JSON.stringify(full));
  // A payload whose base64 has "+" and "=" in it, to see percent-decoding at work.
  let plusPayload = '';
  let plusInvite;
  for (let i = 0; i < 60 && !(plusPayload.includes('+') && plusPayload.includes('=')); i++) {
    const p = { url: 'https://b.example', c: 'ZZZZ9999', r: 'x'.repeat(i % 3) + '~~~>', n: 'n'.repeat(i) };
    plusPayload = b64(JSON.stringify(p));
    plusInvite = { code: 'ZZZZ9999', repo: p.r, inviteeName: p.n, url: p.url };
  }
  assert.ok(plusPayload.includes('+') && plusPayload.includes('='), plusPayload);
  const percentEncoded = plusPayload.replace(/\+/g, '%2B').replace(/=/g, '%3D').replace(/\//g, '%2F');

  const cases = [
    ['full link', `https://b.example/?join=${payload}`, fullInvite],
    ['bare payload', payload, fullInvite],
    ['bare payload with white space around', `\n  ${payload}  \t`, fullInvite],
    ['payload without padding', payload.replace(/=+$/, ''), fullInvite],
    ['percent-encoded payload', `https://b.example/?join=${percentEncoded}`, plusInvite],
    ['bare 8-character code in lower case', 'abcd12xy', { code: 'ABCD12XY' }],
    ['code in a link', 'https://b.example/?join=qwer5678', { code: 'QWER5678' }],
    ['link among other words', `Hi! Join us: https://b.example/?join=${payload} - see you`, fullInvite],
    ['join after another parameter', `https://b.example/?x=1&join=${payload}`, fullInvite],
    ['only the first join counts', `?join=abcd1234 and ?join=${payload}`, { code: 'ABCD1234' }],
    ['a payload missing keys', b64('{"c":"ABCD1234"}'), { code: 'ABCD1234' }],
    ['a board link has no code', `https://b.example/?join=${b64('{"t":"view-1","u":"pelto"}')}`, {}],
    ['hyphen is no code and no base64', 'abcd-123', null],
    ['nine characters', 'abcd12345', null],
    ['empty text', '', null],
    ['white space only', '   \n ', null],
    ['plain words', 'not an invite at all', null],
    ['broken percent-encoding', '?join=%E0%A4%A', null],
    ['JSON that is no object', b64('5'), null],
    ['JSON null', b64('null'), null],
    ['base64 of no JSON', b64('hello world'), null],
  ];
  for (const [name, text, expected] of cases) {
    test(name, async () => {
      assert.deepEqual(await parseInvite(text), expected);
    });
  }

  test('nothing undefined and nothing null', async () => {
    assert.deepEqual(await parseInvite(undefined), null);
    assert.deepEqual(await parseInvite(null), null);
  });
});

describe('shown', () => {
  const cases = [
    ['plain text stays', 'Marno (main)', 'Marno (main)'],
    ['a right-to-left override is left out', 'invoice\u202efdp.exe', 'invoicefdp.exe'],
    [
      'every bidirectional formatting character is left out',
      'a\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069b',
      'ab',
    ],
    ['their neighbours stay', '\u200d\u2029\u2065\u206a\u202f', '\u200d\u2029\u2065\u206a\u202f'],
    ['right-to-left letters stay', '\u05e9\u05dc\u05d5\u05dd', '\u05e9\u05dc\u05d5\u05dd'],
    ['control characters become spaces', 'a\nb\tc\u0000d\u007fe\u0085f', 'a b c d e f'],
    ['nothing gives an empty text', null, ''],
  ];
  for (const [name, text, expected] of cases) {
    test(name, async () => {
      assert.equal(await page.evaluate((t) => shown(t), text), expected);
    });
  }
});

describe('readServer', () => {
  const TOO_LONG = 'A board server address is at most 2048 bytes long.';
  const NO_SPACE = 'A board server address holds no spaces, line breaks, control characters or backslashes.';
  // An address of exactly `bytes` bytes of UTF-8, its path made of "é" (two bytes each).
  const sized = (bytes) => {
    const head = 'https://b.example/';
    const rest = bytes - head.length;
    return head + 'é'.repeat(Math.floor(rest / 2)) + 'x'.repeat(rest % 2);
  };
  const cases = [
    // What is saved: the URL parser's origin and path, never the text as typed.
    ['trailing slash left out', 'https://b.example/', { url: 'https://b.example' }],
    ['several trailing slashes', 'http://127.0.0.1:8787//', { url: 'http://127.0.0.1:8787' }],
    ['a path kept', 'https://b.example/kelvane/', { url: 'https://b.example/kelvane' }],
    ['host in lower case, default port left out', 'HTTPS://Board.EXAMPLE.com:443', { url: 'https://board.example.com' }],
    ['dot segments resolved', 'https://b.example/a/../board', { url: 'https://b.example/board' }],
    ['international names in their ASCII form', 'https://bücher.example', { url: 'https://xn--bcher-kva.example' }],
    ['white space around is fine', '  https://b.example \n', { url: 'https://b.example' }],
    // A backslash: the page's parser reads evil.example.com, libcurl good.example.
    ['a backslash', 'https://evil.example.com\\@good.example', { error: NO_SPACE }],
    ['a line break inside', 'https://b.example/\nx', { error: NO_SPACE }],
    ['a tab inside', 'https://b.\texample', { error: NO_SPACE }],
    ['a space inside', 'https://b.example/a b', { error: NO_SPACE }],
    ['a no-break space inside', 'https://b.example/a\u00a0b', { error: NO_SPACE }],
    ['a control character inside', 'https://b.example/a\u0007b', { error: NO_SPACE }],
    ['10 KB', 'https://b.example/' + 'a'.repeat(10 * 1024), { error: TOO_LONG }],
    ['2048 bytes', sized(2048), { url: new URL(sized(2048)).href }],
    ['2049 bytes, counted in UTF-8', sized(2049), { error: TOO_LONG }],
  ];
  for (const [name, text, expected] of cases) {
    test(name, async () => {
      const got = await page.evaluate((t) => readServer(t), text);
      if (expected.error) assert.deepEqual(got, expected);
      else assert.equal(got.url, expected.url);
    });
  }
});
