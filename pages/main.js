// Settings page script: the share / join wizard and the reporting screen.
//
// Page API. The desktop shell injects one global object, `window.kelvane`, into every
// page of the application's own origin before any page script runs. The pages use it,
// and nothing else native:
//
//   kelvane.invoke(command, args) -> Promise
//     `args` is a plain object of named arguments (may be left out: same as {}).
//     Resolves with the command's JSON result as a JavaScript value (null for commands
//     that answer nothing). Rejects with the command's error text, a string.
//   kelvane.listen(event, handler) -> Promise
//     Subscribes `handler` to a native event; `handler(payload)` is called with the
//     event's JSON payload as a JavaScript value (for "status": {count, light}).
//     Resolves once subscribed; rejects with an error text when it cannot subscribe.
//   kelvane.window.beginMove() -> Promise
//   kelvane.window.beginResize("bottom-right") -> Promise
//     Start a native move, or a resize from the bottom-right corner, of the page's own
//     window, for the mouse press being handled. Resolve null; reject with an error text
//     when refused.
//   data-drag-region (element attribute)
//     A left-button press aimed at the marked element itself (not at one of its
//     children) starts a native window move; a double click on it toggles maximize.
//
// The board server is called directly with fetch, across origins.

'use strict';

// The board server used until the user names another: the default_url of kelvane.json.
const DEFAULT_URL = 'https://kelvane.tallowmere.com';
// Donation link; empty keeps the link hidden.
const COFFEE_URL = '';

const state = { url: DEFAULT_URL, token: '', user: '', repo_path: '', repo: '', ignore: '' };

let shareFolder = null; // {path, repo} chosen on the share screen
let joinFolder = null; // {path, repo} chosen on the join screen
let joinInvite = null; // decoded invite: {code, repo?, inviteeName?, url?}

const $ = (id) => document.getElementById(id);
const str = (v) => (v === undefined || v === null ? '' : String(v));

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

function boardLink(viewToken, user) {
  return linkFor({ t: str(viewToken), u: str(user) });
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
}

