// `kelvane-cli status`: what the running application shows, asked on the session bus. No git
// call, no network, never a report.
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>

#include "base/strict_json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/status_json.h"
#include "status_bus/status_bus.h"

namespace kelvane::cli {
namespace {

constexpr int kNoLight = 3;
// The longest line printed of the status.
constexpr std::size_t kShownChars = 400;

enum class Form { text, json, prompt };

// "0 green or yellow, 1 red, 3 no light".
int exit_status_of(const Json& status) {
  const std::string light = status.value("light", "");
  if (light == "red") return 1;
  if (light == "green" || light == "yellow") return 0;
  return kNoLight;
}

// One overlap as the menu shows it: "README.md — Bo (main, committed), lines 40–58
// (conflict likely)".
std::string overlap_text(const Json& o) {
  std::string line = text_of(o, "path") + " \u2014 " + text_of(o, "user");
  std::string notes = text_of(o, "branch");
  for (const auto& [key, word] : {std::pair{"committed", "committed"}, {"away", "away"}}) {
    if (!flag_of(o, key)) continue;
    notes += notes.empty() ? word : std::string(", ") + word;
  }
  if (!notes.empty()) line += " (" + notes + ")";
  const std::string verdict = text_of(o, "verdict");
  if (verdict == "conflict likely") {
    if (const auto range = clash_range(o)) line += ", " + lines_words(*range);
    line += " (conflict likely)";
  } else if (!verdict.empty()) {
    line += ", " + verdict;
  }
  return line;
}

// Prints one status in `form`; the exit status it stands for.
int print(const std::string& text, Form form) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "kelvane-cli: the application's status cannot be read\n";
    return kNoLight;
  }
  const Json& status = *parsed;
  const int code = exit_status_of(status);
  switch (form) {
    case Form::json:
      std::cout << text << '\n';
      break;
    case Form::prompt: {
      const std::string light = text_of(status, "light");
      if (light == "red") {
        std::cout << "\u25CF" << status.value("count", 0) << '\n';
      } else if (light == "yellow") {
        std::cout << "\u25CB\n";
      } else if (light != "green") {
        std::cout << "?\n";
      }
      break;
    }
    case Form::text: {
      // Texts a teammate chose (names, branches) and file names alike reach the terminal as
      // the tray shows them: no control or bidirectional characters.
      std::cout << display_text(text_of(status, "headline"), kShownChars) << '\n';
      const auto projects = status.find("projects");
      if (projects != status.end() && projects->is_array()) {
        for (const auto& p : *projects) {
          const auto overlaps = p.find("overlaps");
          if (!p.is_object() || overlaps == p.end() || !overlaps->is_array()) continue;
          for (const auto& o : *overlaps) {
            if (o.is_object())
              std::cout << "  " << display_text(overlap_text(o), kShownChars) << '\n';
          }
        }
      }
      break;
    }
  }
  std::cout.flush();
  return code;
}

}  // namespace

int run_status(const Args& args) {
  std::optional<Form> form;
  bool watch = false;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << "usage: kelvane-cli status [--json | --prompt] [--watch]\n"
                   "  prints what the running kelvane shows; exits 0 green or yellow, 1 red,\n"
                   "  3 without a light (offline, not set up, not running), 2 for bad options\n";
      return 0;
    }
    const std::optional<Form> asked = a == "--json"     ? std::optional(Form::json)
                                      : a == "--prompt" ? std::optional(Form::prompt)
                                                        : std::nullopt;
    if (a == "--watch") {
      watch = true;
    } else if (asked && (!form || *form == *asked)) {
      form = asked;
    } else {
      std::cerr << "kelvane-cli status: "
                << (asked ? "choose one of --json and --prompt" : "unknown option '" + a + "'")
                << '\n';
      return kUsageError;
    }
  }
  const Form shown = form.value_or(Form::text);
  if (!watch) {
    // A prompt waits for no one: an application that does not answer at once has no light.
    const auto status = read_status(shown == Form::prompt ? std::chrono::milliseconds(500)
                                                          : std::chrono::seconds(5));
    if (!status) {
      if (shown == Form::prompt) std::cout << "?\n";
      std::cerr << "kelvane-cli: kelvane is not running (" << status.error() << ")\n";
      return kNoLight;
    }
    return print(*status, shown);
  }
  // Runs until the application goes away, or until interrupted (which ends the program).
  int code = kNoLight;
  const auto followed =
      follow_status([&](const std::string& s) { code = print(s, shown); }, std::stop_token{});
  if (!followed) {
    std::cerr << "kelvane-cli: " << followed.error() << '\n';
    return kNoLight;
  }
  return code;
}

}  // namespace kelvane::cli
