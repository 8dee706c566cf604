// Choosing and showing a working copy: the share and join screens' folder choice, and the
// repository boxes.

import { invoke } from './api.js';
import { str, shown } from './links.js';
import { $, clearStatus, setHint } from './screens.js';
import { state } from './state.js';

export const NOT_A_REPO = '✗ This folder is not a git repository.';

// Fills a repository box: the repository line (when the folder is one) and the path.
export function showFolder(boxId, path, info, counted) {
  const box = $(boxId);
  const lines = [];
  if (info.repo) {
    const line = document.createElement('div');
    line.className = 'name';
    line.textContent = `${str(info.repo)}  ·  ${info.branch || '?'}  ·  ${str(info.dirty)} ${counted}`;
    lines.push(line);
  }
  const where = document.createElement('div');
  where.className = 'path';
  where.textContent = path;
  lines.push(where);
  box.replaceChildren(...lines);
  box.classList.remove('hidden');
}

// Folder choice and inspection. Returns {path, repo} (repo empty for a folder that is not a
// git repository), or null when the user cancelled; throws when the chooser or the
// inspection failed (the caller keeps its old choice).
async function pickInto(boxId, hintId, expectedRepo) {
  const path = await invoke('pick_folder');
  if (!path) {
    $(boxId).classList.add('hidden');
    $(boxId).replaceChildren();
    setHint(hintId, 'hint', '');
    return null;
  }
  return inspectInto(boxId, hintId, expectedRepo, path);
}

// Inspects `path` and shows it in the box, as a choice of the user's would be.
async function inspectInto(boxId, hintId, expectedRepo, path) {
  const asked = (await invoke('repo_info', { path, ignore: state.ignore })) || {};
  // A folder inside a working copy stands for the working copy's top folder.
  const top = typeof asked.top === 'string' && asked.top ? asked.top : String(path);
  const info = asked;
  showFolder(boxId, top, info, 'dirty file(s)');
  if (!info.repo) {
    setHint(hintId, 'hint warn', NOT_A_REPO);
  } else if (expectedRepo && info.repo !== expectedRepo) {
    setHint(
      hintId,
      'hint warn',
      `⚠ This folder is "${str(info.repo)}" but the invite is for "${shown(expectedRepo)}". Pick the matching repo.`,
    );
  } else {
    setHint(hintId, 'hint ok', '✓ Looks good.');
  }
  return { path: top, repo: str(info.repo) };
}

// The folder choice of a screen, whose box, hint and status line are named. Resolves with
// the new choice ({path, repo}, or null when the user cancelled), or undefined when the
// chooser or the inspection failed: the previous choice stays.
export async function chooseFolder({ box, hint, status }, expectedRepo) {
  let folder;
  try {
    folder = await pickInto(box, hint, expectedRepo);
  } catch (_) {
    return undefined;
  }
  if (folder) clearStatus(status, 'failed', ...(folder.repo ? ['folder'] : []));
  return folder;
}

// Offers a folder chosen before (the working copy of a project the user was removed from)
// as the screen's choice. Resolves with {path, repo}, or undefined when it cannot be read.
export async function offerFolder({ box, hint }, path, expectedRepo) {
  try {
    return await inspectInto(box, hint, expectedRepo, path);
  } catch (_) {
    return undefined;
  }
}
