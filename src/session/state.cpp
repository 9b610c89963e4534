#include "session/state.hpp"

namespace sorvanel::session {

SessionSnapshot SessionState::snapshot() const {
  SessionSnapshot s;
  s.phase = phase;
  s.source = source;
  s.lang_a = settings.lang_a;
  s.lang_b = settings.lang_b;
  s.max_endpoint_delay_ms = settings.max_endpoint_delay_ms;
  s.tts_enabled = settings.tts_enabled;
  s.active_inputs = active_inputs;
  s.stt_connection = stt_connection;
  return s;
}

}  // namespace sorvanel::session
