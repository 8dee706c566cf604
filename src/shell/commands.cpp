#include "shell/commands.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/json_fields.h"
#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

using nlohmann::json;

// What an argument of type T is called when it has another type.
template <class T>
constexpr const char* expected_as() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else
    return "a number";
}

// Argument `key` of `command` as T (a string, or a finite number as a double); nullopt when
// it is absent or null. One of another type is rejected.
template <class T>
Result<std::optional<T>> read_arg(std::string_view command, const json& args, const char* key) {
  auto field = json_field<T>(args, key, Need::optional_or_null);
  if (field) return std::move(*field);
  if (field.error() == FieldProblem::out_of_range)
    return Fail(invalid_args(command, key, "out of range: expected a finite number"));
  return Fail(invalid_args(
      command, key,
      std::string("invalid type: ") + args.at(key).type_name() + ", expected " + expected_as<T>()));
}

// The same for an argument the command cannot do without.
template <class T>
Result<T> read_required_arg(std::string_view command, const json& args, const char* key) {
  auto value = read_arg<T>(command, args, key);
  if (!value) return Fail(value.error());
  if (!*value) return Fail(invalid_args(command, key, std::string("missing required key ") + key));
  return std::move(**value);
}

// Argument `key` of `command`, an object the command cannot do without.
Result<const json*> read_object_arg(std::string_view command, const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return Fail(invalid_args(command, key, std::string("missing required key ") + key));
  if (!it->is_object())
    return Fail(invalid_args(
        command, key, std::string("invalid type: ") + it->type_name() + ", expected an object"));
  return &*it;
}

CommandResult save_config(CommandContext& ctx, const json& args) {
  auto arg = read_object_arg("save_config", args, "config");
  if (!arg) return Fail(arg.error());
  const json& sent = **arg;
  auto read = config_from_json(sent);
  if (!read) return Fail(invalid_args("save_config", "config", read.error()));
  if (!config_to_text(*read)) return Fail("the settings cannot be written as UTF-8 text");
  // The settings page sends only the fields it shows: the floating sign's state, size and
  // position and the tray's choices are kept as they are unless the object names them.
  // The record is replaced only once the file holds it.
  auto saved = ctx.state.settings.update(
      [&](Config& current) {
        Config next = *read;
        if (!sent.contains("float_on")) next.float_on = current.float_on;
        if (!sent.contains("float_w")) next.float_w = current.float_w;
        if (!sent.contains("float_h")) next.float_h = current.float_h;
        if (!sent.contains("float_x")) next.float_x = current.float_x;
        if (!sent.contains("float_y")) next.float_y = current.float_y;
        if (!sent.contains("notify")) next.notify = current.notify;
        if (!sent.contains("share_lines")) next.share_lines = current.share_lines;
        if (!sent.contains("red_for_lines_only"))
          next.red_for_lines_only = current.red_for_lines_only;
        current = std::move(next);
      },
      Settings::Unsaved::dropped);
  if (!saved) return Fail(saved.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult repo_info_command(CommandContext&, const json& args) {
  auto path = read_required_arg<std::string>("repo_info", args, "path");
  if (!path) return Fail(path.error());
  auto ignore = read_arg<std::string>("repo_info", args, "ignore");
  if (!ignore) return Fail(ignore.error());
  RepoInfo info = repo_info(*path, ignore->value_or(std::string()));
  nlohmann::ordered_json out;
  out["repo"] = info.repo;
  out["branch"] = info.branch;
  out["dirty"] = info.dirty;
  out["top"] = info.top;
  return CommandResult(std::move(out));
}

CommandResult set_float_size(CommandContext& ctx, const json& args) {
  auto w = read_required_arg<double>("set_float_size", args, "w");
  if (!w) return Fail(w.error());
  auto h = read_required_arg<double>("set_float_size", args, "h");
  if (!h) return Fail(h.error());
  auto saved = save_float_geometry(ctx.state.settings, {.size = FloatGeometry::Size{*w, *h}});
  if (!saved) return Fail(saved.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_config(CommandContext& ctx, const json&) {
  return CommandResult(config_to_json(ctx.state.settings.copy()));
}

CommandResult open_external(CommandContext& ctx, const json& args) {
  auto url = read_required_arg<std::string>("open_external", args, "url");
  if (!url) return Fail(url.error());
  if (is_web_url(*url) && ctx.open_url) ctx.open_url(*url);
  return nlohmann::ordered_json(nullptr);
}

CommandResult current_status(CommandContext& ctx, const json&) {
  const auto [status, reason] = ctx.state.copy_status_and_reason();
  return CommandResult(status_to_json(status, reason));
}

CommandResult take_screen(CommandContext& ctx, const json&) {
  // Asked for once: the next call answers null until Settings is asked for a screen again.
  nlohmann::ordered_json screen = nullptr;
  if (!ctx.settings_screen.empty()) screen = std::exchange(ctx.settings_screen, {});
  return CommandResult(std::move(screen));
}

// The commands answered at once, by name. (pick_folder is the shell's own, and open_board
// answers later: see start_command.)
struct Command {
  std::string_view name;
  CommandResult (*run)(CommandContext&, const json&);
};
constexpr Command kCommands[] = {
    {"get_config", &get_config},         {"save_config", &save_config},
    {"repo_info", &repo_info_command},   {"open_external", &open_external},
    {"current_status", &current_status}, {"take_screen", &take_screen},
    {"set_float_size", &set_float_size},
};

}  // namespace

std::string invalid_args(std::string_view command, std::string_view arg, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

bool is_web_url(std::string_view url) {
  // Something must follow the scheme.
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() && starts_with_ascii_ci(url, prefix);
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
  for (const auto& c : kCommands) {
    if (c.name == command) return c.run(ctx, args);
  }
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
  ctx.open_board([reply = std::move(reply)](const Result<void>& opened) {
    if (opened)
      reply(nlohmann::ordered_json(nullptr));
    else
      reply(Fail(opened.error()));
  });
}

}  // namespace kelvane
