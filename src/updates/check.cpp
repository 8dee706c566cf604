#include <mutex>

#include "updates/updates.h"

namespace kelvane::updates {

CheckOutcome check_update(const UpdateContext& context, std::stop_token stop) {
  if (context.desktop == nullptr || !context.install_lock) return CheckOutcome::failed;
  auto client = create_update_client(context.settings, context.current_version, context.executable);
  if (!client) return CheckOutcome::failed;
  client.value->ca_file = context.ca_file;

  FindResult found = find_update(*client.value);
  if (found.kind == FindResult::Kind::failure) return CheckOutcome::failed;
  if (found.kind == FindResult::Kind::no_update || !found.update) return CheckOutcome::no_update;
  if (stop.stop_requested()) return CheckOutcome::stopped;

  auto package = download_package(
      *client.value, *found.update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) return CheckOutcome::failed;
  if (stop.stop_requested()) return CheckOutcome::stopped;

  std::unique_lock lock(*context.install_lock, std::try_to_lock);
  if (!lock.owns_lock()) return CheckOutcome::busy;
  Status installed =
      install_package(*client.value, *package.value, *context.desktop, context.install);
  if (!installed.ok()) return CheckOutcome::install_failed;
  package.value.reset();
  relaunch(*context.desktop, context.executable, context.args);
}

}  // namespace kelvane::updates
