// Unpacks an update package with every check on its contents.
#include "updates/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "updates/install.h"
#include "updates/verify.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;

// Symbolic links followed one after the other before a path counts as a loop (the
// kernel's own bound).
constexpr int kMaxLinkHops = 40;

// The components of an entry path, or nullopt when it is absolute or climbs with "..".
// Empty components and "." components past the first are dropped, so that a leading "."
// stays visible as the top level.
std::optional<std::vector<std::string>> path_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && !(part == "." && !parts.empty())) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

fs::path below_top(const std::vector<std::string>& parts) {
  fs::path rest;
  for (std::size_t i = 1; i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  return std::to_string(bytes) + " bytes";
}

// Whether the symbolic link `link` (a path below `root`) leads to a place inside `root`,
// the way the kernel would follow it: component by component, through the links already
// in the tree. A place that does not exist (yet) is judged by its name alone.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::error_code ec;
  std::vector<std::string> at;  // where the walk is, below `root`
  for (const auto& part : link.lexically_relative(root).parent_path()) at.push_back(part.string());
  std::deque<std::string> todo;
  const auto push_target = [&](const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    std::deque<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!push_target(fs::read_symlink(link, ec)) || ec) return false;
  int hops = 1;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& p : at) here /= p;
    here /= part;
    if (fs::is_symlink(fs::symlink_status(here, ec))) {
      if (++hops > kMaxLinkHops) return false;
      if (!push_target(fs::read_symlink(here, ec)) || ec) return false;
      continue;
    }
    at.push_back(std::move(part));
  }
  return true;
}

std::string archive_failure(archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return std::string(what) + ": " + (msg != nullptr ? msg : "unknown error");
}

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

Result<Reader> open_package(std::span<const std::uint8_t> package) {
  Reader in(archive_read_new());
  if (!in) return Fail("cannot create an archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Fail(archive_failure(in.get(), "not a gzip-compressed tar archive"));
  }
  return in;
}

// The next entry's header, or nullptr after the last one.
Result<archive_entry*> next_entry(archive* in) {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(in, &entry);
  if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(archive_failure(in, "unreadable archive entry"));
  }
  return entry;
}

// The rules for the entries of one package, applied one entry after the other: one
// folder at the top, safe paths and hard links, the kinds of entry, and the bounds.
class EntryRules {
 public:
  EntryRules(fs::path staging, const PackageLimits& limits)
      : staging_(std::move(staging)), limits_(limits) {}

