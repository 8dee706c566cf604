// A report's body as the application sends it and the board reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/lines.h"

namespace kelvane {

// The report body, compact: {"branch":...,"committed":[...],"files":[...],"head":...,
// "lines":{...},"pathForm":"raw","repo":...,"user":...}; "committed" (the entries of
// `files` changed only in unpushed commits) only when there are any, and "head" (the
// commit they are in, so that a teammate who has it can tell the work merged) with them
// when known; "lines" (by path, entries as line_entry_json writes them) only when `lines`
// holds any.
std::string report_body(std::string_view branch, const std::vector<std::string>& files,
                        std::string_view repo, std::string_view user,
                        const std::vector<std::string>& committed = {},
                        const ChangedLines* lines = nullptr, std::string_view head = {});

}  // namespace kelvane
