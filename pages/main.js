// Settings page script: the share / join wizard and the reporting screen.
//
// Page API. The desktop shell injects one global object, `window.kelvane`, into every
// page of the application's own origin (kelvane://app) before any page script runs. The
// pages use it, and nothing else native. This block is its contract; the shell's side is
// src/shell/page_api.js (the object), src/shell/command_bridge.cpp (requests) and
// src/shell/commands.cpp (the commands).
//
//   kelvane.invoke(command, args) -> Promise
//     `args` is a plain object of named arguments (may be left out: same as {}).
//     Resolves with the command's JSON result as a JavaScript value (null for commands
//     that answer nothing). Rejects with the command's error text, a string: unknown
//     commands, and arguments that are missing (or null when required) or of the wrong
//     type ("invalid args `KEY` for command `NAME`: ...") are rejected without effect.
//   The commands:
//     get_config {} -> {url, token, user, repo_path, ignore, float_on, float_w, float_h,
//       [float_x, float_y,] notify, share_lines, red_for_lines_only}
//       The settings record, keys in this order (the floating sign's position once known).
//     save_config {config: {url, token, user, repo_path, ignore, [float_on, float_w,
//       float_h, float_x, float_y, notify, share_lines, red_for_lines_only]}} -> null
//       Replaces the settings file atomically, then the running settings. The floating
//       sign's fields and the choices keep their values unless named.
//       Rejects with the system's text when the file cannot be written (the old file
//       stays).
//     pick_folder {} -> "/absolute/path" | null
//       The native folder chooser, over the calling window; null when cancelled.
//     repo_info {path, ignore?} -> {repo, branch, dirty, top}
//       The repository identity, the branch, the number of changed paths the privacy
//       patterns in `ignore` let through, and the working copy's top folder (a folder
//       inside a working copy stands for its top).
//     open_external {url} -> null
//       Opens an http(s) address in the default browser; any other address is ignored.
//     open_board {} -> null
//       Asks the board server for a fresh view token with the saved settings and opens the
//       live board with it in the default browser. Rejects with the reason when there is
//       no project, the board cannot be reached or refuses ("Session expired" for a refused
//       token, "Removed from this project" when the project's owner removed the user), or
//       no browser can be started.
//     current_status {} -> {count, light, [signed_out], [removed], [reason]}
//       The status light last published, as the "status" event carries it.
//     set_float_size {w, h} -> null
//       Remembers the floating sign's size (numbers, stored as given).
//     take_screen {} -> "share" | null
//       The screen the application asked Settings to show ("share": "Open board" was
//       chosen while no board server is chosen), once; null when none is asked for.
//   kelvane.listen(event, handler) -> Promise
//     Subscribes `handler` to a native event; `handler(payload)` is called with the
//     event's JSON payload as a JavaScript value. Resolves with a function that
//     unsubscribes; rejects with an error text when it cannot subscribe. The events:
//       "status" {count, light, [signed_out], [removed], [reason]}: after every reporter
//       cycle. `light` is "green", "yellow", "red" or "offline" (grey); `count` is the
//       overlapping files when red, the active teammates when yellow, else 0;
//       `signed_out` true when the board refused the token; `removed` true as well when
//       it refused it because the project's owner removed the user; `reason`, with a grey
//       light, why there is none, in the tray tooltip's words ("can't reach the server").
//       "screen" {screen}: the application asked Settings to show a screen; the page
//       takes it with take_screen.
//
// The board server is called directly with fetch, across origins.

'use strict';

// Donation link; empty keeps the link hidden.
const COFFEE_URL = '';
// The privacy patterns offered before the first report when none are saved yet.
const DEFAULT_IGNORE = '.env*, *.pem, *.key, id_rsa*, secrets/';
// How often the open members list is loaded again.
const MEMBERS_REFRESH_MS = 20000;
// The longest board server address taken, in bytes of UTF-8.
const MAX_SERVER_BYTES = 2048;
// How long the board server check may take before the address counts as not answering.
const HEALTH_TIMEOUT_MS = 10000;

