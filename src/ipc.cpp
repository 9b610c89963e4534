#include "ipc.hpp"

#include "util/json.hpp"

namespace sorvanel {

Resolver::Resolver(Settle settle) : settle_(std::move(settle)) {}

Resolver::Resolver(Resolver&& other) noexcept : settle_(std::exchange(other.settle_, nullptr)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (settle_) finish({false, util::to_json_text(nlohmann::json(kDroppedText))});
    settle_ = std::exchange(other.settle_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (settle_) finish({false, util::to_json_text(nlohmann::json(kDroppedText))});
}

void Resolver::resolve(const nlohmann::json& value) { finish({true, util::to_json_text(value)}); }

void Resolver::resolve(const nlohmann::ordered_json& value) {
  finish({true, util::to_json_text(value)});
}

void Resolver::reject(const nlohmann::json& error_object) {
  finish({false, util::to_json_text(error_object)});
}

void Resolver::reject_text(std::string_view message) {
  finish({false, util::to_json_text(nlohmann::json(std::string(message)))});
}

void Resolver::finish(CommandOutcome outcome) {
  // Take the callback out first: whatever it does, this resolver answers once.
  auto settle = std::exchange(settle_, nullptr);
  if (settle) settle(std::move(outcome));
}

StreamChannelPtr Invocation::channel(std::string_view key) const {
  for (const auto& [k, c] : channels) {
    if (k == key) return c;
  }
  return nullptr;
}

}  // namespace sorvanel
