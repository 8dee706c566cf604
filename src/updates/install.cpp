// Unpacks a verified package next to the installed application folder and swaps it in.
#include "updates/install.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "base/process.h"
#include "desktop.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;

// Runs `args` (looked up through PATH) with this process's standard streams and waits;
// the exit status, or -1 when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.input = Stream::inherit;
  auto run = run_process(args, options);
  return run ? run->exit_status : -1;
}

bool pkexec_runner(const std::string& command) {
  return run_program({"pkexec", "/bin/sh", "-c", command}) == 0;
}

std::optional<fs::path> make_temp_dir(const fs::path& base, const char* prefix) {
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  std::error_code ec;
  // Extraction refuses to write through symbolic links, so the staging path itself must
  // hold none (the temporary folder may be reached through one).
  fs::path real = fs::canonical(tmpl, ec);
  return ec ? fs::path(tmpl) : real;
}

// Removes a folder tree even where its folders lack write permission for us.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
  if (!ec) return;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path, ec);
}

// Removes the temporary folders when the installation returns.
struct TempDirs {
  std::optional<fs::path> backup;
  std::optional<fs::path> staging;
  bool keep_backup = false;
  ~TempDirs() {
    if (staging) remove_tree(*staging);
    if (backup && !keep_backup) remove_tree(*backup);
  }
};

// The entry path with its first component dropped, or nullopt when it is absolute or
// climbs with "..". Empty for the top-level folder itself.
std::optional<std::string> relative_target(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += '/';
    rest += parts[i];
  }
  return rest;
}

std::string archive_failure(archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return std::string(what) + ": " + (msg != nullptr ? msg : "unknown error");
}

Result<void> extract(std::span<const std::uint8_t> package, const fs::path& staging) {
  archive* in = archive_read_new();
  archive* out = archive_write_disk_new();
  struct Closer {
    archive* in;
    archive* out;
    ~Closer() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } closer{in, out};
  if (in == nullptr || out == nullptr) return Fail("cannot create an archive reader");
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  // Times and rwx bits; no owners, extended attributes, ACLs or file flags. Nothing may be
  // written through a symbolic link, and no path may climb out with "..".
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in, package.data(), package.size()) != ARCHIVE_OK) {
    return Fail(archive_failure(in, "not a gzip-compressed tar archive"));
  }
  archive_entry* entry = nullptr;
  std::vector<char> buffer(std::size_t{32} * 1024);
  while (true) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(archive_failure(in, "unreadable archive entry"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return Fail("archive entry without a path");
    const std::string name = raw_name;
    auto rest = relative_target(name);
    if (!rest) return Fail("unsafe archive path: " + name);
    fs::path target = rest->empty() ? staging : staging / *rest;
    archive_entry_set_pathname(entry, target.c_str());

    auto type = archive_entry_filetype(entry);
    if (const char* raw_link = archive_entry_hardlink(entry); raw_link != nullptr) {
      const std::string link = raw_link;
      auto link_rest = relative_target(link);
      if (!link_rest || link_rest->empty()) return Fail("unsafe archive link: " + link);
      // Only to a regular file this package already made, and with no data of its own:
      // nothing may be written through a link.
      fs::path link_target = staging / *link_rest;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(link_target, ec))) {
        return Fail("archive link to something other than a file: " + link);
      }
      archive_entry_set_hardlink(entry, link_target.c_str());
      archive_entry_set_size(entry, 0);
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Fail("unsupported archive entry type: " + name);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      return Fail(archive_failure(out, "cannot extract"));
    }
    if (archive_entry_size(entry) > 0) {
      while (true) {
        la_ssize_t n = archive_read_data(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return Fail(archive_failure(in, "unreadable archive data"));
        if (archive_write_data(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
          return Fail(archive_failure(out, "cannot write"));
        }
      }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      return Fail(archive_failure(out, "cannot finish"));
    }
  }
  if (archive_write_close(out) != ARCHIVE_OK) {
    return Fail(archive_failure(out, "cannot finish extraction"));
  }
  return Ok();
}

