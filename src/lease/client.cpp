#include "lease/client.hpp"

#include "util/text.hpp"

namespace sorvanel::lease {

std::expected<TempKey, auth::DesktopClientError> TempKey::validated(std::string key,
                                                                    UtcTime expires_at,
                                                                    const Clock& now) {
  const auto refused = std::unexpected(auth::DesktopClientError::invalid_response());
  if (key.empty() || util::trim_white_space(key).size() != key.size()) return refused;
  if (key.size() > 256) return refused;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return refused;
  }
  if (!(expires_at > now())) return refused;
  return TempKey(std::move(key), expires_at);
}

}  // namespace sorvanel::lease
