// The Settings page's start: the saved settings, the first screen, and what the
// application asks of the page while it is open.

import { invoke, listen } from './api.js';
import { str } from './links.js';
import { onStatus, showReporting } from './reporting.js';
import { $, show, visible } from './screens.js';
import { openShare } from './share.js';
import { state } from './state.js';

export async function start() {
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
    await listen('status', onStatus);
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
    await listen('screen', takeScreen);
  } catch (_) {
    // Asked once below all the same.
  }
  await takeScreen();
}
