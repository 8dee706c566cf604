/*
 * Runs one update attempt from check to relaunch and words its outcome for the user. Each step
 * starts only if the one before succeeded, and a stop request is looked at after the check and
 * after the download.
 */
#include <mutex>
#include <string>
#include <utility>

#include "base/text.h"
#include "updates/client.h"
#include "updates/updates.h"

namespace kelvane::updates {
namespace {

// A failure's reason may quote what an update server sent: it is shown as one line, at
// most this long.
constexpr std::size_t kReasonChars = 300;

}  // namespace

std::string manual_check_message(const CheckReport& report, std::string_view current_version) {
  // Outcomes that reach the break give an empty text, meaning there is nothing to tell.
  switch (report.outcome) {
    case CheckOutcome::no_update:
      return "kelvane is up to date (" + std::string(current_version) + ")";
    case CheckOutcome::failed:
      return "Could not check for updates: " + display_text(trim(report.reason), kReasonChars);
    case CheckOutcome::install_failed:
      return "Could not install the update: " + display_text(trim(report.reason), kReasonChars);
    case CheckOutcome::package_manager:
      return std::string(kPackageManagerMessage);
    case CheckOutcome::busy:
    case CheckOutcome::relaunched:
    case CheckOutcome::stopped:
      break;
  }
  return {};
}

CheckReport run_update_check(const UpdateContext& context, const std::stop_token& stop) {
  using enum CheckOutcome;
  if (context.updater == Updater::package_manager) return {package_manager, {}};
  if (context.desktop == nullptr || !context.install_lock) return {failed, "no updater"};
  auto client = create_update_client(context.settings, context.current_version, context.executable);
  if (!client) return {failed, client.error()};
  client->ca_file = context.ca_file;

  auto found = find_update(*client, stop);
  // Tested before the error itself, because a stopped check also comes back as a failure and would
  // otherwise be reported as one.
  if (!found && stop.stop_requested()) return {stopped, {}};
  if (!found) return {failed, found.error()};
  if (!*found) return {no_update, {}};
  if (stop.stop_requested()) return {stopped, {}};

  auto package = download_package(*client, **found, stop);
  if (!package && stop.stop_requested()) return {stopped, {}};
  if (!package) return {failed, package.error()};
  if (stop.stop_requested()) return {stopped, {}};

  // Taken only after the download and without waiting, so a second attempt may download too but
  // gives up here. It is held through the installation, and from here on `stop` is no longer
  // consulted.
  std::unique_lock lock(*context.install_lock, std::try_to_lock);
  if (!lock.owns_lock()) return {busy, {}};
  // The relaunch starts the same path again, so the new folder must have its program there.
  const auto program = context.executable.lexically_normal().lexically_relative(
      client->bundle_location.lexically_normal());
  auto installed = install_package(client->bundle_location, program, *package, context.install);
  if (!installed) return {install_failed, installed.error()};
  // Swapping with an empty vector releases the package's memory, which clear() would not do,
  // before the relaunch.
  std::vector<std::uint8_t>().swap(*package);
  relaunch(*context.desktop, context.executable, context.args);
}

}  // namespace kelvane::updates
