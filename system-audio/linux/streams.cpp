/*
 * Reduces the raw properties of playing streams to one identifier and one name, then answers from
 * these which streams a filter takes and which applications to list. describe_stream makes the
 * PlayingStream that captures and applications later read, so blank identifiers are settled there
 * and the later rules test for absence alone. No state is kept between calls.
 */
#include "system-audio/linux/streams.hpp"

#include <algorithm>
#include <variant>

#include "util/text.hpp"

namespace sorvanel::system_audio::linux {
namespace {

// Blank text comes back as absent, so that the caller's fallback to the next property covers both
// cases.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = util::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

PlayingStream describe_stream(std::uint32_t index, std::uint32_t sink,
                              const StreamProperties& properties) {
  PlayingStream stream;
  stream.index = index;
  stream.sink = sink;
  stream.own = properties.own;
  stream.application = trimmed(properties.application_id);
  if (!stream.application) stream.application = trimmed(properties.process_binary);
  if (properties.application_name &&
      !util::trim_white_space(*properties.application_name).empty()) {
    // Trimming only decides whether the name is blank; a name with other characters keeps its
    // outer white space.
    stream.name = *properties.application_name;
  } else if (stream.application) {
    stream.name = *stream.application;
  }
  return stream;
}

std::vector<std::string> wanted_applications(const std::optional<AudioSourceFilter>& filter) {
  if (!filter) return {};
  if (const auto* one = std::get_if<AudioSourceFilter::Application>(&filter->value)) {
    return {one->bundle_id};
  }
  if (const auto* list = std::get_if<AudioSourceFilter::ApplicationList>(&filter->value)) {
    return list->bundle_ids;
  }
  return {};
}

bool captures(const std::optional<AudioSourceFilter>& filter, const PlayingStream& stream,
              std::uint32_t default_sink) {
  // Tested before the filter, so even a filter that names our own identifier cannot take our
  // sound.
  if (stream.own) return false;
  if (!filter || std::holds_alternative<AudioSourceFilter::WholeDisplay>(filter->value)) {
    return stream.sink == default_sink;
  }
  // Guards the dereference below; a stream without an identifier is reachable through the default
  // output alone.
  if (!stream.application) return false;
  const auto wanted = wanted_applications(filter);
  return std::find(wanted.begin(), wanted.end(), *stream.application) != wanted.end();
}

std::vector<AudioSourceInfo> applications(const std::vector<PlayingStream>& streams) {
  std::vector<AudioSourceInfo> listed;
  for (const auto& stream : streams) {
    if (stream.own || !stream.application) continue;
    const bool seen = std::any_of(listed.begin(), listed.end(), [&](const AudioSourceInfo& info) {
      return info.id == *stream.application;
    });
    if (seen) continue;
    // The identifier fills both the first and the last field; later streams of the same
    // application add nothing, whatever their name.
    listed.push_back({*stream.application, stream.name, *stream.application});
  }
  return listed;
}

}  // namespace sorvanel::system_audio::linux
