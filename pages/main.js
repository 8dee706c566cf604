// Settings page script: the share / join wizard and the reporting screen, wired to the
// page. The page API it talks to is described in api.js.

import { listen } from './api.js';
import { newInvite } from './invites.js';
import { onInviteInput, onJoinNameInput, onJoinServerInput, join, openJoin, pickJoinFolder } from './join.js';
import { onMembersClick, onMembersToggle, rotate } from './members.js';
import { onReport, openBoard, saveIgnore, saveShareLines, showReporting, switchProject } from './reporting.js';
import { $, closeGuide, copyLink, openGuide, show, touchedOnInput } from './screens.js';
import { onNameInput, onServerInput, openShare, pickShareFolder, share, shareAnyway } from './share.js';
import { start } from './startup.js';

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
  on('s_pick', pickShareFolder);
  for (const a of document.querySelectorAll('[data-guide]')) a.addEventListener('click', openGuide);
  $('g_back').addEventListener('click', closeGuide);
  on('s_start', () => share());
  on('s_anyway', shareAnyway);
  for (const id of ['s_server', 's_ignore', 'j_ignore', 'j_server']) touchedOnInput(id);
  $('s_server').addEventListener('input', onServerInput);
  $('s_user').addEventListener('input', onNameInput);
  on('sd_copy', () => copyLink($('sd_copy'), 'sd_copyHint', '✓ Copied - send it to your teammate.'));
  on('sd_done', showReporting);
  $('j_invite').addEventListener('input', onInviteInput);
  $('j_server').addEventListener('input', onJoinServerInput);
  $('j_user').addEventListener('input', onJoinNameInput);
  on('j_pick', pickJoinFolder);
  on('j_join', join);
  on('r_invite', newInvite);
  on('r_copy', () => copyLink($('r_copy'), 'r_copyHint', '✓ Copied.'));
  on('r_board', openBoard);
  on('r_switch', switchProject);
  on('r_saveIgnore', saveIgnore);
  $('r_shareLines').addEventListener('change', saveShareLines);
  on('r_rotate', rotate);
  $('r_membersBlock').addEventListener('toggle', onMembersToggle);
  $('r_members').addEventListener('click', onMembersClick);
  // The reporter's status after each cycle.
  Promise.resolve()
    .then(() => listen('status', onReport))
    .catch(() => {});
}

wire();
start();
