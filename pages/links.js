// Text functions of the Settings page: invite links, reading an invite, reading a board
// server address, and how texts from elsewhere are shown. No page, no settings: everything
// they need comes in as arguments, so that they run the same in the page and in a test.

// The longest board server address taken, in bytes of UTF-8.
export const MAX_SERVER_BYTES = 2048;

export const str = (v) => (v === undefined || v === null ? '' : String(v));

// A text from elsewhere (a teammate's name, a board server's message, an invite) as the
// page shows it: control characters become spaces, and the bidirectional formatting
// characters, which could make a text read in an order other than its own, are left out.
export function shown(v) {
  return str(v)
    .replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '')
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ');
}

// A text for an HTML attribute or element body.
export function esc(v) {
  return str(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A board server address without its trailing "/", for appending a path.
export const base = (server) => str(server).replace(/\/$/, '');

// ---- invites -----------------------------------------------------------------------

// Base64 of the compact JSON of `payload`. Characters above U+00FF are written as JSON
// \u escapes first (UTF-16 code units, so surrogate pairs beyond U+FFFF), so that every
// character fits one byte, a decoder that reads the bytes as characters and parses JSON
// gets the exact text back, and text up to U+00FF encodes byte for byte as plain JSON.
export function encodePayload(payload) {
  const json = JSON.stringify(payload).replace(
    /[\u0100-\uffff]/g,
    (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'),
  );
  return btoa(json);
}

// The invite link for a one-time `code` of the project `repo` on the board server `server`;
// `inviteeName` is the name the join screen offers.
export function inviteLink(server, code, repo, inviteeName) {
  const payload = { url: str(server), c: str(code), r: str(repo), n: str(inviteeName) };
  return base(server) + '/?join=' + encodePayload(payload);
}

// Decodes pasted text: a link (or a message holding one), a bare payload or a bare
// 8-character code. Returns {code, repo, inviteeName, url} (keys present only when the
// payload has them) or null.
export function parseInvite(text) {
  let t = str(text).trim();
  const m = /[?&]join=([^&\s]+)/.exec(t);
  if (m) {
    try {
      t = decodeURIComponent(m[1]);
    } catch (_) {
      return null;
    }
  }
  if (/^[A-Za-z0-9]{8}$/.test(t)) return { code: t.toUpperCase() };
  let obj;
  try {
    obj = JSON.parse(atob(t));
  } catch (_) {
    return null;
  }
  if (obj === null || typeof obj !== 'object') return null;
  const out = {};
  if (obj.c !== undefined) out.code = obj.c;
  if (obj.r !== undefined) out.repo = obj.r;
  if (obj.n !== undefined) out.inviteeName = obj.n;
  if (obj.url !== undefined) out.url = obj.url;
  return out;
}

// ---- board server addresses --------------------------------------------------------

// 127.0.0.0/8, ::1 (also written as an IPv4-mapped address) and localhost, in the forms
// the URL parser leaves them.
export function isLoopbackHost(hostname) {
  const h = str(hostname).toLowerCase().replace(/\.$/, '');
  return (
    h === 'localhost' ||
    h === '[::1]' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h) ||
    /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(h)
  );
}

// Reads a board server address, typed or from an invite. Gives {url, loopback, plain} for an
// http: or https: address, else {error} with the text to show. `url` is the address as the
// URL parser reads it, never the text itself: its origin and its path without a trailing
// "/", so that what is saved, shown and asked is the server the page itself talks to (a
// backslash, white space or a control character would otherwise let the text name another
// one to other readers). `plain`: unencrypted and not on this computer.
export function readServer(text) {
  const url = str(text).trim();
  if (!url) return { error: 'Enter the board server address.' };
  if (new TextEncoder().encode(url).length > MAX_SERVER_BYTES) {
    return { error: `A board server address is at most ${MAX_SERVER_BYTES} bytes long.` };
  }
  if (/[\s\\\u0000-\u001f\u007f-\u009f]/.test(url)) {
    return { error: 'A board server address holds no spaces, line breaks, control characters or backslashes.' };
  }
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return { error: `"${url}" is not a board server address; it starts with https:// or http://.` };
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return { error: `Only http:// and https:// board servers are used, not "${url}".` };
  }
  if (u.username || u.password) {
    return { error: 'A board server address carries no user name or password.' };
  }
  if (u.search || u.hash || /[?#]/.test(url)) {
    return { error: `"${url}" is not a board server address: it has a "?" or "#" part.` };
  }
  const loopback = isLoopbackHost(u.hostname);
  const parsed = u.origin + u.pathname.replace(/\/+$/, '');
  return { url: parsed, loopback, plain: u.protocol === 'http:' && !loopback };
}
