#include "shell/commands.h"

#include <array>
#include <cctype>
#include <utility>

#include "repository/repository.h"

namespace kelvane {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> kCommands = {
    "get_config",     "save_config",    "pick_folder", "repo_info", "open_external",
    "current_status", "set_float_size", "take_screen", "open_board"};

// Reads argument `key` of `command`. `out` is set to the value when it is present and not
// null; an absent or null required argument, or one of the wrong type, gives an error.
enum class Kind { string, number, object };

std::string read_arg(std::string_view command, const json& args, const char* key, Kind kind,
                     bool required, const json*& out) {
  out = nullptr;
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) {
    if (!required) return "";
    return invalid_args(command, key, std::string("missing required key ") + key);
  }
  bool ok = false;
  const char* expected = "";
  switch (kind) {
    case Kind::string:
      ok = it->is_string();
      expected = "a string";
      break;
    case Kind::number:
      ok = it->is_number();
      expected = "a number";
      break;
    case Kind::object:
      ok = it->is_object();
      expected = "an object";
      break;
  }
  if (!ok)
    return invalid_args(command, key,
                        std::string("invalid type: ") + it->type_name() + ", expected " + expected);
  out = &*it;
  return "";
}

CommandResult save_config(CommandContext& ctx, const json& args) {
  const json* arg = nullptr;
  if (auto e = read_arg("save_config", args, "config", Kind::object, true, arg); !e.empty())
    return Fail(e);
  auto read = config_from_json(*arg);
  if (!read) return Fail(invalid_args("save_config", "config", read.error()));
  if (!config_to_text(*read)) return Fail("the settings cannot be written as UTF-8 text");
  // The settings page sends only the fields it shows: the floating sign's state, size and
  // position and the tray's choices are kept as they are unless the object names them.
  // The record is replaced only once the file holds it.
  auto saved = ctx.state.settings.update(
      [&](Config& current) {
        Config next = *read;
        if (!arg->contains("float_on")) next.float_on = current.float_on;
        if (!arg->contains("float_w")) next.float_w = current.float_w;
        if (!arg->contains("float_h")) next.float_h = current.float_h;
        if (!arg->contains("float_x")) next.float_x = current.float_x;
        if (!arg->contains("float_y")) next.float_y = current.float_y;
        if (!arg->contains("notify")) next.notify = current.notify;
        if (!arg->contains("share_lines")) next.share_lines = current.share_lines;
        if (!arg->contains("red_for_lines_only"))
          next.red_for_lines_only = current.red_for_lines_only;
        current = std::move(next);
      },
      Settings::Unsaved::dropped);
  if (!saved) return Fail(saved.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult repo_info_command(const json& args) {
  const json* path = nullptr;
  const json* ignore = nullptr;
  if (auto e = read_arg("repo_info", args, "path", Kind::string, true, path); !e.empty())
    return Fail(e);
  if (auto e = read_arg("repo_info", args, "ignore", Kind::string, false, ignore); !e.empty())
    return Fail(e);
  std::string ignore_text = ignore ? ignore->get<std::string>() : std::string();
  RepoInfo info = repo_info(path->get<std::string>(), ignore_text);
  nlohmann::ordered_json out;
  out["repo"] = info.repo;
  out["branch"] = info.branch;
  out["dirty"] = info.dirty;
  out["top"] = info.top;
  return CommandResult(std::move(out));
}

CommandResult set_float_size(CommandContext& ctx, const json& args) {
  const json* w = nullptr;
  const json* h = nullptr;
  if (auto e = read_arg("set_float_size", args, "w", Kind::number, true, w); !e.empty())
    return Fail(e);
  if (auto e = read_arg("set_float_size", args, "h", Kind::number, true, h); !e.empty())
    return Fail(e);
  auto saved = save_float_geometry(
      ctx.state.settings, {.size = FloatGeometry::Size{w->get<double>(), h->get<double>()}});
  if (!saved) return Fail(saved.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_command(std::string_view command) {
  for (auto c : kCommands)
    if (c == command) return true;
  return false;
}

std::string invalid_args(std::string_view command, std::string_view arg, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

CommandResult run_command(CommandContext& ctx, std::string_view command, const json& args) {
  if (!args.is_null() && !args.is_object())
    return Fail("invalid args for command `" + std::string(command) +
                "`: the arguments must be an object");
  if (command == "get_config") {
    return CommandResult(config_to_json(ctx.state.settings.copy()));
  }
  if (command == "save_config") return save_config(ctx, args);
  if (command == "repo_info") return repo_info_command(args);
  if (command == "open_external") {
    const json* url = nullptr;
    if (auto e = read_arg("open_external", args, "url", Kind::string, true, url); !e.empty())
      return Fail(e);
    const auto& text = url->get_ref<const std::string&>();
    if (is_web_url(text) && ctx.open_url) ctx.open_url(text);
    return nlohmann::ordered_json(nullptr);
  }
  if (command == "current_status") {
    const auto [status, reason] = ctx.state.copy_status_and_reason();
    return CommandResult(status_to_json(status, reason));
  }
  if (command == "take_screen") {
    // Asked for once: the next call answers null until Settings is asked for a screen again.
    nlohmann::ordered_json screen = nullptr;
    if (!ctx.settings_screen.empty()) screen = std::exchange(ctx.settings_screen, {});
    return CommandResult(std::move(screen));
  }
  if (command == "set_float_size") return set_float_size(ctx, args);
  return Fail("command " + std::string(command) + " not found");
}

void start_command(CommandContext& ctx, std::string_view command, const json& args,
                   CommandReply reply) {
  if (command != "open_board") {
    reply(run_command(ctx, command, args));
    return;
  }
  if (!args.is_null() && !args.is_object()) {
    reply(Fail("invalid args for command `open_board`: the arguments must be an object"));
    return;
  }
  if (!ctx.open_board) {
    reply(Fail("command open_board not found"));
    return;
  }
  ctx.open_board([reply = std::move(reply)](Result<void> opened) {
    if (opened)
      reply(nlohmann::ordered_json(nullptr));
    else
      reply(Fail(opened.error()));
  });
}

}  // namespace kelvane
