#include <mutex>
#include <thread>

#include "updates/client.h"
#include "updates/updates.h"

namespace kelvane::updates {
namespace {

// Held from the start of an installation until it fails; after a successful one it stays
// held through the relaunch, so that no later run installs over the new application while
// the process exits.
std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

CheckOutcome check_update(const UpdateContext& context) {
  if (context.desktop == nullptr) return CheckOutcome::failed;
  auto client = create_update_client(context.settings, context.current_version, context.executable);
  if (!client) return CheckOutcome::failed;
  client->ca_file = context.ca_file;

  auto found = find_update(*client);
  if (!found) return CheckOutcome::failed;
  if (!*found) return CheckOutcome::no_update;

  auto package = download_package(
      *client, **found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) return CheckOutcome::failed;

  std::unique_lock lock(install_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return CheckOutcome::busy;
  auto installed =
      install_package(client->bundle_location, *package, *context.desktop, context.install);
  if (!installed) return CheckOutcome::install_failed;
  std::vector<std::uint8_t>().swap(*package);
  relaunch(*context.desktop, context.executable, context.args);
}

void start_check_update(UpdateContext context) {
  std::thread([ctx = std::move(context)] { check_update(ctx); }).detach();
}

}  // namespace kelvane::updates
