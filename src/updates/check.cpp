#include <mutex>

#include "updates/client.h"
#include "updates/updates.h"

namespace kelvane::updates {

CheckOutcome check_update(const UpdateContext& context, std::stop_token stop) {
  if (context.desktop == nullptr || !context.install_lock) return CheckOutcome::failed;
  auto client = create_update_client(context.settings, context.current_version, context.executable);
  if (!client) return CheckOutcome::failed;
  client->ca_file = context.ca_file;

  auto found = find_update(*client);
  if (!found) return CheckOutcome::failed;
  if (!*found) return CheckOutcome::no_update;
  if (stop.stop_requested()) return CheckOutcome::stopped;

  auto package = download_package(
      *client, **found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) return CheckOutcome::failed;
  if (stop.stop_requested()) return CheckOutcome::stopped;

  std::unique_lock lock(*context.install_lock, std::try_to_lock);
  if (!lock.owns_lock()) return CheckOutcome::busy;
  auto installed =
      install_package(client->bundle_location, *package, *context.desktop, context.install);
  if (!installed) return CheckOutcome::install_failed;
  std::vector<std::uint8_t>().swap(*package);
  relaunch(*context.desktop, context.executable, context.args);
}

}  // namespace kelvane::updates