  // Checks the next entry and points it (and a hard link's target) into the staging
  // folder, with rwx bits only and no data unless it is a regular file of its own. With
  // `on_disk` the entries before it have been written, and a hard link's target is checked
  // there too.
  Result<void> admit(archive_entry* entry, bool on_disk) {
    if (++entries_ > limits_.max_entries) {
      return Fail("the package holds more than " + std::to_string(limits_.max_entries) +
                  " entries");
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return Fail("archive entry without a path");
    const std::string name = raw_name;
    auto parts = path_parts(name);
    if (!parts) return Fail("unsafe archive path: " + name);
    // Exactly one folder at the top, whose name does not matter.
    if (parts->front() == ".") return Fail("the package's top level is \".\", not one folder");
    if (!top_) top_ = parts->front();
    if (parts->front() != *top_) {
      return Fail("the package has more than one entry at its top level: \"" + *top_ + "\" and \"" +
                  parts->front() + "\"");
    }
    const fs::path rest = below_top(*parts);
    const fs::path target = rest.empty() ? staging_ : staging_ / rest;
    archive_entry_set_pathname(entry, target.c_str());

    const auto type = archive_entry_filetype(entry);
    const char* raw_hardlink = archive_entry_hardlink(entry);
    if (rest.empty() && (type != AE_IFDIR || raw_hardlink != nullptr)) {
      return Fail("the package's top-level entry \"" + *top_ + "\" is not a folder");
    }
    files_.erase(target.native());
    if (raw_hardlink != nullptr) {
      const std::string link = raw_hardlink;
      auto link_parts = path_parts(link);
      if (!link_parts || link_parts->size() < 2 || link_parts->front() != *top_) {
        return Fail("unsafe archive link: " + link);
      }
      // Only to a regular file this package already made, and with no data of its own:
      // nothing may be written through a link.
      const fs::path link_target = staging_ / below_top(*link_parts);
      std::error_code ec;
      if (!files_.contains(link_target.native()) ||
          (on_disk && !fs::is_regular_file(fs::symlink_status(link_target, ec)))) {
        return Fail("archive link to something other than a file: " + link);
      }
      archive_entry_set_hardlink(entry, link_target.c_str());
      archive_entry_set_size(entry, 0);
      files_.insert(target.native());
    } else if (type == AE_IFREG) {
      // The header's size: for a sparse file the size it has once unpacked.
      const la_int64_t size = archive_entry_size(entry);
      const std::uint64_t file_bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (file_bytes > limits_.max_bytes - bytes_) {
        return Fail("the package unpacks to more than " + size_text(limits_.max_bytes));
      }
      bytes_ += file_bytes;
      files_.insert(target.native());
    } else if (type == AE_IFDIR || type == AE_IFLNK) {
      archive_entry_set_size(entry, 0);  // no data, whatever the header says
      if (type == AE_IFLNK) {
        const char* to = archive_entry_symlink(entry);
        if (to == nullptr || *to == '\0' || *to == '/') {
          return Fail("the package's link " + name + " leads out of its folder (to " +
                      (to != nullptr ? to : "") + ")");
        }
        links_.push_back(target);
      }
    } else {
      return Fail("unsupported archive entry type: " + name);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    return Ok();
  }

  const std::optional<std::string>& top() const { return top_; }
  const std::vector<fs::path>& links() const { return links_; }

 private:
  fs::path staging_;
  PackageLimits limits_;
  std::optional<std::string> top_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::unordered_set<std::string> files_;  // the regular files made so far, for hard links
  std::vector<fs::path> links_;            // symbolic links, judged once the whole tree is there
};

// Every header read with the rules, the data skipped: a package past a bound, of the wrong
// shape or with an unsafe entry is refused before anything is written.
Result<void> screen(std::span<const std::uint8_t> package, const fs::path& staging,
                    const PackageLimits& limits) {
  auto in = open_package(package);
  if (!in) return Fail(in.error());
  EntryRules rules(staging, limits);
  while (true) {
    auto entry = next_entry(in->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) break;
    if (auto admitted = rules.admit(*entry, false); !admitted) return admitted;
    if (archive_read_data_skip(in->get()) != ARCHIVE_OK) {
      return Fail(archive_failure(in->get(), "unreadable archive data"));
    }
  }
  if (!rules.top()) return Fail("the package is empty");
  return Ok();
}

// The program the updater starts in the unpacked folder: an executable regular file,
// inside the folder.
Result<void> check_program(const fs::path& staging, const fs::path& program) {
  const fs::path started = (staging / program).lexically_normal();
  const fs::path inside = started.lexically_relative(staging);
  if (inside.empty() || *inside.begin() == "..") {
    return Fail("the package names a program outside its folder");
  }
  struct stat st {};
  if (::stat(started.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("the package has no program at " + inside.string() +
                ", where the updater starts it");
  }
  if ((st.st_mode & S_IXUSR) == 0) {
    return Fail("the package's program " + inside.string() + " is not executable");
  }
  return Ok();
}

}  // namespace

Result<void> unpack_package(std::span<const std::uint8_t> package, const fs::path& staging,
                            const fs::path& program, const PackageLimits& limits) {
  if (program.empty() || program.is_absolute() || *program.lexically_normal().begin() == "..") {
    return Fail("the program's place in the folder is not a path inside it: " + program.string());
  }
  if (auto screened = screen(package, staging, limits); !screened) return screened;

  // The same rules again while writing: the disk now has its say too.
  auto in = open_package(package);
  if (!in) return Fail(in.error());
  struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!out) return Fail("cannot create an archive writer");
  // Times and rwx bits; no owners, extended attributes, ACLs or file flags. Nothing may be
  // written through a symbolic link, and no path may climb out with "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  EntryRules rules(staging, limits);
  std::vector<char> buffer(std::size_t{32} * 1024);
  while (true) {
    auto entry = next_entry(in->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) break;
    if (auto admitted = rules.admit(*entry, true); !admitted) return admitted;
    if (archive_write_header(out.get(), *entry) != ARCHIVE_OK) {
      return Fail(archive_failure(out.get(), "cannot extract"));
    }
    if (archive_entry_size(*entry) > 0) {
      while (true) {
        la_ssize_t n = archive_read_data(in->get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return Fail(archive_failure(in->get(), "unreadable archive data"));
        if (archive_write_data(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
          return Fail(archive_failure(out.get(), "cannot write"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Fail(archive_failure(out.get(), "cannot finish"));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(archive_failure(out.get(), "cannot finish extraction"));
  }
  // Judged once the whole tree is there: a link may lead through links made after it.
  for (const auto& link : rules.links()) {
    if (!link_stays_inside(staging, link)) {
      std::error_code ec;
      return Fail("the package's link " +
                  (*rules.top() / link.lexically_relative(staging)).string() +
                  " leads out of its folder (to " + fs::read_symlink(link, ec).string() + ")");
    }
  }
  return check_program(staging, program);
}

Result<void> check_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                           std::string_view pubkey_text, const fs::path& program,
                           const fs::path& temp_base) {
  auto verified = verify_package(package, signature_text, pubkey_text);
  if (!verified) return verified;
  std::error_code ec;
  const fs::path base = temp_base.empty() ? fs::temp_directory_path(ec) : temp_base;
  if (ec) return Fail("no temporary folder: " + ec.message());
  auto folder = make_temp_dir(base, "kelvane-verify-");
  if (!folder) return Fail("cannot create a folder to unpack the package in");
  auto unpacked = unpack_package(package, *folder, program);
  remove_tree(*folder);
  return unpacked;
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

}  // namespace kelvane::updates
