#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contracts.hpp"

namespace sorvanel::session {

// What the coordinator knows about the one translation session. The default
// value is the idle state: no lease, no source, default settings, no inputs.
struct SessionState {
  std::optional<std::uint64_t> lease_version;
  std::optional<EntitlementSource> source;
  SessionSettings settings;
  std::vector<AudioInputKind> active_inputs;
  SessionPhase phase = SessionPhase::kIdle;
  // A copy taken at fixed points of a start, not a live view of the
  // transcription manager.
  SttConnectionState stt_connection = SttConnectionState::kDisconnected;

  // The page-facing copy; the lease version stays private.
  SessionSnapshot snapshot() const;

  bool operator==(const SessionState&) const = default;
};

}  // namespace sorvanel::session