const NOT_A_REPO = '✗ This folder is not a git repository.';
// What open_board rejects with when the board refused the token, and when it refused it
// because the project's owner removed the user.
const BOARD_SIGNED_OUT = 'Session expired';
const BOARD_REMOVED = 'Removed from this project';
// The board's refusal of a removed member's token, and what the welcome screen then says.
const REMOVED_ERROR = 'removed from this project';
const REMOVED_NOTICE =
  'You were removed from this project. Ask the owner for a new invite, or start sharing again.';
const SIGNED_OUT_NOTICE =
  'You were signed out of this project. Re-join with a fresh invite, or start sharing again, to reconnect.';
const LOOPBACK_NOTE =
  'This board server is only reachable from this computer; teammates on other machines need ' +
  'a server they can reach. See "Your team\'s board server" in the README.';
const PLAIN_HTTP_NOTE = 'The connection to this server is not encrypted.';

// No board server is built in: `url` stays empty until the user (or scripts/run.sh, which
// writes the settings of a first start) chooses one.
const state = {
  url: '',
  token: '',
  user: '',
  repo_path: '',
  repo: '',
  ignore: '',
  share_lines: false,
};

let shareFolder = null; // {path, repo} chosen on the share screen
let joinFolder = null; // {path, repo} chosen on the join screen
let joinInvite = null; // decoded invite: {code, repo?, inviteeName?, url?}
let light = null; // the status last published for the saved settings; null before the first

const $ = (id) => document.getElementById(id);
const str = (v) => (v === undefined || v === null ? '' : String(v));

// A text from elsewhere (a teammate's name, a board server's message, an invite) as the
// page shows it: control characters become spaces, and the bidirectional formatting
// characters, which could make a text read in an order other than its own, are left out.
function shown(v) {
  return str(v)
    .replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '')
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ');
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function invoke(command, args) {
  return window.kelvane.invoke(command, args || {});
}

// ---- links -------------------------------------------------------------------------

