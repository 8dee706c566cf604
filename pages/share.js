// The share screen: a new project on a board server, and its first invite.

import { api, isBoard, saveConfig } from './api.js';
import { NOT_A_REPO, chooseFolder } from './folders.js';
import { errorText, inviteLink, readServer, shown, str } from './links.js';
import { DEFAULT_IGNORE, ignoreFrom } from './reporting.js';
import { $, clearStatus, fieldError, fill, serverNote, setHint, setStatus, show } from './screens.js';
import { picked, reporter, state } from './state.js';

export function openShare() {
  if ($('s_user').value.trim() === '') $('s_user').value = state.user;
  fill('s_server', state.url);
  fill('s_ignore', state.ignore || DEFAULT_IGNORE);
  onServerInput();
  show('share');
}

export async function pickShareFolder() {
  const folder = await chooseFolder({ box: 's_repoBox', hint: 's_repoHint', status: 's_status' });
  if (folder !== undefined) picked.share = folder;
  forgetAnyway();
}

// "Share a separate project anyway" holds for the folder and board it was offered for.
function forgetAnyway() {
  $('s_anyway').classList.add('hidden');
  $('s_anyway').dataset.for = '';
}

export function shareAnyway() {
  $('s_anyway').classList.add('hidden');
  share(true);
}

// Whether the board already has a project of this repository; false when it cannot say (a
// board from before the question was known answers 404).
async function sharedAlready(url, repo) {
  try {
    const r = await api('/exists', { method: 'POST', body: { repo }, server: url });
    return r.exists === true;
  } catch (_) {
    return false;
  }
}

// The note under the field follows the address as it is typed: a board on this computer
// is said to be one before anybody is invited to it.
export function onServerInput() {
  const s = readServer($('s_server').value);
  serverNote('s_serverNote', s.error ? null : s, true);
  setHint('s_serverError', 'hint', '');
  clearStatus('s_status', 'server', 'failed', 'shared');
  forgetAnyway();
}

export function onNameInput() {
  if ($('s_user').value.trim()) clearStatus('s_status', 'name');
}

export async function share(anyway = false) {
  const name = $('s_user').value.trim();
  if (!name) return setStatus('s_status', 'Add your name.', true, 'name');
  const folder = picked.share;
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
  // Two projects of one repository on one board split the team without a word: asked first.
  const target = server.url + '\n' + folder.repo;
  if (!(anyway && $('s_anyway').dataset.for === target) && (await sharedAlready(server.url, folder.repo))) {
    setStatus(
      's_status',
      `kelvane already tracks ${shown(folder.repo)} on this board. Ask a teammate for an invite.`,
      true,
      'shared',
    );
    $('s_anyway').dataset.for = target;
    $('s_anyway').classList.remove('hidden');
    $('s_anyway').scrollIntoView({ block: 'nearest' });
    return;
  }
  forgetAnyway();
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
    reporter.status = null; // what the reporter published was about the settings before
    const link = inviteLink(state.url, r.code, state.repo, inviteeName);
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
