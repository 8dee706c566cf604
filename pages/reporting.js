// The reporting screen: the project being reported, its light, the privacy patterns and
// the switch for sharing changed lines, opening the board, and switching project.

import { handleSignedOut, invoke, isBoard, reportNothing, saveConfig } from './api.js';
import { showFolder } from './folders.js';
import { hideInvite } from './invites.js';
import { errorText, readServer, shown, str } from './links.js';
import { loadMembers } from './members.js';
import { $, setHint, show, visible } from './screens.js';
import { reporter, state } from './state.js';

// What open_board rejects with when the board refused the token, and when it refused it
// because the project's owner removed the user.
const BOARD_SIGNED_OUT = 'Session expired';
const BOARD_REMOVED = 'Removed from this project';

// ---- privacy patterns --------------------------------------------------------------

// The privacy patterns offered before the first report when none are saved yet.
export const DEFAULT_IGNORE = '.env*, *.pem, *.key, id_rsa*, secrets/';

// The privacy patterns from a share or join screen field. The saved text is kept as it is
// when the field still says the same.
export function ignoreFrom(id) {
  const typed = $(id).value.trim();
  return typed === state.ignore.trim() ? state.ignore : typed;
}

export async function saveIgnore() {
  state.ignore = $('r_ignore').value.trim();
  try {
    await saveConfig();
  } catch (_) {
    return;
  }
  setHint('r_ignoreHint', 'hint ok', '✓ Saved - applies on the next report.');
  refreshRepoBox();
}

export async function saveShareLines() {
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
    want
      ? '✓ Line numbers of files a teammate changes too go with the next report.'
      : '✓ Only paths are sent from the next report.',
  );
}

// ---- the screen --------------------------------------------------------------------

let repoBoxSeq = 0;

// Shows the working copy with its reported-file count; a failure leaves the box as it was.
export function refreshRepoBox() {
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
  const light = reporter.status;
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

export async function showReporting() {
  showReportingMessage();
  showLight();
  refreshRepoBox();
  $('r_ignore').value = state.ignore;
  $('r_shareLines').checked = state.share_lines;
  hideInvite();
  show('reporting');
  loadMembers();
}

// The application asks the board for the view token and writes the link.
export async function openBoard() {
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

export async function switchProject() {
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
  // Reporting has stopped already, so nothing sends the old list again.
  if (token && url) reportNothing(url, token, repo, user);
  show('welcome');
  setHint('welcomeMsg', 'warn hidden', ''); // a switch is no sign-out
}

// The reporter's status after each cycle. A refused token is the same as a 401 on the
// page's own requests.
export function onStatus(s) {
  if (s && s.signed_out === true && state.token) handleSignedOut(s.removed === true);
  if (s && typeof s === 'object') {
    reporter.status = s;
    if (visible('reporting')) showLight();
  }
}

// The reported-file count may have changed with any report.
export function onReport() {
  if (visible('reporting')) refreshRepoBox();
}
