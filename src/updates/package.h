// What an update package must hold, checked while it is unpacked: the one place that
// decides whether a signed package is installable, for the updater and for
// `kelvane-cli verify-package` alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kelvane::updates {

// Where the program sits in an application prefix such as /opt/kelvane, the layout the
// release packages have.
inline constexpr std::string_view kPrefixProgram = "bin/kelvane";

struct PackageLimits {
  // All files together, each at the size its header gives (a sparse file counts in full).
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  std::size_t max_entries = 100'000;
};

// Unpacks `package` (a gzip-compressed tar) into the empty folder `staging`, which then
// holds the new application folder. Refused, part way through at the latest:
//  - a top level that is not exactly one folder (a lone file or link, two folders, ".");
//  - entries that are absolute or climb with "..", that would be written through a
//    symbolic link, hard links to anything but a file the package already made, and
//    entries other than files, folders and links;
//  - symbolic links whose target is absolute or leads out of the folder (also by way of
//    other links in it);
//  - more than `limits.max_entries` entries or more than `limits.max_bytes` in files;
//  - a folder without an executable regular file at `program` (relative to the folder).
// On failure `staging` may hold part of the package; the caller removes it.
Result<void> unpack_package(std::span<const std::uint8_t> package,
                            const std::filesystem::path& staging,
                            const std::filesystem::path& program, const PackageLimits& limits = {});

// The updater's whole check without installing: the minisign signature against the
// updater key (both texts base64), then the contents, unpacked into a fresh folder under
// `temp_base` (empty: the system's temporary folder) that is removed again.
Result<void> check_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                           std::string_view pubkey_text, const std::filesystem::path& program,
                           const std::filesystem::path& temp_base = {});

// A new folder "<base>/<prefix>XXXXXX" named by its real path (no symbolic link in it), or
// nullopt when it cannot be made.
std::optional<std::filesystem::path> make_temp_dir(const std::filesystem::path& base,
                                                   const char* prefix);

// Removes a folder tree, also where its folders lack write permission for us.
void remove_tree(const std::filesystem::path& path);

}  // namespace kelvane::updates
