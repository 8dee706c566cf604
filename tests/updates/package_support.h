// Packages made entry by entry, for archives the tar tool will not make, and a picture of
// a folder to show that it is untouched.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kelvane::testing {

// One archive entry. `type` 0 makes a hard link to `link`.
struct Entry {
  Entry(std::string p, unsigned t = AE_IFREG, std::string c = "", std::string l = "",
        unsigned m = 0644)
      : path(std::move(p)), type(t), content(std::move(c)), link(std::move(l)), mode(m) {}
  std::string path;
  unsigned type;
  std::string content;
  std::string link;  // symbolic or hard link target
  unsigned mode;
};

// The folder and program entries that an installable package needs below `top`.
inline std::vector<Entry> program_entries(const std::string& top) {
  return {{top + "/", AE_IFDIR, "", "", 0755},
          {top + "/bin/", AE_IFDIR, "", "", 0755},
          {top + "/bin/kelvane", AE_IFREG, "#!/bin/sh\n", "", 0755}};
}

namespace detail {
inline la_ssize_t append_to_string(archive*, void* out, const void* data, std::size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace detail

// A gzip-compressed tar of `entries`, in this order.
inline std::string make_tar(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, detail::append_to_string, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == 0) {  // a hard link
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    }
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `bytes` as one gzip member. Members one after the other make one gzip stream.
inline std::string gzip_member(const std::string& bytes) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, detail::append_to_string, nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One ustar header block: a folder ('5') or a regular file ('0') of `size` bytes.
inline std::string ustar_header(const std::string& name, char type, std::uint64_t size,
                                unsigned mode) {
  std::string h(512, '\0');
  auto put = [&h](std::size_t at, std::size_t width, const std::string& text) {
    h.replace(at, std::min(width, text.size()), text.substr(0, width));
  };
  auto octal = [](std::uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, 100, name);
  put(100, 8, octal(mode, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(size, 11));
  put(136, 12, octal(981173106, 11));
  put(148, 8, std::string(8, ' '));
  h[156] = type;
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

// Every path under `dir` with its kind and content, to show a folder is untouched.
inline std::string snapshot(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string line = std::filesystem::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      line += " = " + read_file(e.path());
    } else {
      line += "/";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace kelvane::testing
