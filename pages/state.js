// What the Settings page holds of the settings, shared by its screens.

// The saved settings the page works with, and the project's name once known. No board
// server is built in: `url` stays empty until the user (or scripts/run.sh, which writes the
// settings of a first start) chooses one.
export const state = {
  url: '',
  token: '',
  user: '',
  repo_path: '',
  repo: '',
  ignore: '',
  share_lines: false,
};

// The status the reporter last published for the saved settings: {count, light, ...};
// null before the first, and again once the settings name another project.
export const reporter = { status: null };

// The working copies chosen on the share and join screens: {path, repo}, or null.
export const picked = { share: null, join: null };
