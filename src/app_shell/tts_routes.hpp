#pragma once

// The speech route of each language, as the shell keeps it: empty at every
// launch, kept in memory only, written by "set_tts_route" and never emptied.
// Keys are normalised languages in byte order, which is also the order of
// routeSettings in every status. A language without an entry is spoken.
//
// The lock is held only while the map is read or written, never across
// another lock, an emission or a call; the operations here are the only way
// to the map, so no caller can hold it longer.

#include <map>
#include <string>
#include <string_view>

#include "contracts.hpp"
#include "runtime/mutex.hpp"

namespace sorvanel::app_shell {

class TtsRoutes {
 public:
  using Map = std::map<std::string, TtsOutputRoute>;

  TtsRoutes() = default;
  TtsRoutes(const TtsRoutes&) = delete;
  TtsRoutes& operator=(const TtsRoutes&) = delete;

  // A copy of the whole map.
  rt::Task<Map> snapshot();

  // The route stored under `lang` exactly as given (no normalisation: a
  // language the pages never set is spoken), speaker when there is none.
  rt::Task<TtsOutputRoute> route_of(std::string_view lang);

  // Stores `route` under the normalised `lang`, replacing the route stored
  // there before. The language is normalised while the lock is held.
  rt::Task<void> set(std::string lang, TtsOutputRoute route);

 private:
  rt::AsyncMutex mutex_;
  Map routes_;
};

}  // namespace sorvanel::app_shell