// Base64 of the compact JSON of `payload`. Characters above U+00FF are written as JSON
// \u escapes first (UTF-16 code units, so surrogate pairs beyond U+FFFF), so that every
// character fits one byte, a decoder that reads the bytes as characters and parses JSON
// gets the exact text back, and text up to U+00FF encodes byte for byte as plain JSON.
function encodePayload(payload) {
  const json = JSON.stringify(payload).replace(
    /[\u0100-\uffff]/g,
    (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'),
  );
  return btoa(json);
}

function linkFor(payload) {
  return state.url.replace(/\/$/, '') + '/?join=' + encodePayload(payload);
}

function inviteLink(code, repo, inviteeName) {
  return linkFor({ url: state.url, c: str(code), r: str(repo), n: str(inviteeName) });
}

// Decodes pasted text: a link (or a message holding one), a bare payload or a bare
// 8-character code. Returns {code, repo, inviteeName, url} (keys present only when the
// payload has them) or null.
function parseInvite(text) {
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

// ---- screens and helpers -----------------------------------------------------------

function show(id) {
  for (const s of document.querySelectorAll('body > section')) s.classList.add('hidden');
  $(id).classList.remove('hidden');
  document.body.dataset.screen = id;
}

const visible = (id) => !$(id).classList.contains('hidden');

// Sets a status line. `cause` names what a warning is about ("name", "folder", "server",
// "invite", "failed"), so that the line can be cleared once that is put right.
function setStatus(id, message, warn, cause) {
  const el = $(id);
  el.className = warn ? 'status warn' : 'status ok';
  el.textContent = message;
  el.dataset.cause = (warn && cause) || '';
  // The line sits under the button that caused it, which may be scrolled off.
  if (message && visible(el.closest('section').id)) el.scrollIntoView({ block: 'nearest' });
}

// Refuses what a field holds: the reason under the field, which gets the focus.
function fieldError(fieldId, errorId, message) {
  setHint(errorId, 'hint warn', message);
  $(fieldId).focus();
  $(errorId).scrollIntoView({ block: 'nearest' });
}

// Empties a status line that shows a warning for one of `causes`.
function clearStatus(id, ...causes) {
  const el = $(id);
  if (!causes.includes(el.dataset.cause)) return;
  el.className = 'status';
  el.textContent = '';
  el.dataset.cause = '';
}

function setHint(id, cls, message) {
  const el = $(id);
  el.className = cls;
  el.textContent = message;
}

function esc(v) {
  return str(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function saveConfig() {
  const { url, token, user, repo_path, ignore } = state;
  return invoke('save_config', { config: { url, token, user, repo_path, ignore } });
}

// A field that the page fills from the settings until the user types into it.
function fill(id, value) {
  const el = $(id);
  if (el.dataset.touched !== '1') el.value = value;
}

function touchedOnInput(id) {
  $(id).addEventListener('input', () => {
    $(id).dataset.touched = '1';
  });
}

// The privacy patterns from a share or join screen field. The saved text is kept as it is
// when the field still says the same.
function ignoreFrom(id) {
  const typed = $(id).value.trim();
  return typed === state.ignore.trim() ? state.ignore : typed;
}

// ---- board server addresses --------------------------------------------------------

const base = (server) => str(server).replace(/\/$/, '');

// 127.0.0.0/8, ::1 (also written as an IPv4-mapped address) and localhost, in the forms
// the URL parser leaves them.
function isLoopbackHost(hostname) {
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
function readServer(text) {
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

// The note shown beside a server: reachable from this computer only, or not encrypted.
function serverNote(id, server, withLoopback) {
  if (server && server.loopback && withLoopback) setHint(id, 'hint warn', LOOPBACK_NOTE);
  else if (server && server.plain) setHint(id, 'hint warn', PLAIN_HTTP_NOTE);
  else setHint(id, 'hint', '');
}

// Whether a kelvane board server answers at `server`.
async function isBoard(server) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), HEALTH_TIMEOUT_MS);
  try {
    const res = await fetch(base(server) + '/health', { signal: ctl.signal });
    if (!res.ok) return false;
    const data = JSON.parse(await res.text());
    return data !== null && typeof data === 'object' && data.service === 'kelvane-board';
  } catch (_) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// ---- board server ------------------------------------------------------------------

async function api(path, { method = 'GET', token, body, server = state.url } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = 'Bearer ' + token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(base(server) + path, init);
  } catch (_) {
    // The web view's own text ("Load failed", "Failed to fetch") says nothing useful.
    throw new Error(`Could not reach the board server at ${server}.`);
  }
  let data;
  try {
    data = JSON.parse(await res.text());
  } catch (_) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (res.status === 401 && token) {
    const removed = data.error === REMOVED_ERROR;
    await handleSignedOut(removed);
    throw new Error(removed ? 'Removed from this project' : 'Signed out');
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error(data.error ? shown(data.error) : `HTTP ${res.status}`);
  }
  return data;
}

// The board refused the token: the project is left, and the welcome screen says why.
// `removed`: the project's owner removed the user (the board says so in its refusal).
async function handleSignedOut(removed) {
  state.token = '';
  state.repo_path = '';
  try {
    await saveConfig();
  } catch (_) {
    // The token is dead either way; the notice below still tells the user.
  }
  show('welcome');
  setHint('welcomeMsg', 'warn', removed ? REMOVED_NOTICE : SIGNED_OUT_NOTICE);
}

// ---- folders -----------------------------------------------------------------------

// Fills a repository box: the repository line (when the folder is one) and the path.
function showFolder(boxId, path, info, counted) {
  const box = $(boxId);
  const lines = [];
  if (info.repo) {
    const line = document.createElement('div');
    line.className = 'name';
    line.textContent = `${str(info.repo)}  ·  ${info.branch || '?'}  ·  ${str(info.dirty)} ${counted}`;
    lines.push(line);
  }
  const where = document.createElement('div');
  where.className = 'path';
  where.textContent = path;
  lines.push(where);
  box.replaceChildren(...lines);
  box.classList.remove('hidden');
}

// Folder choice and inspection. Returns {path, repo} (repo empty for a folder that is not a
// git repository), or null when the user cancelled; throws when the chooser or the
// inspection failed (the caller keeps its old choice).
async function pickInto(boxId, hintId, expectedRepo) {
  const path = await invoke('pick_folder');
  if (!path) {
    $(boxId).classList.add('hidden');
    $(boxId).replaceChildren();
    setHint(hintId, 'hint', '');
    return null;
  }
  const asked = (await invoke('repo_info', { path, ignore: state.ignore })) || {};
  // A folder inside a working copy stands for the working copy's top folder.
  const top = typeof asked.top === 'string' && asked.top ? asked.top : String(path);
  const info = asked;
  showFolder(boxId, top, info, 'dirty file(s)');
  if (!info.repo) {
    setHint(hintId, 'hint warn', NOT_A_REPO);
  } else if (expectedRepo && info.repo !== expectedRepo) {
    setHint(
      hintId,
      'hint warn',
      `⚠ This folder is "${str(info.repo)}" but the invite is for "${shown(expectedRepo)}". Pick the matching repo.`,
    );
  } else {
    setHint(hintId, 'hint ok', '✓ Looks good.');
  }
  return { path: top, repo: str(info.repo) };
}

async function chooseFolder(screen) {
  const ids =
    screen === 'share'
      ? ['s_repoBox', 's_repoHint', 's_status']
      : ['j_repoBox', 'j_repoHint', 'j_status'];
  const expected = screen === 'join' && joinInvite ? joinInvite.repo : undefined;
  let folder;
  try {
    folder = await pickInto(ids[0], ids[1], expected);
  } catch (_) {
    return; // keep the previous choice
  }
  if (screen === 'share') shareFolder = folder;
  else joinFolder = folder;
  if (folder) clearStatus(ids[2], 'failed', ...(folder.repo ? ['folder'] : []));
}

async function copyLink(button, hintId, message) {
  try {
    await navigator.clipboard.writeText(button.dataset.link || '');
  } catch (_) {
    return;
  }
  setHint(hintId, 'hint ok', message);
}

// ---- share -------------------------------------------------------------------------

function openShare() {
  if ($('s_user').value.trim() === '') $('s_user').value = state.user;
  fill('s_server', state.url);
  fill('s_ignore', state.ignore || DEFAULT_IGNORE);
  onServerInput();
  show('share');
}

function onServerInput() {
  const s = readServer($('s_server').value);
  serverNote('s_serverNote', s.error ? null : s, false);
  setHint('s_serverError', 'hint', '');
  clearStatus('s_status', 'server', 'failed');
}

async function share() {
  const name = $('s_user').value.trim();
  if (!name) return setStatus('s_status', 'Add your name.', true, 'name');
  const folder = shareFolder;
  if (!folder) return setStatus('s_status', 'Pick the project folder.', true, 'folder');
  if (!folder.repo) return setStatus('s_status', NOT_A_REPO, true, 'folder');
  const server = readServer($('s_server').value);
  if (server.error) {
    setStatus('s_status', '', false);
    return fieldError('s_server', 's_serverError', server.error);
  }
  const inviteeName = $('s_invitee').value.trim();
  const ignore = ignoreFrom('s_ignore');
  setStatus('s_status', 'Checking the board server…', false);
  if (!(await isBoard(server.url))) {
    return setStatus('s_status', `No kelvane board server answers at ${server.url}.`, true, 'server');
  }
  setStatus('s_status', 'Creating project…', false);
  try {
    const r = await api('/projects', {
      method: 'POST',
      body: { repo: folder.repo, user: name, inviteeName },
      server: server.url,
    });
    state.url = server.url;
    state.token = str(r.token);
    state.user = name;
    state.repo = str(r.repo);
    state.repo_path = folder.path;
    state.ignore = ignore;
    await saveConfig();
    light = null; // what the reporter published was about the settings before
    const link = inviteLink(r.code, state.repo, inviteeName);
    $('sd_msg').textContent = `Tracking ${shown(state.repo)}. Send this one-time invite to ${
      inviteeName || 'your teammate'
    }:`;
    $('sd_link').textContent = link;
    $('sd_copy').dataset.link = link;
    setHint('sd_copyHint', 'hint', '');
    serverNote('sd_serverNote', server, true);
    setStatus('s_status', '', false);
    show('shareDone');
  } catch (e) {
    setStatus('s_status', 'Failed: ' + errorText(e), true, 'failed');
  }
}

// ---- join --------------------------------------------------------------------------

function openJoin() {
  joinInvite = null;
  $('j_inviteField').classList.remove('hidden');
  $('j_title').textContent = 'Join a project';
  if ($('j_user').value.trim() === '') $('j_user').value = state.user;
  fill('j_ignore', state.ignore || DEFAULT_IGNORE);
  describeInvite(null);
  showJoinServer(null);
  show('join');
}

// An invite that does not name its server (a bare code) is joined on the server typed in.
function showJoinServer(invite) {
  const needed = Boolean(invite) && !invite.url;
  $('j_serverField').classList.toggle('hidden', !needed);
  setHint('j_serverError', 'hint', '');
  if (!needed) return setHint('j_serverFieldNote', 'hint', '');
  fill('j_server', state.url);
  const s = readServer($('j_server').value);
  serverNote('j_serverFieldNote', s.error ? null : s, true);
}

function onJoinServerInput() {
  const s = readServer($('j_server').value);
  serverNote('j_serverFieldNote', s.error ? null : s, true);
  setHint('j_serverError', 'hint', '');
  clearStatus('j_status', 'server', 'failed');
}

// What the join screen says about the decoded invite's server.
function describeInvite(invite) {
  if (!invite || !invite.url) {
    setHint('j_inviteInfo', 'hint', '');
    setHint('j_serverNote', 'hint', '');
    return;
  }
  const s = readServer(invite.url);
  if (s.error) {
    setHint('j_inviteInfo', 'hint warn', s.error);
    setHint('j_serverNote', 'hint', '');
    return;
  }
  setHint('j_inviteInfo', 'hint', `Invite for ${shown(invite.repo) || 'a project'} on ${s.url}`);
  serverNote('j_serverNote', s, true);
}

function onInviteInput() {
  // A failure was about the invite pasted before.
  clearStatus('j_status', 'failed');
  const p = parseInvite($('j_invite').value);
  if (!p || !p.code) {
    joinInvite = null;
    describeInvite(null);
    showJoinServer(null);
    return;
  }
  joinInvite = p;
  if (p.inviteeName && $('j_user').value.trim() === '') $('j_user').value = str(p.inviteeName);
  setHint('j_repoHint', 'hint', p.repo ? `Invite is for ${shown(p.repo)}. Pick that folder.` : '');
  describeInvite(p);
  showJoinServer(p);
  clearStatus('j_status', 'invite', 'server');
  if ($('j_user').value.trim() !== '') clearStatus('j_status', 'name');
}

async function join() {
  let invite = joinInvite && joinInvite.code ? joinInvite : null;
  if (!invite) {
    const p = parseInvite($('j_invite').value);
    if (!p || !p.code) return setStatus('j_status', 'Paste a valid invite first.', true, 'invite');
    invite = joinInvite = p;
    describeInvite(p);
    showJoinServer(p);
  }
  const name = $('j_user').value.trim() || str(invite.inviteeName).trim();
  if (!name) return setStatus('j_status', 'Add your name.', true, 'name');
  const folder = joinFolder;
  if (!folder) return setStatus('j_status', 'Pick the repo folder.', true, 'folder');
  if (!folder.repo) return setStatus('j_status', NOT_A_REPO, true, 'folder');
  // The invite names the server it was made on; a bare code joins on the one typed in.
  const typed = !invite.url;
  const server = readServer(typed ? $('j_server').value : str(invite.url));
  if (server.error && typed) {
    setStatus('j_status', '', false);
    return fieldError('j_server', 'j_serverError', server.error);
  }
  if (server.error) return setStatus('j_status', server.error, true, 'server');
  const ignore = ignoreFrom('j_ignore');
  setStatus('j_status', 'Joining…', false);
  try {
    const r = await api('/join', {
      method: 'POST',
      body: { code: invite.code, user: name },
      server: server.url,
    });
    state.url = server.url;
    state.token = str(r.token);
    state.user = str(r.user) || name;
    state.repo = str(r.repo);
    state.repo_path = folder.path;
    state.ignore = ignore;
    await saveConfig();
    light = null; // what the reporter published was about the settings before
    setStatus('j_status', '', false);
    await showReporting();
  } catch (e) {
    setStatus('j_status', 'Failed: ' + errorText(e), true, 'failed');
  }
}

// ---- reporting ---------------------------------------------------------------------

let repoBoxSeq = 0;

// Shows the working copy with its reported-file count; a failure leaves the box as it was.
function refreshRepoBox() {
  if (!state.repo_path) return;
  const seq = ++repoBoxSeq;
  const path = state.repo_path;
  invoke('repo_info', { path, ignore: state.ignore }).then(
    (info) => {
      if (!info || seq !== repoBoxSeq) return;
      showFolder('r_repoBox', path, info, 'reported file(s)');
      // After a restart the project's name is known only from the working copy.
      if (!state.repo && info.repo) {
        state.repo = str(info.repo);
        showReportingMessage();
      }
    },
    () => {},
  );
}

function showReportingMessage() {
  $('r_msg').textContent = `${shown(state.repo) || '(repo)'} as ${shown(state.user) || '(you)'} - check the menu bar.`;
}

let lightSeq = 0;

// The reporting screen's title and line follow the light: a grey one says why. When a board
// server on this computer does not answer, the line says how to start it again.
async function showLight() {
  const seq = ++lightSeq;
  const grey = light !== null && light.light === 'offline';
  $('r_title').textContent = grey ? '⚠ Not reporting' : '✓ Reporting';
  if (!grey) return setHint('r_light', 'hint', '');
  const reason = shown(light.reason) || 'there is no light to show';
  setHint('r_light', 'hint warn', `The light is grey: ${reason}.`);
  const server = readServer(state.url);
  if (light.signed_out || server.error || !server.loopback || !state.token) return;
  if (await isBoard(server.url)) return;
  if (seq !== lightSeq) return;
  setHint(
    'r_light',
    'hint warn',
    `The light is grey: ${reason}. No board server answers at ${server.url} on this computer: ` +
      'start it again with kelvane-board, or with bash scripts/run.sh in the source folder.',
  );
}

async function showReporting() {
  showReportingMessage();
  showLight();
  refreshRepoBox();
  $('r_ignore').value = state.ignore;
  $('r_shareLines').checked = state.share_lines;
  hideInvite();
  show('reporting');
  loadMembers();
}

let membersTimer = null;

function onMembersToggle() {
  clearInterval(membersTimer);
  membersTimer = null;
  if (!$('r_membersBlock').open) return;
  loadMembers();
  membersTimer = setInterval(() => {
    // Not once the list is closed (its toggle event may come late), nor while the
    // screen is away, nor while a revoke waits for its confirmation.
    if (!$('r_membersBlock').open || !visible('reporting') || !state.token) return;
    if ($('r_members').querySelector('[data-confirm]')) return;
    loadMembers();
  }, MEMBERS_REFRESH_MS);
}

async function loadMembers() {
  const list = $('r_members');
  try {
    const r = await api('/members', { token: state.token });
    const members = Array.isArray(r.members) ? r.members : [];
    list.innerHTML = members
      .map((m) => {
        const who =
          esc(shown(m && m.user)) + (m && m.role === 'owner' ? ' · owner' : '') + (m && m.me ? ' (you)' : '');
        const revoke =
          r.youAreOwner === true && !(m && m.me)
            ? `<button class="btn small" data-revoke="${esc(m && m.hash)}">Revoke</button>`
            : '';
        return `<div class="member"><span>${who}</span>${revoke}</div>`;
      })
      .join('');
  } catch (e) {
    list.textContent = 'Could not load members: ' + errorText(e);
  }
}

// The first click on "Revoke" asks again inline; only "Yes, revoke" sends.
function askRevoke(button) {
  const yes = document.createElement('button');
  yes.className = 'btn small danger';
  yes.textContent = 'Yes, revoke';
  yes.dataset.confirm = button.dataset.revoke;
  const no = document.createElement('button');
  no.className = 'btn small';
  no.textContent = 'Cancel';
  no.dataset.cancel = '';
  button.classList.add('hidden');
  button.after(yes, no);
}

function cancelRevoke(cancel) {
  const row = cancel.closest('.member');
  for (const b of row.querySelectorAll('[data-confirm], [data-cancel]')) b.remove();
  row.querySelector('[data-revoke]').classList.remove('hidden');
}

async function revoke(button) {
  button.disabled = true;
  const cancel = button.parentElement.querySelector('[data-cancel]');
  if (cancel) cancel.disabled = true;
  try {
    await api('/revoke', { method: 'POST', token: state.token, body: { hash: button.dataset.confirm } });
    loadMembers();
  } catch (e) {
    $('r_manageHint').textContent = 'Revoke failed: ' + errorText(e);
  }
}

function hideInvite() {
  $('r_inviteOut').classList.add('hidden');
  $('r_link').textContent = '';
  delete $('r_copy').dataset.link;
  setHint('r_copyHint', 'hint', '');
}

async function newInvite() {
  // The old link is gone from the screen as soon as a new one is asked for.
  hideInvite();
  try {
    const r = await api('/invites', { method: 'POST', token: state.token, body: {} });
    const link = inviteLink(r.code, state.repo);
    $('r_link').textContent = link;
    $('r_copy').dataset.link = link;
    const s = readServer(state.url);
    serverNote('r_serverNote', s.error ? null : s, true);
    $('r_inviteOut').classList.remove('hidden');
  } catch (e) {
    $('r_msg').textContent = 'Could not create invite: ' + errorText(e);
  }
}

// The application asks the board for the view token and writes the link.
async function openBoard() {
  try {
    await invoke('open_board');
  } catch (e) {
    let why = errorText(e);
    if ((why === BOARD_SIGNED_OUT || why === BOARD_REMOVED) && state.token) {
      const removed = why === BOARD_REMOVED;
      await handleSignedOut(removed);
      why = removed ? 'Removed from this project' : 'Signed out';
    }
    $('r_msg').textContent = 'Could not open board: ' + shown(why);
  }
}

async function saveIgnore() {
  state.ignore = $('r_ignore').value.trim();
  try {
    await saveConfig();
  } catch (_) {
    return;
  }
  setHint('r_ignoreHint', 'hint ok', '✓ Saved - applies on the next report.');
  refreshRepoBox();
}

async function saveShareLines() {
  const want = $('r_shareLines').checked;
  const { url, token, user, repo_path, ignore } = state;
  try {
    await invoke('save_config', {
      config: { url, token, user, repo_path, ignore, share_lines: want },
    });
  } catch (e) {
    $('r_shareLines').checked = state.share_lines;
    setHint('r_shareLinesHint', 'hint warn', 'Not saved: ' + errorText(e));
    return;
  }
  state.share_lines = want;
  setHint(
    'r_shareLinesHint',
    'hint ok',
    want ? '✓ Line numbers go with the next report.' : '✓ Only paths are sent from the next report.',
  );
}

async function rotate() {
  $('r_manageHint').textContent = 'Rotating…';
  try {
    const r = await api('/rotate', { method: 'POST', token: state.token });
    state.token = str(r.token);
    await saveConfig();
    setHint('r_manageHint', 'hint ok', '✓ New token saved. Any old copy is now dead.');
    loadMembers();
  } catch (e) {
    setHint('r_manageHint', 'hint warn', 'Rotate failed: ' + errorText(e));
  }
}

async function switchProject() {
  const { token, repo_path, repo, user, url } = state;
  state.token = '';
  state.repo_path = '';
  try {
    await saveConfig();
  } catch (e) {
    // Not saved: reporting goes on, so the page must not claim otherwise.
    state.token = token;
    state.repo_path = repo_path;
    $('r_msg').textContent = 'Could not switch project: ' + errorText(e);
    return;
  }
  // The board keeps a member's last list for teammates while they are away; an empty one
  // takes this working copy off the old project's board. Reporting has stopped already,
  // so nothing sends the old list again.
  if (token && url) {
    fetch(base(url) + '/report', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
      body: JSON.stringify({ branch: '', files: [], pathForm: 'raw', repo: repo || '', user: user || '' }),
    }).catch(() => {});
  }
  show('welcome');
  setHint('welcomeMsg', 'warn hidden', ''); // a switch is no sign-out
}

// The reporter found the token refused: the same as a 401 on the page's own requests.
function onStatus(s) {
  if (s && s.signed_out === true && state.token) handleSignedOut(s.removed === true);
  if (s && typeof s === 'object') {
    light = s;
    if (visible('reporting')) showLight();
  }
}

// ---- start-up ----------------------------------------------------------------------

async function start() {
  let c;
  try {
    c = (await invoke('get_config')) || {};
  } catch (_) {
    return; // the welcome screen stays
  }
  state.url = str(c.url);
  state.token = str(c.token);
  state.user = str(c.user);
  state.repo_path = str(c.repo_path);
  state.ignore = str(c.ignore);
  state.share_lines = c.share_lines === true;
  if (state.token && state.repo_path) await showReporting();
  else show('welcome');
  try {
    await window.kelvane.listen('status', onStatus);
    onStatus(await invoke('current_status'));
  } catch (_) {
    // Without the reporter's news the page still learns of a dead token on its own requests.
  }
  followScreenRequests();
}

// The application asks for the share screen when "Open board" finds no board server.
async function takeScreen() {
  let screen;
  try {
    screen = await invoke('take_screen');
  } catch (_) {
    return;
  }
  if (screen !== 'share' || visible('reporting')) return;
  if (!visible('share')) openShare();
  $('s_server').focus();
}

async function followScreenRequests() {
  try {
    await window.kelvane.listen('screen', takeScreen);
  } catch (_) {
    // Asked once below all the same.
  }
  await takeScreen();
}

// The board server guide, opened from a server field; "back" returns to that screen.
let guideFrom = 'share';

function openGuide(e) {
  e.preventDefault();
  guideFrom = document.body.dataset.screen || 'share';
  show('guide');
  window.scrollTo(0, 0);
}

function wire() {
  const on = (id, fn) => $(id).addEventListener('click', fn);
  for (const a of document.querySelectorAll('[data-back]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      show('welcome');
    });
  }
  on('goShare', openShare);
  on('goJoin', openJoin);
  on('s_pick', () => chooseFolder('share'));
  for (const a of document.querySelectorAll('[data-guide]')) a.addEventListener('click', openGuide);
  $('g_back').addEventListener('click', (e) => {
    e.preventDefault();
    show(guideFrom);
  });
  on('s_start', share);
  for (const id of ['s_server', 's_ignore', 'j_ignore', 'j_server']) touchedOnInput(id);
  $('s_server').addEventListener('input', onServerInput);
  $('s_user').addEventListener('input', () => {
    if ($('s_user').value.trim()) clearStatus('s_status', 'name');
  });
  on('sd_copy', () => copyLink($('sd_copy'), 'sd_copyHint', '✓ Copied - send it to your teammate.'));
  on('sd_done', showReporting);
  $('j_invite').addEventListener('input', onInviteInput);
  $('j_server').addEventListener('input', onJoinServerInput);
  $('j_user').addEventListener('input', () => {
    if ($('j_user').value.trim()) clearStatus('j_status', 'name');
  });
  on('j_pick', () => chooseFolder('join'));
  on('j_join', join);
  on('r_invite', newInvite);
  on('r_copy', () => copyLink($('r_copy'), 'r_copyHint', '✓ Copied.'));
  on('r_board', openBoard);
  on('r_switch', switchProject);
  on('r_saveIgnore', saveIgnore);
  $('r_shareLines').addEventListener('change', saveShareLines);
  on('r_rotate', rotate);
  $('r_membersBlock').addEventListener('toggle', onMembersToggle);
  $('r_members').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b || b.disabled) return;
    if (b.hasAttribute('data-revoke')) askRevoke(b);
    else if (b.hasAttribute('data-confirm')) revoke(b);
    else if (b.hasAttribute('data-cancel')) cancelRevoke(b);
  });
  // The reporter's status after each cycle: the reported-file count may have changed.
  Promise.resolve()
    .then(() =>
      window.kelvane.listen('status', () => {
        if (visible('reporting')) refreshRepoBox();
      }),
    )
    .catch(() => {});
  if (COFFEE_URL) {
    const c = $('r_coffee');
    c.classList.remove('hidden');
    c.style.display = 'block';
    c.addEventListener('click', (e) => {
      e.preventDefault();
      invoke('open_external', { url: COFFEE_URL }).catch(() => {});
    });
  }
}

wire();
start();
