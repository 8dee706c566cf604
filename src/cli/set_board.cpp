// `kelvane-cli set-board`: points the settings at a board server, the way the Settings
// window's "Board server" field does, without the window: for scripts and first starts.
#include <curl/curl.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "cli/commands.h"
#include "settings.h"

namespace kelvane::cli {
namespace {

constexpr std::string_view kSetBoardHelp =
    "usage: kelvane-cli set-board URL [--float-on]\n"
    "\n"
    "Saves URL (http:// or https://) as the board server in kelvane's settings file. With\n"
    "no settings file yet, one with the default settings is made; an existing one keeps\n"
    "every other setting, except the project's token when the board server changes: a\n"
    "token is for the server that gave it, and never goes to another (share or join again\n"
    "in Settings). The address is saved as the Settings window saves it: its origin and\n"
    "path, without a trailing \"/\".\n"
    "\n"
    "  --float-on  also turn the floating sign on\n"
    "\n"
    "Quit kelvane first: a running kelvane keeps the settings it started with and saves\n"
    "them over this change. The exit status is 2 for an address that cannot be used (the\n"
    "file is left as it is) and 1 when the settings file cannot be read or written.\n";

// The longest board server address taken, in bytes (the Settings window's limit too).
constexpr std::size_t kMaxServerBytes = 2048;

int usage_error(std::string_view message) {
  std::cerr << "kelvane-cli set-board: " << message << " (try kelvane-cli set-board --help)\n";
  return kUsageError;
}

// Whether `text` (valid UTF-8) holds white space, a control character (C0, DEL or C1) or a
// backslash: what could make an address read as another server to another reader.
bool has_unsafe_character(std::string_view text) {
  const std::string_view unsafe[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF",
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == '\\') return true;
    // C1 controls (U+0080 to U+009F) and the spaces U+2000 to U+200A.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
    if (c == 0xE2 && text.substr(i + 1, 1) == "\x80" && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 2]) <= 0x8A)
      return true;
    for (std::string_view u : unsafe)
      if (text.substr(i, u.size()) == u) return true;
  }
  return false;
}

// Bytes a path keeps as they are; every other is percent-encoded, as a browser's URL
// parser writes a path.
bool keep_in_path(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' &&
         c != '}';
}

// One part of a parsed address; empty when it is not there.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// Reads a board server address as the Settings window does: http: or https:, no user name
// or password, no "?" or "#" part, nothing that could make it read as another server. The
// address saved is its origin and its path without trailing "/"; the failure is the text
// for the user.
Result<std::string> board_server_address(std::string_view typed) {
  const std::string url = trim(typed);
  if (url.empty()) return Fail("Enter the board server address.");
  if (url.size() > kMaxServerBytes) {
    return Fail("A board server address is at most " + std::to_string(kMaxServerBytes) +
                " bytes long.");
  }
  if (!is_utf8(url)) return Fail("A board server address is UTF-8 text.");
  if (has_unsafe_character(url)) {
    return Fail(
        "A board server address holds no spaces, line breaks, control characters or "
        "backslashes.");
  }
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Fail("out of memory");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Fail("\"" + url +
                "\" is not a board server address; it starts with https:// or http://.");
  }
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return Fail("Only http:// and https:// board servers are used, not \"" + url + "\".");
  if (!url_part(parsed.get(), CURLUPART_USER).empty() ||
      !url_part(parsed.get(), CURLUPART_PASSWORD).empty()) {
    return Fail("A board server address carries no user name or password.");
  }
  if (url.find_first_of("?#") != std::string::npos)
    return Fail("\"" + url + "\" is not a board server address: it has a \"?\" or \"#\" part.");

  // A name in other scripts as the browser sends it (punycode), when this libcurl can.
  std::string host = url_part(parsed.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (host.empty()) host = url_part(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return Fail("\"" + url + "\" names no server.");
  for (const unsigned char c : host) {
    if (c >= 0x80)
      return Fail("\"" + url + "\" names its server in a form this system cannot look up.");
  }
  std::string address = scheme + "://" + ascii_lower(host);
  const std::string port = url_part(parsed.get(), CURLUPART_PORT);
  if (!port.empty() && port != (scheme == "http" ? "80" : "443")) address += ":" + port;
  std::string path = percent_encode(url_part(parsed.get(), CURLUPART_PATH), keep_in_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return address + path;
}

// The address without trailing "/", to tell whether two name the same server.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

int run_set_board(const Args& args) {
  std::optional<std::string> typed;
  bool float_on = false;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::cout << kSetBoardHelp;
      return 0;
    }
    if (arg == "--float-on") {
      float_on = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return usage_error("unknown option '" + arg + "'");
    } else if (typed) {
      return usage_error("one URL only");
    } else {
      typed = arg;
    }
  }
  if (!typed) return usage_error("no URL given");
  const auto url = board_server_address(*typed);
  if (!url) {
    std::cerr << "kelvane-cli set-board: " << url.error() << '\n';
    return kUsageError;
  }

  const auto file = config_path();
  if (!file) {
    std::cerr << "kelvane-cli set-board: " << file.error() << '\n';
    return 1;
  }
  std::error_code ec;
  const bool existed = std::filesystem::exists(*file, ec) || ec;
  // A file that is there but does not read is left alone rather than replaced by defaults.
  auto current = read_config(*file);
  if (!current) {
    std::cerr << "kelvane-cli set-board: " << current.error() << ": " << file->string()
              << "; nothing was changed\n";
    return 1;
  }
  Settings settings(*file, *current);
  bool token_dropped = false;
  auto saved = settings.update([&](Config& c) {
    if (!c.token.empty() && without_trailing_slashes(c.url) != *url) {
      token_dropped = true;
      c.token.clear();
    }
    c.url = *url;
    if (float_on) c.float_on = true;
  });
  if (!saved) {
    std::cerr << "kelvane-cli set-board: cannot save " << file->string() << ": " << saved.error()
              << '\n';
    return 1;
  }

  std::cout << "board server set to " << *url << " in " << file->string()
            << (existed ? "" : " (new settings file)") << '\n';
  if (float_on) std::cout << "floating sign on\n";
  if (token_dropped) {
    std::cout << "the project's token was for another board server and is dropped: share or "
                 "join again in Settings\n";
  }
  return 0;
}

}  // namespace kelvane::cli