function setStatus(id, message, warn) {
  const el = $(id);
  el.className = warn ? 'status warn' : 'status ok';
  el.textContent = message;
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

// ---- board server ------------------------------------------------------------------

async function api(path, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = 'Bearer ' + token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(state.url.replace(/\/$/, '') + path, init);
  let data;
  try {
    data = JSON.parse(await res.text());
  } catch (_) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (res.status === 401 && token) {
    await handleExpired();
    throw new Error('Session expired');
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error(data.error ? str(data.error) : `HTTP ${res.status}`);
  }
  return data;
}

async function handleExpired() {
  state.token = '';
  state.repo_path = '';
  try {
    await saveConfig();
  } catch (_) {
    // The token is dead either way; the notice below still tells the user.
  }
  show('welcome');
  setHint(
    'welcomeMsg',
    'warn',
    'Your session expired. Start sharing again, or re-join with a fresh invite, to reconnect.',
  );
}

// Folder choice and inspection. Returns {path, repo}, or null when the user cancelled;
// throws when the chooser or the inspection failed (the caller keeps its old choice).
async function pickInto(boxId, hintId, expectedRepo) {
  const path = await invoke('pick_folder');
  if (!path) return null;
  const info = (await invoke('repo_info', { path, ignore: state.ignore })) || {};
  const box = $(boxId);
  box.textContent = `${str(info.repo)}  ·  ${info.branch || '?'}  ·  ${str(info.dirty)} dirty file(s)`;
  box.classList.remove('hidden');
  if (expectedRepo && info.repo !== expectedRepo) {
    setHint(
      hintId,
      'hint warn',
      `⚠ This folder is "${str(info.repo)}" but the invite is for "${expectedRepo}". Pick the matching repo.`,
    );
  } else {
    setHint(hintId, 'hint ok', '✓ Looks good.');
  }
  return { path: String(path), repo: str(info.repo) };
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

async function share() {
  const name = $('s_user').value.trim();
  if (!name) return setStatus('s_status', 'Add your name.', true);
  const folder = shareFolder;
  if (!folder) return setStatus('s_status', 'Pick the project folder.', true);
  const inviteeName = $('s_invitee').value.trim();
  setStatus('s_status', 'Creating project…', false);
  try {
    const r = await api('/projects', {
      method: 'POST',
      body: { repo: folder.repo, user: name, inviteeName },
    });
    state.token = str(r.token);
    state.user = name;
    state.repo = str(r.repo);
    state.repo_path = folder.path;
    await saveConfig();
    const link = inviteLink(r.code, state.repo, inviteeName);
    $('sd_msg').textContent = `Tracking ${state.repo}. Send this one-time invite to ${
      inviteeName || 'your teammate'
    }:`;
    $('sd_link').textContent = link;
    $('sd_copy').dataset.link = link;
    show('shareDone');
  } catch (e) {
    setStatus('s_status', 'Failed: ' + errorText(e), true);
  }
}

// ---- join --------------------------------------------------------------------------

function openJoin() {
  joinInvite = null;
  $('j_inviteField').classList.remove('hidden');
  $('j_title').textContent = 'Join a project';
  show('join');
}

function onInviteInput() {
  const p = parseInvite($('j_invite').value);
  if (!p || !p.code) return;
  joinInvite = p;
  if (p.inviteeName && $('j_user').value.trim() === '') $('j_user').value = str(p.inviteeName);
  setHint('j_repoHint', 'hint', p.repo ? `Invite is for ${p.repo}. Pick that folder.` : '');
}

async function join() {
  let invite = joinInvite && joinInvite.code ? joinInvite : null;
  if (!invite) {
    const p = parseInvite($('j_invite').value);
    if (!p || !p.code) return setStatus('j_status', 'Paste a valid invite first.', true);
    invite = joinInvite = p;
  }
  const name = $('j_user').value.trim() || str(invite.inviteeName).trim();
  if (!name) return setStatus('j_status', 'Add your name.', true);
  const folder = joinFolder;
  if (!folder) return setStatus('j_status', 'Pick the repo folder.', true);
  setStatus('j_status', 'Joining…', false);
  try {
    const r = await api('/join', { method: 'POST', body: { code: invite.code, user: name } });
    state.token = str(r.token);
    state.user = str(r.user) || name;
    state.repo = str(r.repo);
    state.repo_path = folder.path;
    await saveConfig();
    await showReporting();
  } catch (e) {
    setStatus('j_status', 'Failed: ' + errorText(e), true);
  }
}

// ---- reporting ---------------------------------------------------------------------

async function showReporting() {
  $('r_msg').textContent = `${state.repo || '(repo)'} as ${state.user || '(you)'} - check the menu bar.`;
  if (state.repo_path) {
    invoke('repo_info', { path: state.repo_path, ignore: state.ignore }).then(
      (info) => {
        if (!info) return;
        const box = $('r_repoBox');
        box.textContent = `${str(info.repo)}  ·  ${info.branch || '?'}  ·  ${str(info.dirty)} reported file(s)`;
        box.classList.remove('hidden');
      },
      () => {},
    );
  }
  $('r_ignore').value = state.ignore;
  $('r_inviteOut').classList.add('hidden');
  show('reporting');
  loadMembers();
}

async function loadMembers() {
  const list = $('r_members');
  try {
    const r = await api('/members', { token: state.token });
    const members = Array.isArray(r.members) ? r.members : [];
    list.innerHTML = members
      .map((m) => {
        const who =
          esc(m && m.user) + (m && m.role === 'owner' ? ' · owner' : '') + (m && m.me ? ' (you)' : '');
        const revoke =
          r.youAreOwner === true && !(m && m.me)
            ? `<button class="btn" style="padding:4px 10px;font-size:12px" data-revoke="${esc(m && m.hash)}">Revoke</button>`
            : '';
        return `<div class="member"><span>${who}</span>${revoke}</div>`;
      })
      .join('');
  } catch (e) {
    list.textContent = 'Could not load members: ' + errorText(e);
  }
}

async function revoke(button) {
  button.disabled = true;
  try {
    await api('/revoke', { method: 'POST', token: state.token, body: { hash: button.dataset.revoke } });
    loadMembers();
  } catch (e) {
    $('r_manageHint').textContent = 'Revoke failed: ' + errorText(e);
  }
}

async function newInvite() {
  try {
    const r = await api('/invites', { method: 'POST', token: state.token, body: {} });
    const link = inviteLink(r.code, state.repo);
    $('r_link').textContent = link;
    $('r_copy').dataset.link = link;
    $('r_copyHint').textContent = '';
    $('r_inviteOut').classList.remove('hidden');
  } catch (e) {
    $('r_msg').textContent = 'Could not create invite: ' + errorText(e);
  }
}

async function openBoard() {
  try {
    const r = await api('/viewtoken', { method: 'POST', token: state.token });
    await invoke('open_external', { url: boardLink(r.token, state.user) });
  } catch (e) {
    $('r_msg').textContent = 'Could not open board: ' + errorText(e);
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
  const { token, repo_path } = state;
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
  show('welcome');
  setHint('welcomeMsg', 'warn hidden', ''); // a switch is no expired session
}

// The reporter found the token refused: the same as a 401 on the page's own requests.
function onStatus(s) {
  if (s && s.signed_out === true && state.token) handleExpired();
}

// ---- start-up ----------------------------------------------------------------------

async function start() {
  let c;
  try {
    c = (await invoke('get_config')) || {};
  } catch (_) {
    return; // the welcome screen stays
  }
  state.url = str(c.url) || DEFAULT_URL;
  state.token = str(c.token);
  state.user = str(c.user);
  state.repo_path = str(c.repo_path);
  state.ignore = str(c.ignore);
  if (state.token && state.repo_path) await showReporting();
  else show('welcome');
  try {
    await window.kelvane.listen('status', onStatus);
    onStatus(await invoke('current_status'));
  } catch (_) {
    // Without the reporter's news the page still learns of a dead token on its own requests.
  }
}

function wire() {
  const on = (id, fn) => $(id).addEventListener('click', fn);
  for (const a of document.querySelectorAll('[data-back]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      show('welcome');
    });
  }
  on('goShare', () => show('share'));
  on('goJoin', openJoin);
  on('s_pick', async () => {
    try {
      shareFolder = await pickInto('s_repoBox', 's_repoHint');
    } catch (_) {
      // keep the previous choice
    }
  });
  on('s_start', share);
  on('sd_copy', () => copyLink($('sd_copy'), 'sd_copyHint', '✓ Copied - send it to your teammate.'));
  on('sd_done', showReporting);
  $('j_invite').addEventListener('input', onInviteInput);
  on('j_pick', async () => {
    try {
      joinFolder = await pickInto('j_repoBox', 'j_repoHint', joinInvite && joinInvite.repo);
    } catch (_) {
      // keep the previous choice
    }
  });
  on('j_join', join);
  on('r_invite', newInvite);
  on('r_copy', () => copyLink($('r_copy'), 'r_copyHint', '✓ Copied.'));
  on('r_board', openBoard);
  on('r_switch', switchProject);
  on('r_saveIgnore', saveIgnore);
  on('r_rotate', rotate);
  $('r_members').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-revoke]');
    if (b && !b.disabled) revoke(b);
  });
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
