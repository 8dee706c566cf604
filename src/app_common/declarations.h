// The build-time declarations: who the application is and which windows exist from the
// start, with which page. Read once at start-up from the copy embedded in the executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvane {

struct WindowDecl {
  std::string label;
  std::string page;   // empty: drawn natively, without a page
  std::string title;  // empty: none declared
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: no limit
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
};

struct Declarations {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  std::vector<WindowDecl> windows;

  const WindowDecl* window(std::string_view label) const;
  // The label of the window that shows `page` (a path such as "/float.html"), or empty.
  std::string label_for_page(std::string_view page) const;
};

// Reads the declarations from the text of the declarations file. Fails with a description
// when the text is not JSON, a required entry is missing or has the wrong type, a label is
// declared twice.
Result<Declarations> parse_declarations(std::string_view text);

}  // namespace kelvane