// The authentication prompt belongs to the system's polkit agent, not to this process: the
// command is started and waited for on the installing thread, so that the main loop (tray
// menu, windows, the reporter's tray updates) keeps running while the prompt is open.
Result<void> privileged_replace(const fs::path& bundle, const fs::path& staging,
                                const fs::path& backup, const InstallOptions& options) {
  std::string command = privileged_replace_command(PrivilegedForm::polkit, bundle, staging, backup);
  PrivilegedRunner runner = options.privileged ? options.privileged : pkexec_runner;
  bool ok = false;
  try {
    ok = runner(command);
  } catch (...) {
    ok = false;
  }
  if (!ok) return Fail(std::string(kPrivilegedFailure));
  return Ok();
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [name, ch] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out += ch;
        i += name.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out += '&';
  }
  return out;
}

// The string value of "CFBundleExecutable" in an XML property list.
std::optional<std::string> bundle_executable(const fs::path& plist) {
  std::ifstream in(plist, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return std::nullopt;
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  std::size_t pos = text.find(kKey);
  if (pos == std::string::npos) return std::nullopt;
  pos += kKey.size();
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  constexpr std::string_view kOpen = "<string>";
  if (text.compare(pos, kOpen.size(), kOpen) != 0) return std::nullopt;
  pos += kOpen.size();
  std::size_t end = text.find("</string>", pos);
  if (end == std::string::npos) return std::nullopt;
  std::string value = xml_unescape(std::string_view(text).substr(pos, end - pos));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string privileged_replace_command(PrivilegedForm form, const fs::path& bundle,
                                       const fs::path& staging, const fs::path& backup) {
  std::string b = shell_quote(bundle.string());
  std::string s = shell_quote(staging.string());
  std::string old = shell_quote((backup / "current_app").string());
  std::string command = "mv -f -- " + b + " " + old + " || exit 1; if mv -f -- " + s + " " + b +
                        "; then rm -rf -- " + old + "; else mv -f -- " + old + " " + b +
                        "; exit 1; fi";
  if (form == PrivilegedForm::polkit) return command;
  return "do shell script " + applescript_string(command) + " with administrator privileges";
}

Result<void> install_package(const fs::path& bundle, std::span<const std::uint8_t> package,
                             Desktop& /*desktop*/, const InstallOptions& options) {
  std::error_code ec;
  fs::path base = options.temp_dir.empty() ? fs::temp_directory_path(ec) : options.temp_dir;
  if (ec) return Fail("no temporary folder: " + ec.message());
  TempDirs dirs;
  dirs.backup = make_temp_dir(base, "kelvane-update-backup-");
  if (!dirs.backup) return Fail("cannot create the backup folder");
  dirs.staging = make_temp_dir(base, "kelvane-update-staging-");
  if (!dirs.staging) return Fail("cannot create the staging folder");

  if (auto extracted = extract(package, *dirs.staging); !extracted) return extracted;

  fs::path old = *dirs.backup / "current_app";
  if (::rename(bundle.c_str(), old.c_str()) == 0) {
    if (fs::exists(fs::symlink_status(bundle, ec))) fs::remove_all(bundle, ec);
    if (options.before_final_rename) options.before_final_rename();
    if (::rename(dirs.staging->c_str(), bundle.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      if (::rename(old.c_str(), bundle.c_str()) != 0) {
        // Never delete the only copy of the application.
        dirs.keep_backup = true;
        return Fail("cannot move the new app into place (" + reason +
                    ") nor the old one back; it is kept at " + old.string());
      }
      return Fail("cannot move the new app into place: " + reason);
    }
    dirs.staging.reset();
  } else if (errno == EACCES || errno == EPERM) {
    auto replaced = privileged_replace(bundle, *dirs.staging, *dirs.backup, options);
    if (!replaced) return replaced;
    if (!fs::exists(*dirs.staging, ec)) dirs.staging.reset();
  } else {
    return Fail("cannot move the installed app aside: " + std::string(std::strerror(errno)));
  }

  run_program({"touch", bundle.string()});
  return Ok();
}

fs::path relaunch_program(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    if (auto name = bundle_executable(dir.parent_path() / "Info.plist")) return dir / *name;
  }
  return executable;
}

void relaunch(Desktop& desktop, const fs::path& executable, const std::vector<std::string>& args) {
  desktop.restart(relaunch_program(executable).string(), args);
  std::abort();  // restart never returns
}

}  // namespace kelvane::updates
