// The join screen: joining a project with an invite (a link, or a bare code and a server).

import { api, saveConfig } from './api.js';
import { NOT_A_REPO, chooseFolder, offerFolder } from './folders.js';
import { errorText, parseInvite, readServer, shown, str } from './links.js';
import { DEFAULT_IGNORE, ignoreFrom, showReporting } from './reporting.js';
import { $, clearStatus, fieldError, fill, serverNote, setHint, setStatus, show } from './screens.js';
import { picked, reporter, state } from './state.js';

let joinInvite = null; // decoded invite: {code, repo?, inviteeName?, url?}

export function openJoin() {
  joinInvite = null;
  $('j_inviteField').classList.remove('hidden');
  $('j_title').textContent = 'Join a project';
  if ($('j_user').value.trim() === '') $('j_user').value = state.user;
  fill('j_ignore', state.ignore || DEFAULT_IGNORE);
  describeInvite(null);
  showJoinServer(null);
  show('join');
  // Joining again after a removal: the working copy of before is offered.
  if (state.repo_path && !picked.join) {
    const path = state.repo_path;
    offerFolder({ box: 'j_repoBox', hint: 'j_repoHint' }, path).then((folder) => {
      if (folder && !picked.join && state.repo_path === path) picked.join = folder;
    });
  }
}

export async function pickJoinFolder() {
  const expected = joinInvite ? joinInvite.repo : undefined;
  const folder = await chooseFolder({ box: 'j_repoBox', hint: 'j_repoHint', status: 'j_status' }, expected);
  if (folder !== undefined) picked.join = folder;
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

export function onJoinServerInput() {
  const s = readServer($('j_server').value);
  serverNote('j_serverFieldNote', s.error ? null : s, true);
  setHint('j_serverError', 'hint', '');
  clearStatus('j_status', 'server', 'failed');
}

export function onJoinNameInput() {
  if ($('j_user').value.trim()) clearStatus('j_status', 'name');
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

export function onInviteInput() {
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

export async function join() {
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
  const folder = picked.join;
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
    reporter.status = null; // what the reporter published was about the settings before
    setStatus('j_status', '', false);
    await showReporting();
  } catch (e) {
    setStatus('j_status', 'Failed: ' + errorText(e), true, 'failed');
  }
}
