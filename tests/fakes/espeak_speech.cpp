#include "espeak_speech.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "util/child_process.hpp"

namespace sorvanel::fakes {

namespace {

struct Voice {
  std::string_view subtag;
  std::string_view voice;
};

// The languages of the speech protocol's voice table, by the first subtag of
// their languageCode.
constexpr std::array<Voice, 17> kVoices{{
    {"en", "en-us"},
    {"ko", "ko"},
    {"ja", "ja"},
    {"cmn", "cmn"},
    {"es", "es"},
    {"fr", "fr-fr"},
    {"de", "de"},
    {"pt", "pt-br"},
    {"hi", "hi"},
    {"id", "id"},
    {"ru", "ru"},
    {"vi", "vi"},
    {"th", "th"},
    {"ar", "ar"},
    {"nl", "nl"},
    {"it", "it"},
    {"tr", "tr"},
}};

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}

std::int16_t sample_at(std::string_view pcm, std::size_t i) {
  return static_cast<std::int16_t>(le16(pcm, 2 * i));
}

// The first executable `name` in the directories of `path`. An empty entry
// would mean the working directory, which is never searched.
std::optional<std::string> find_program(std::string_view name, std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Writes the whole text to a pipe whose reader may already be gone: a write
// that fails must not end this process with SIGPIPE, so the signal is held
// back for this thread and a pending one is taken again.
bool write_all_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

// Runs espeak-ng over the text and gives its WAV output.
std::expected<std::string, std::string> run_espeak(const std::string& program,
                                                   const std::string& voice, std::string_view text,
                                                   const EspeakOptions& options) {
  auto child = util::ChildProcess::start(
      {program, "--stdin", "--stdout", "-v", voice, "-s", std::to_string(options.words_per_minute)},
      {.in = util::ChildStream::pipe(),
       .out = util::ChildStream::pipe(),
       .err = util::ChildStream::null()});
  if (!child) return std::unexpected("espeak-ng could not be started");

  write_all_to_pipe(child->in(), text);
  child->close_in();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.limit;
  std::string wav;
  std::optional<std::string> failure;
  char buffer[65536];
  for (;;) {
    if (options.cancelled && options.cancelled->load()) {
      failure = "speech synthesis was stopped";
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure =
          "speech synthesis took longer than " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.limit).count()) +
          " s";
      break;
    }
    pollfd p{child->out(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) {
      failure = "espeak-ng could not be read";
      break;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(child->out(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "espeak-ng could not be read";
      break;
    }
    if (n == 0) break;
    wav.append(buffer, static_cast<std::size_t>(n));
  }
  if (failure) child->signal(SIGKILL);
  const auto status = child->wait();
  if (failure) return std::unexpected(std::move(*failure));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("espeak-ng failed");
  }
  return wav;
}

}  // namespace

std::string espeak_voice(std::string_view language_code) {
  std::string subtag(language_code.substr(0, language_code.find('-')));
  for (auto& c : subtag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& v : kVoices) {
    if (v.subtag == subtag) return std::string(v.voice);
  }
  return "en-us";
}

std::string_view cap_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::expected<WavSamples, std::string> read_wav(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::unexpected("not a WAV file");
  }
  std::optional<WavSamples> format;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint64_t size = le32(wav, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > wav.size()) return std::unexpected("short format chunk");
      if (le16(wav, body) != 1 || le16(wav, body + 2) != 1 || le16(wav, body + 14) != 16) {
        return std::unexpected("not 16-bit mono PCM");
      }
      format = WavSamples{{}, le32(wav, body + 4)};
    } else if (id == "data") {
      if (!format) return std::unexpected("data before the format");
      const std::size_t available = wav.size() - body;
      format->pcm.assign(wav.substr(body, std::min<std::uint64_t>(size, available) / 2 * 2));
      return std::move(*format);
    }
    at = body + static_cast<std::size_t>(std::min<std::uint64_t>(size + (size & 1), wav.size()));
  }
  return std::unexpected("no data chunk");
}

std::string resample(std::string_view pcm, std::uint32_t from, std::uint32_t to) {
  const std::size_t n = pcm.size() / 2;
  if (n == 0 || from == 0 || to == 0) return {};
  const std::size_t m = static_cast<std::size_t>(static_cast<std::uint64_t>(n) * to / from);
  std::string out(2 * m, '\0');
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t position = static_cast<std::uint64_t>(i) * from;
    const std::size_t k = static_cast<std::size_t>(position / to);
    const double fraction = static_cast<double>(position % to) / to;
    const double a = sample_at(pcm, k);
    const double b = k + 1 < n ? sample_at(pcm, k + 1) : a;
    const auto value =
        static_cast<std::int16_t>(std::clamp(a + (b - a) * fraction, -32768.0, 32767.0));
    out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(value) & 0xFF);
    out[2 * i + 1] = static_cast<char>(static_cast<std::uint16_t>(value) >> 8);
  }
  return out;
}

Synthesizer espeak_synthesizer(EspeakOptions options) {
  return [options = std::move(options)](
             const SpeechInput& input) -> std::expected<std::string, std::string> {
    const char* env_path = std::getenv("PATH");
    const std::string path = options.search_path.value_or(env_path != nullptr ? env_path : "");
    const auto program = find_program("espeak-ng", path);
    if (!program) return std::unexpected(std::string(kEspeakMissing));
    auto wav = run_espeak(*program, espeak_voice(input.language_code),
                          cap_text(input.text, options.max_text_bytes), options);
    if (!wav) return std::unexpected(std::move(wav.error()));
    auto samples = read_wav(*wav);
    if (!samples) return std::unexpected("espeak-ng gave no audio: " + samples.error());
    return resample(samples->pcm, samples->rate, kSpeechRate);
  };
}

}  // namespace sorvanel::fakes
