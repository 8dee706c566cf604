// The page's pure text functions (pages/links.js), run in node: invite links, reading an
// invite, reading a board server address, and how texts from elsewhere are shown.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { esc, inviteLink, parseInvite, readServer, shown } from '../../pages/links.js';
import { payloadOf } from './support.mjs';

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
    test(c.name, () => {
      const link = inviteLink(c.url, ...c.args);
      assert.ok(link.startsWith(c.prefix), link);
      const encoded = link.slice(c.prefix.length);
      // The base64 text is appended as it is and decodes to exactly this JSON, byte for byte.
      assert.equal(encoded, b64(c.json));
    });
  }

  test('names in every script round-trip through parseInvite', () => {
    const names = ['Łukasz Żółć', 'Šárka Dvořáková', 'Νίκος', 'Дмитрий', '张伟', 'ana 😀🚀', 'Zoë', ''];
    for (const n of names) {
      const link = inviteLink('https://b.example/', 'ABCD1234', 'acme/日本', n);
      assert.match(link, /^[\x21-\x7e]+$/, 'link is plain ASCII');
      assert.deepEqual(parseInvite(link), {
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
    test(name, () => {
      assert.deepEqual(parseInvite(text), expected);
    });
  }

  test('nothing undefined and nothing null', () => {
    assert.deepEqual(parseInvite(undefined), null);
    assert.deepEqual(parseInvite(null), null);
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
    test(name, () => {
      assert.equal(shown(text), expected);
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
    test(name, () => {
      const got = readServer(text);
      if (expected.error) assert.deepEqual(got, expected);
      else assert.equal(got.url, expected.url);
    });
  }

  // The refusals of what is no board server address, and what an address says of itself.
  const reads = [
    ['nothing', '  ', { error: 'Enter the board server address.' }],
    ['no scheme', 'b.example', { error: '"b.example" is not a board server address; it starts with https:// or http://.' }],
    ['another scheme', 'ftp://b.example', { error: 'Only http:// and https:// board servers are used, not "ftp://b.example".' }],
    ['a user name', 'https://me@b.example', { error: 'A board server address carries no user name or password.' }],
    ['a password', 'https://me:pw@b.example', { error: 'A board server address carries no user name or password.' }],
    ['a query', 'https://b.example/?x=1', { error: '"https://b.example/?x=1" is not a board server address: it has a "?" or "#" part.' }],
    ['an empty fragment', 'https://b.example/#', { error: '"https://b.example/#" is not a board server address: it has a "?" or "#" part.' }],
    ['https elsewhere', 'https://b.example', { url: 'https://b.example', loopback: false, plain: false }],
    ['http elsewhere is plain', 'http://b.example:8787', { url: 'http://b.example:8787', loopback: false, plain: true }],
    ['http on this computer is not plain', 'http://127.0.0.1:8787', { url: 'http://127.0.0.1:8787', loopback: true, plain: false }],
    ['localhost over https', 'https://localhost/', { url: 'https://localhost', loopback: true, plain: false }],
  ];
  for (const [name, text, expected] of reads) {
    test(`reads ${name}`, () => {
      assert.deepEqual(readServer(text), expected);
    });
  }
});

describe('esc', () => {
  const cases = [
    ['markup and quotes', '<b title="x">a & b</b>', '&lt;b title=&quot;x&quot;&gt;a &amp; b&lt;/b&gt;'],
    ['an escape stays escaped once more', '&amp;', '&amp;amp;'],
    ['nothing', undefined, ''],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => {
      assert.equal(esc(text), expected);
    });
  }
});
