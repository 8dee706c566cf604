#include "settings.h"

int main() {
  auto state_path = kelvane::config_path();
  (void)kelvane::load_config(state_path);
  return 0;
}
