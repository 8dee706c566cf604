// The Settings page's calls to the native side and to the board server.
//
// Page API. The Settings window injects one global object, `window.kelvane`, into every
// page of the application's own origin (kelvane://app) before any page script runs. The
// pages use it, and nothing else native. This block is its contract; the native side is
// src/settings_window/page_api.js (the object), src/settings_window/command_bridge.cpp
// (requests) and src/shell/commands.cpp (the commands).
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

import { base, shown } from './links.js';
import { setHint, show } from './screens.js';
import { state } from './state.js';

// How long the board server check may take before the address counts as not answering.
const HEALTH_TIMEOUT_MS = 10000;

// The board's refusal of a removed member's token, and what the welcome screen then says.
const REMOVED_ERROR = 'removed from this project';
const REMOVED_NOTICE =
  'You were removed from this project. Ask the owner for a new invite, or start sharing again.';
const SIGNED_OUT_NOTICE =
  'You were signed out of this project. Re-join with a fresh invite, or start sharing again, to reconnect.';

// ---- the native side ---------------------------------------------------------------

export function invoke(command, args) {
  return window.kelvane.invoke(command, args || {});
}

export function listen(event, handler) {
  return window.kelvane.listen(event, handler);
}

export function saveConfig() {
  const { url, token, user, repo_path, ignore } = state;
  return invoke('save_config', { config: { url, token, user, repo_path, ignore } });
}

// The board refused the token: the project is left, and the welcome screen says why.
// `removed`: the project's owner removed the user (the board says so in its refusal).
export async function handleSignedOut(removed) {
  // The folder stays: joining the project again offers it.
  state.token = '';
  try {
    await saveConfig();
  } catch (_) {
    // The token is dead either way; the notice below still tells the user.
  }
  show('welcome');
  setHint('welcomeMsg', 'warn', removed ? REMOVED_NOTICE : SIGNED_OUT_NOTICE);
}

// ---- the board server --------------------------------------------------------------

// Whether a kelvane board server answers at `server`.
export async function isBoard(server) {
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

// A request to the board server (the saved one unless `server` names another). Resolves
// with the answer's JSON object; throws an Error with the text to show. A 401 on a request
// with the token leaves the project (handleSignedOut).
export async function api(path, { method = 'GET', token, body, server = state.url } = {}) {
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

// Leaving a project: the board keeps a member's last list for teammates while they are
// away; an empty one takes this working copy off the project's board. Nothing waits for it.
export function reportNothing(server, token, repo, user) {
  fetch(base(server) + '/report', {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
    body: JSON.stringify({ branch: '', files: [], pathForm: 'raw', repo: repo || '', user: user || '' }),
  }).catch(() => {});
}
