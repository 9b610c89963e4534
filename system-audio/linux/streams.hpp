#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system-audio/types.hpp"

// Which playing streams a capture takes and how they are named: the rules,
// apart from the sound server that supplies the streams.
namespace sorvanel::system_audio::linux {

// The stream property that marks this application's own sound. It reaches
// the streams of every process the application starts through the
// environment (`mark_own_audio`), since the sound server copies a client's
// properties into its streams.
inline constexpr std::string_view kOwnAudioProperty = "sorvanel.own-audio";

// The properties of a playing stream that the rules read; absent when the
// stream does not carry them.
struct StreamProperties {
  std::optional<std::string> application_id;    // "application.id"
  std::optional<std::string> process_binary;    // "application.process.binary"
  std::optional<std::string> application_name;  // "application.name"
  bool own = false;                             // carries kOwnAudioProperty
};

// One playing stream (a sink input) as the rules see it.
struct PlayingStream {
  std::uint32_t index = 0;  // the server's sink-input index
  std::uint32_t sink = 0;   // the output it plays on
  // Its application: the application id, else the program's binary, trimmed
  // of white space the way a filter is; nothing when both are blank.
  std::optional<std::string> application;
  std::string name;  // the application's name, else the identifier
  bool own = false;

  friend bool operator==(const PlayingStream&, const PlayingStream&) = default;
};

PlayingStream describe_stream(std::uint32_t index, std::uint32_t sink,
                              const StreamProperties& properties);

// The identifiers an application filter asks for; empty for the whole
// display (or no filter).
std::vector<std::string> wanted_applications(const std::optional<AudioSourceFilter>& filter);

// Whether a capture with `filter` records `stream`: never this application's
// own sound; for the whole display every stream on the default output; for
// an application filter the streams whose application equals (byte for
// byte) a wanted identifier, on whichever output they play.
bool captures(const std::optional<AudioSourceFilter>& filter, const PlayingStream& stream,
              std::uint32_t default_sink);

// One entry per application with a playing stream, in the order of their
// first stream; never this application itself, nor a stream without an
// identifier. The entry's name is that of its first stream.
std::vector<AudioSourceInfo> applications(const std::vector<PlayingStream>& streams);

}  // namespace sorvanel::system_audio::linux
