// The names git gives a working copy: the repository identity, the branch, the top folder.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

// One line of git's output without its line end; everything else is kept as it is.
std::string_view without_line_end(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.ends_with('\r')) out.remove_suffix(1);
  return out;
}

// The path part of an identity: no leading or trailing "/", no final ".git".
std::string_view tidy_path(std::string_view path) {
  auto strip_slashes = [&path] {
    while (path.ends_with('/')) path.remove_suffix(1);
  };
  strip_slashes();
  if (path.ends_with(".git")) path.remove_suffix(4);
  strip_slashes();
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// A local path: as earlier versions named it (the first ":" made a "/", ".git" dropped),
// so that such a project keeps its identity.
std::string local_identity(std::string_view path) {
  std::string id(path);
  if (auto colon = id.find(':'); colon != std::string::npos) id[colon] = '/';
  if (id.ends_with(".git")) id.resize(id.size() - 4);
  return id;
}

}  // namespace

std::string identity_from_remote(std::string_view address) {
  address = std::string_view(address).substr(0, address.find_first_of("\r\n"));
  const std::size_t scheme_end = address.find("://");
  const bool has_scheme =
      scheme_end != std::string_view::npos && scheme_end > 0 &&
      address.substr(0, scheme_end).find_first_of("/@:") == std::string_view::npos;
  if (has_scheme) {
    const std::string scheme = ascii_lower(address.substr(0, scheme_end));
    std::string_view rest = address.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // User and password end at the last "@" of the authority.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {  // [IPv6]:port
      if (auto close = host.find(']'); close != std::string_view::npos) {
        host = host.substr(0, close + 1);
      }
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    if (scheme == "file" || host.empty()) {
      // file:///srv/git/p.git names the local path /srv/git/p.git.
      return local_identity(path);
    }
    std::string id(host);
    const std::string_view tidy = tidy_path(path);
    if (!tidy.empty()) id.append("/").append(tidy);
    return id;
  }
  // git's scp-like form [user@]host:path: a ":" before any "/".
  const std::size_t colon = address.find(':');
  const std::size_t slash = address.find('/');
  if (colon != std::string_view::npos && colon > 0 &&
      (slash == std::string_view::npos || colon < slash)) {
    std::string_view host = address.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty()) {
      std::string id(host);
      const std::string_view tidy = tidy_path(address.substr(colon + 1));
      if (!tidy.empty()) id.append("/").append(tidy);
      return id;
    }
  }
  return local_identity(address);
}

std::string repo_id(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  const std::string remote =
      trim(decode_utf8(git(folder, {"config", "--get", "remote.origin.url"}, limit).value_or("")));
  if (!remote.empty()) return decode_utf8(identity_from_remote(remote));
  // Without an origin remote the project is named after the top folder. When there is no
  // such name (not a working copy, no git) the identity is empty, the same as the page
  // command reports for a folder it cannot inspect.
  auto top = top_folder(folder, limit);
  return top ? decode_utf8(top->filename().string()) : std::string();
}

Result<std::string> current_branch(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit) {
  auto named = git(folder, {"symbolic-ref", "-q", "--short", "HEAD", "--"}, limit);
  if (named) return decode_utf8(without_line_end(*named));
  // Detached: symbolic-ref fails quietly with status 1; make sure HEAD is there at all.
  auto detached = git(folder, {"rev-parse", "-q", "--verify", "HEAD^{commit}", "--"}, limit);
  if (detached) return std::string("HEAD");
  return Fail(named.error());
}

Result<std::filesystem::path> top_folder(const std::filesystem::path& folder,
                                         std::chrono::milliseconds limit) {
  auto out = git(folder, {"rev-parse", "--show-toplevel"}, limit);
  if (!out) return Fail(out.error());
  std::string_view top = without_line_end(*out);
  if (top.empty()) return Fail("git: " + folder.string() + " is not inside a working copy");
  return std::filesystem::path(std::string(top));
}

Result<GitFolders> git_folders(const std::filesystem::path& folder,
                               std::chrono::milliseconds limit) {
  auto out = git(
      folder,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"},
      limit);
  if (!out) return Fail(out.error());
  // One line each; a name holding a line feed would make more lines, and is refused.
  std::vector<std::string> lines;
  std::string_view text = *out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(
        without_line_end(text.substr(0, end == std::string_view::npos ? end : end + 1)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (lines.size() != 3 || lines[0].empty() || lines[1].empty() || lines[2].empty())
    return Fail("git: " + folder.string() + " is not inside a working copy");
  return GitFolders{lines[0], lines[1], lines[2]};
}

}  // namespace kelvane
