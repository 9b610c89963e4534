#include "app_shell/installation_id.hpp"

#include "util/uuid.hpp"

namespace sorvanel::app_shell {

std::string load_or_create_installation_id(platform::Keychain& keychain, std::string_view service,
                                           std::string_view account) {
  if (!platform::check_keychain_address(service, account)) return util::new_uuid_v4();
  if (auto stored = keychain.get(service, account); stored && stored->has_value()) {
    if (util::parse_uuid((*stored)->view())) return std::string((*stored)->view());
  }
  std::string id = util::new_uuid_v4();
  // A failure to store only means another id next time.
  (void)keychain.set(service, account, id);
  return id;
}

}  // namespace sorvanel::app_shell
