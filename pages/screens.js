// The Settings page's screens and the helpers its fields and status lines share.

export const $ = (id) => document.getElementById(id);

const LOOPBACK_NOTE =
  'This board server is only reachable from this computer; teammates on other machines need ' +
  'a server they can reach. See "Your team\'s board server" in the README.';
const PLAIN_HTTP_NOTE = 'The connection to this server is not encrypted.';

export function show(id) {
  for (const s of document.querySelectorAll('body > section')) s.classList.add('hidden');
  $(id).classList.remove('hidden');
  document.body.dataset.screen = id;
}

export const visible = (id) => !$(id).classList.contains('hidden');

export function setHint(id, cls, message) {
  const el = $(id);
  el.className = cls;
  el.textContent = message;
}

// Sets a status line. `cause` names what a warning is about ("name", "folder", "server",
// "invite", "failed"), so that the line can be cleared once that is put right.
export function setStatus(id, message, warn, cause) {
  const el = $(id);
  el.className = warn ? 'status warn' : 'status ok';
  el.textContent = message;
  el.dataset.cause = (warn && cause) || '';
  // The line sits under the button that caused it, which may be scrolled off.
  if (message && visible(el.closest('section').id)) el.scrollIntoView({ block: 'nearest' });
}

// Empties a status line that shows a warning for one of `causes`.
export function clearStatus(id, ...causes) {
  const el = $(id);
  if (!causes.includes(el.dataset.cause)) return;
  el.className = 'status';
  el.textContent = '';
  el.dataset.cause = '';
}

// Refuses what a field holds: the reason under the field, which gets the focus.
export function fieldError(fieldId, errorId, message) {
  setHint(errorId, 'hint warn', message);
  $(fieldId).focus();
  $(errorId).scrollIntoView({ block: 'nearest' });
}

// A field that the page fills from the settings until the user types into it.
export function fill(id, value) {
  const el = $(id);
  if (el.dataset.touched !== '1') el.value = value;
}

export function touchedOnInput(id) {
  $(id).addEventListener('input', () => {
    $(id).dataset.touched = '1';
  });
}

// The note shown beside a server (as readServer reads it, or null): reachable from this
// computer only, or not encrypted.
export function serverNote(id, server, withLoopback) {
  if (server && server.loopback && withLoopback) setHint(id, 'hint warn', LOOPBACK_NOTE);
  else if (server && server.plain) setHint(id, 'hint warn', PLAIN_HTTP_NOTE);
  else setHint(id, 'hint', '');
}

// Copies the link a copy button holds, then says so under it.
export async function copyLink(button, hintId, message) {
  try {
    await navigator.clipboard.writeText(button.dataset.link || '');
  } catch (_) {
    return;
  }
  setHint(hintId, 'hint ok', message);
}

// ---- the board server guide --------------------------------------------------------

// Opened from a server field; "back" returns to that screen.
let guideFrom = 'share';

export function openGuide(e) {
  e.preventDefault();
  guideFrom = document.body.dataset.screen || 'share';
  show('guide');
  window.scrollTo(0, 0);
}

export function closeGuide(e) {
  e.preventDefault();
  show(guideFrom);
}
