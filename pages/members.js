// The reporting screen's members list, revoking a member, clearing an away member's
// changes, and rotating the own token.

import { api, saveConfig } from './api.js';
import { errorText, esc, shown, str } from './links.js';
import { $, setHint, visible } from './screens.js';
import { state } from './state.js';

// How often the open members list is loaded again.
const MEMBERS_REFRESH_MS = 20000;

let membersTimer = null;

export function onMembersToggle() {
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

export async function loadMembers() {
  const list = $('r_members');
  try {
    const r = await api('/members', { token: state.token });
    const members = Array.isArray(r.members) ? r.members : [];
    list.innerHTML = members
      .map((m) => {
        const who =
          esc(shown(m && m.user)) + (m && m.role === 'owner' ? ' · owner' : '') + (m && m.me ? ' (you)' : '');
        const owner = r.youAreOwner === true && !(m && m.me);
        const away = m && m.state === 'away' ? ' · away' : '';
        // Work merged by a squash, or thrown away, shows no commit the light could follow:
        // the owner clears it, and it comes back when that member reports again.
        const clear =
          owner && away
            ? `<button class="btn small" data-clear="${esc(m.hash)}">Clear ${esc(
                shown(m.user),
              )}'s changes</button>`
            : '';
        const revoke = owner ? `<button class="btn small" data-revoke="${esc(m && m.hash)}">Revoke</button>` : '';
        return `<div class="member"><span>${who}${away}</span>${clear}${revoke}</div>`;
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

async function clearChanges(button) {
  button.disabled = true;
  try {
    await api('/clear', { method: 'POST', token: state.token, body: { hash: button.dataset.clear } });
    setHint('r_manageHint', 'hint ok', '✓ Cleared. They come back when that teammate reports again.');
    loadMembers();
  } catch (e) {
    button.disabled = false;
    setHint('r_manageHint', 'hint warn', 'Clear failed: ' + errorText(e));
  }
}

// A click in the members list: on "Clear …'s changes", "Revoke", "Yes, revoke" or "Cancel".
export function onMembersClick(e) {
  const b = e.target.closest('button');
  if (!b || b.disabled) return;
  if (b.hasAttribute('data-clear')) clearChanges(b);
  else if (b.hasAttribute('data-revoke')) askRevoke(b);
  else if (b.hasAttribute('data-confirm')) revoke(b);
  else if (b.hasAttribute('data-cancel')) cancelRevoke(b);
}

export async function rotate() {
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
