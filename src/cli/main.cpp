// kelvane-cli: the command-line companion of the application. One table lists its
// subcommands; add a row to add one.
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "cli/commands.h"

namespace kelvane::cli {
namespace {

// Looks up the first argument in a constant table and runs the function in that row with the
// remaining arguments; what it returns becomes the process exit status. The same table prints the
// help text, so a row both adds a command and documents it. Help and version requests are answered
// before the table is searched, and main has the last word on whether the output was really
// written.
struct Command {
  std::string_view name;
  std::string_view usage;    // the arguments, shown after the name
  std::string_view summary;  // one line for the help text
  int (*run)(const Args& args);
};

constexpr Command kCommands[] = {
    {"preview", "[--path DIR] [--ignore TEXT] [--json]",
     "show the repository, branch and every changed path that would be reported", run_preview},
    {"verify-package", "PACKAGE --signature FILE --pubkey FILE",
     "check a release package's signature exactly as the updater does", run_verify_package},
    {"status", "[--json | --prompt] [--watch]",
     "print what the running kelvane shows (exit 0 green or yellow, 1 red, 3 no light)",
     run_status},
    {"hook", "install [--strict] [--pre-push] [--path DIR] | remove [--path DIR]",
     "warn before a commit (or push) of files a teammate is changing", run_hook_command},
    {"set-board", "URL [--float-on]",
     "save URL as the board server in the settings file (made when there is none)", run_set_board},
};

void print_usage(std::ostream& out) {
  out << "usage: kelvane-cli <command> [options]\n\ncommands:\n";
  for (const auto& c : kCommands) {
    out << "  " << c.name << ' ' << c.usage << "\n      " << c.summary << '\n';
  }
  out << "\nkelvane-cli <command> --help shows a command's options.\n";
}

// argv[0] is the program's own name, and the size check keeps argv[1] and argv.begin() + 2 in
// range. Usage goes to standard error when no command is given, to standard output when asked for.
int dispatch(std::span<char*> argv) {
  if (argv.size() < 2) {
    print_usage(std::cerr);
    return kUsageError;
  }
  std::string_view name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    print_usage(std::cout);
    return 0;
  }
  if (name == "--version") {
    std::cout << "kelvane-cli " << kelvane::kVersion << '\n';
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run(Args(argv.begin() + 2, argv.end()));
  }
  std::cerr << "kelvane-cli: unknown command '" << name << "' (try kelvane-cli --help)\n";
  return kUsageError;
}

}  // namespace
}  // namespace kelvane::cli

int main(int argc, char** argv) {
  int status = kelvane::cli::dispatch(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  // Buffered output can fail as late as this flush, on a full disk for example, so the stream is
  // tested after it. A non-zero status from the command is kept.
  std::cout.flush();
  if (status == 0 && !std::cout) {
    std::fputs("kelvane-cli: cannot write the output\n", stderr);
    return 1;
  }
  return status;
}
