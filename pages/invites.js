// Invites from the reporting screen: a new one-time link for the project.

import { api } from './api.js';
import { errorText, inviteLink, readServer } from './links.js';
import { $, serverNote, setHint } from './screens.js';
import { state } from './state.js';

export function hideInvite() {
  $('r_inviteOut').classList.add('hidden');
  $('r_link').textContent = '';
  delete $('r_copy').dataset.link;
  setHint('r_copyHint', 'hint', '');
}

export async function newInvite() {
  // The old link is gone from the screen as soon as a new one is asked for.
  hideInvite();
  try {
    const r = await api('/invites', { method: 'POST', token: state.token, body: {} });
    const link = inviteLink(state.url, r.code, state.repo);
    $('r_link').textContent = link;
    $('r_copy').dataset.link = link;
    const s = readServer(state.url);
    serverNote('r_serverNote', s.error ? null : s, true);
    $('r_inviteOut').classList.remove('hidden');
  } catch (e) {
    $('r_msg').textContent = 'Could not create invite: ' + errorText(e);
  }
}
