#pragma once

// For tests against the private sound server of scripts/with-sound-server:
// the programs a test runs beside it, players of known tones (pacat processes
// with names of their own) among them, a recorder of what a capture delivers,
// the measure of a tone in it, and the tests' fixture.

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "system-audio/linux/mod.hpp"
#include "system-audio/types.hpp"
#include "util/child_process.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::system_audio::linux::testing {

using namespace std::chrono_literals;

// The server's process, or nothing when the test was not started by the
// script.
inline std::optional<pid_t> sound_server_pid() {
  const char* pid = std::getenv("SORVANEL_SOUND_SERVER_PID");
  if (pid == nullptr || *pid == '\0' || std::getenv("PULSE_SERVER") == nullptr) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(pid));
}

// Polls `done`, which asks the server through a program run, every 20 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = util::testing::kWaitLimit) {
  return util::testing::eventually(done, {.limit = limit, .every = 20ms});
}

// Tone files: 40 seconds of one sine at 48000 Hz, 16-bit mono, made once per
// process in a directory removed at exit.
class ToneFiles {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr int kSeconds = 40;

  static std::string path(double frequency, double amplitude) {
    static ToneFiles files;
    return files.make(frequency, amplitude);
  }

 private:
  ToneFiles() {
    std::string pattern = std::filesystem::temp_directory_path() / "sorvanel-tones.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~ToneFiles() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string make(double frequency, double amplitude) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(frequency, amplitude);
    if (auto it = made_.find(key); it != made_.end()) return it->second;
    const std::string file = dir_ + "/tone-" + std::to_string(made_.size()) + ".raw";
    std::ofstream out(file, std::ios::binary);
    std::vector<char> bytes(2 * kRate);
    for (std::uint32_t second = 0; second < kSeconds; ++second) {
      for (std::uint32_t i = 0; i < kRate; ++i) {
        const double t = static_cast<double>(second * kRate + i) / kRate;
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * t)));
        const auto value = static_cast<std::uint16_t>(sample);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
      }
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    made_.emplace(key, file);
    return file;
  }

  std::string dir_;
  std::mutex mutex_;
  std::map<std::pair<double, double>, std::string> made_;
};

// Who a player claims to be, and what it plays.
struct PlayerSpec {
  std::string name;                           // application.name
  std::string binary;                         // application.process.binary
  std::optional<std::string> application_id;  // application.id
  double frequency = 440;
  double amplitude = 0.25;
  // The output it plays on; nothing: the server's default.
  std::optional<std::string> device = std::nullopt;
  // Started the way this application starts its web views: with the
  // environment after `mark_own_audio`.
  bool own = false;
};

// A program found on the PATH, run with its input and output on /dev/null,
// killed when the process goes.
class Process {
 public:
  explicit Process(std::vector<std::string> args,
                   std::optional<std::vector<std::string>> env = std::nullopt) {
    auto process = util::ChildProcess::start(std::move(args), {.environment = std::move(env),
                                                               .in = util::ChildStream::null(),
                                                               .out = util::ChildStream::null()});
    if (process) process_ = std::move(*process);
  }

  bool started() const { return process_.pid() > 0; }

  void stop() { process_ = util::ChildProcess(); }

 private:
  util::ChildProcess process_;
};

// One pacat process playing a tone file into the server's default output,
// killed when the player goes.
class Player : public Process {
 public:
  explicit Player(const PlayerSpec& spec) : Process(arguments(spec), environment(spec)) {}

 private:
  static std::vector<std::string> arguments(const PlayerSpec& spec) {
    // pacat keeps its own two-second buffer, so that a loaded machine never
    // starves a player into silence.
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--raw",
                                     "--format=s16le",
                                     "--rate=" + std::to_string(ToneFiles::kRate),
                                     "--channels=1",
                                     "--property=application.name=" + spec.name,
                                     "--property=application.process.binary=" + spec.binary};
    if (spec.application_id) args.push_back("--property=application.id=" + *spec.application_id);
    if (spec.device) args.push_back("--device=" + *spec.device);
    args.push_back(ToneFiles::path(spec.frequency, spec.amplitude));
    return args;
  }

  // This process may carry the mark (the controller sets it, as the
  // application does); only players that stand for our own sound inherit it.
  static std::vector<std::string> environment(const PlayerSpec& spec) {
    const std::string mark = own_audio_environment_entry();
    if (spec.own) return util::environment_with({mark});
    return util::environment_with({}, {mark.substr(0, mark.find('='))});
  }
};

