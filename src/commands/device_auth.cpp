#include "commands/device_auth.hpp"

#include <utility>

#include "commands/errors.hpp"
#include "util/diag.hpp"
#include "version.hpp"

namespace sorvanel::commands {

namespace {

constexpr std::string_view kScope = "auth-command";

// The challenge names the platform the pairing service knows this desktop by.
constexpr std::string_view kPlatform = "macos";

}  // namespace

void emit_auth_state(EventEmitter& emitter, const device_auth::AuthSnapshot& snapshot) {
  (void)emitter.emit("controls", "auth://state", snapshot.to_json());
}

rt::Task<std::expected<device_auth::AuthSnapshot, AppError>> begin_auth_login(
    std::shared_ptr<device_auth::DeviceAuthManager> manager,
    std::optional<device_auth::AuthError> init_error, EventEmitter& emitter,
    std::string installation_id, std::string device_name) {
  util::diag(kScope,
             std::string("begin_auth_login invoked; configured=") + (manager ? "true" : "false"));
  if (!manager) co_return std::unexpected(auth_unavailable(init_error));

  std::string platform(kPlatform);
  std::string version(app_version());
  auto created = co_await manager->create(std::move(installation_id), std::move(device_name),
                                          std::move(platform), std::move(version));
  if (!created) {
    util::diag(kScope, "begin_auth_login failed code=" + created.error().code +
                           " message=" + created.error().message);
    co_return std::unexpected(map_device_auth_error(std::move(created.error())));
  }
  util::diag(kScope, "begin_auth_login returned status=" + std::string(created->status()));
  emit_auth_state(emitter, *created);
  co_return std::move(*created);
}

}  // namespace sorvanel::commands
