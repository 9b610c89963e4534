// libFuzzer entry: every frame the service could send must parse or fail
// cleanly, and a parsed result must keep the control-token invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stt/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = sorvanel::stt::parse_server_message(text);
  if (result) {
    for (const auto& token : result->tokens) {
      if (token.text == "<end>" || token.text == "<fin>") std::abort();
    }
    if (result->finished && !result->finalized) std::abort();
  } else if (result.error().code.rfind("soniox_", 0) != 0) {
    std::abort();
  }
  return 0;
}