// The output of a command, read whole.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// How many streams play, whoever plays them, as the server itself says.
inline int playing_stream_count() {
  const std::string listing = command_output("pactl list short sink-inputs");
  int lines = 0;
  for (char c : listing) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The server's index of every playing stream, as the server itself says.
inline std::vector<std::string> playing_stream_indices() {
  std::vector<std::string> indices;
  std::istringstream listing(command_output("pactl list short sink-inputs"));
  for (std::string line; std::getline(listing, line);) {
    if (!line.empty()) indices.push_back(line.substr(0, line.find('\t')));
  }
  return indices;
}

// Whether a stream of the application named `name` plays, as the server
// itself says (our own sound included, which no listing of ours shows).
inline bool stream_playing(const std::string& name) {
  return command_output("pactl list sink-inputs").find("application.name = \"" + name + "\"") !=
         std::string::npos;
}

// Collects what a capture delivers, from whichever thread, and the names of
// the threads that deliver it. The callback shares the record, so a capture
// left running by a failed assertion never calls into a recorder that is
// gone.
class Recorder {
 public:
  CaptureCallback callback() {
    return [state = state_](CaptureEvent event) {
      char thread[16] = {};
      pthread_getname_np(pthread_self(), thread, sizeof thread);
      std::lock_guard lock(state->mutex);
      state->threads.emplace(thread);
      if (auto* data = std::get_if<CaptureEvent::Data>(&event.value)) {
        if (!state->events.empty()) ++state->data_after_end;
        for (std::size_t i = 0; i + 1 < data->bytes.size(); i += 2) {
          const auto value = static_cast<std::uint16_t>(data->bytes[i] | (data->bytes[i + 1] << 8));
          state->samples.push_back(static_cast<std::int16_t>(value));
        }
        state->odd_bytes += data->bytes.size() % 2;
      } else {
        state->events.push_back(std::move(event));
      }
      state->changed.notify_all();
    };
  }

  std::size_t size() {
    std::lock_guard lock(state_->mutex);
    return state_->samples.size();
  }

  // The `count` samples that follow the first `from`, once they are there.
  std::optional<std::vector<std::int16_t>> samples(std::size_t from, std::size_t count,
                                                   std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    auto& all = state_->samples;
    if (!state_->changed.wait_for(lock, limit, [&] { return all.size() >= from + count; })) {
      return std::nullopt;
    }
    return std::vector<std::int16_t>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(from + count));
  }

  // The next `count` samples from now, after skipping `settle` more (which
  // a stream that just started or ended needs to reach the mix).
  std::optional<std::vector<std::int16_t>> next(std::size_t count, std::size_t settle) {
    return samples(size() + settle, count);
  }

  // The first event other than Data, once there is one.
  std::optional<CaptureEvent> ending(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return !state_->events.empty(); })) {
      return std::nullopt;
    }
    return state_->events.front();
  }

  std::vector<std::string> threads() {
    std::lock_guard lock(state_->mutex);
    return {state_->threads.begin(), state_->threads.end()};
  }
  std::size_t events() {
    std::lock_guard lock(state_->mutex);
    return state_->events.size();
  }
  std::size_t data_after_end() {
    std::lock_guard lock(state_->mutex);
    return state_->data_after_end;
  }
  std::size_t odd_bytes() {
    std::lock_guard lock(state_->mutex);
    return state_->odd_bytes;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> samples;
    std::vector<CaptureEvent> events;
    std::set<std::string> threads;
    std::size_t data_after_end = 0;
    std::size_t odd_bytes = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The amplitude of the sine of `frequency` in `samples` taken at `rate`, as
// a fraction of full scale (one bin of a discrete Fourier transform; a whole
// second of samples puts every whole-hertz tone exactly on a bin).
inline double tone_amplitude(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                             double frequency) {
  double re = 0;
  double im = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    const double x = samples[n] / 32768.0;
    re += x * std::cos(phase);
    im -= x * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

// A test on the private sound server: skipped unless started by
// scripts/with-sound-server, and begun once no stream plays.
class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sound_server_pid()) GTEST_SKIP() << "run under scripts/with-sound-server";
    // Streams of the previous test may still be on their way out.
    ASSERT_TRUE(eventually([] { return playing_stream_count() == 0; }));
  }

  // Starts `spec` and waits until the server has its stream.
  std::unique_ptr<Player> play(const PlayerSpec& spec) {
    auto player = std::make_unique<Player>(spec);
    EXPECT_TRUE(player->started()) << "pacat did not start";
    EXPECT_TRUE(eventually([&] { return stream_playing(spec.name); })) << spec.name;
    return player;
  }
};

}  // namespace sorvanel::system_audio::linux::testing
