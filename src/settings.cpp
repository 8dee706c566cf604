#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "strict_json.h"

namespace kelvane {
namespace {

using nlohmann::json;

// One JSON value and nothing after it; also refuses a byte-order mark (which nlohmann's
// parser would skip) and keys given twice in one object.
std::optional<json> parse_strict(std::string_view text, std::string& error) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    error = "byte-order mark";
    return std::nullopt;
  }
  StrictJson parsed = parse_json_strict(text);
  if (!parsed.value || parsed.duplicate_key) {
    error = parsed.error;
    return std::nullopt;
  }
  return std::move(parsed.value);
}

bool read_text(const json& obj, const char* key, bool required, std::string& out,
               std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) error = std::string("missing field `") + key + "`";
    return !required;
  }
  if (!it->is_string()) {
    error = std::string("invalid type for `") + key + "`: expected a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool read_size(const json& obj, const char* key, double& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_number()) {
    error = std::string("invalid type for `") + key + "`: expected a number";
    return false;
  }
  double value = it->get<double>();
  if (!std::isfinite(value)) {
    error = std::string("invalid value for `") + key + "`: out of range";
    return false;
  }
  out = value;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".config" / kAppIdentifier;
}

std::filesystem::path config_path() {
  auto dir = config_dir();
  if (!dir) {
    std::fputs("no app config dir\n", stderr);
    std::exit(1);
  }
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  return *dir / "config.json";
}

ConfigReadResult config_from_json(const json& value) {
  ConfigReadResult result;
  if (!value.is_object()) {
    result.error = "invalid type: expected an object";
    return result;
  }
  Config c;
  std::string& err = result.error;
  if (!read_text(value, "url", true, c.url, err) ||
      !read_text(value, "token", true, c.token, err) ||
      !read_text(value, "user", true, c.user, err) ||
      !read_text(value, "repo_path", true, c.repo_path, err) ||
      !read_text(value, "ignore", false, c.ignore, err)) {
    return result;
  }
  if (auto it = value.find("float_on"); it != value.end()) {
    if (!it->is_boolean()) {
      err = "invalid type for `float_on`: expected a boolean";
      return result;
    }
    c.float_on = it->get<bool>();
  }
  if (!read_size(value, "float_w", c.float_w, err) ||
      !read_size(value, "float_h", c.float_h, err)) {
    return result;
  }
  result.config = std::move(c);
  return result;
}

ConfigReadResult config_from_text(std::string_view text) {
  ConfigReadResult result;
  auto value = parse_strict(text, result.error);
  if (!value) return result;
  return config_from_json(*value);
}

nlohmann::ordered_json config_to_json(const Config& c) {
  nlohmann::ordered_json obj;
  obj["url"] = c.url;
  obj["token"] = c.token;
  obj["user"] = c.user;
  obj["repo_path"] = c.repo_path;
  obj["ignore"] = c.ignore;
  obj["float_on"] = c.float_on;
  obj["float_w"] = c.float_w;
  obj["float_h"] = c.float_h;
  return obj;
}

std::optional<std::string> config_to_text(const Config& c) {
  if (!std::isfinite(c.float_w) || !std::isfinite(c.float_h)) return std::nullopt;
  try {
    return config_to_json(c).dump(2);  // shortest digits that read back as the same double
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

Config load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Config{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Config{};
  auto result = config_from_text(text);
  return result.config ? *result.config : Config{};
}

std::optional<std::string> write_config_text(const std::filesystem::path& path,
                                             std::string_view text) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600 from the first byte.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::string(std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::optional<std::string>(std::strerror(err));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::string(std::strerror(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::string(std::strerror(err));
  }
  return std::nullopt;
}

void persist(const std::filesystem::path& path, const Config& config) {
  auto text = config_to_text(config);
  if (!text) return;
  (void)write_config_text(path, *text);
}

}  // namespace kelvane
