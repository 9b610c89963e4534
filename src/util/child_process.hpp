#pragma once
// Programs this process runs of its own (a speech engine for the stand-ins,
// the application and its helpers for the tests): started with a chosen
// environment and standard streams, waited for, signalled, and never left
// behind.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sorvanel::util {

// A file descriptor this code owns, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Where one of a child's standard streams goes.
struct ChildStream {
  enum class Kind { inherit, null, pipe, file };

  // This process's own stream.
  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {.kind = Kind::null}; }
  // A pipe whose other end this process holds (`ChildProcess::in` and the like).
  static ChildStream pipe() { return {.kind = Kind::pipe}; }
  // A file, created or emptied, for an output; read, for the input.
  static ChildStream file(std::filesystem::path path, mode_t mode = 0600) {
    return {.kind = Kind::file, .path = std::move(path), .mode = mode};
  }

  Kind kind = Kind::inherit;
  std::filesystem::path path = {};
  mode_t mode = 0600;
};

struct ChildOptions {
  // Entries "NAME=value"; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  ChildStream in = ChildStream::inherit();
  ChildStream out = ChildStream::inherit();
  ChildStream err = ChildStream::inherit();
};

// One child process. It starts with no signal blocked and the default
// handling of the signals that end a program, whatever this process blocks
// or ignores; one still running when its owner goes is killed and reaped.
class ChildProcess {
 public:
  // Starts `argv` (its first word searched on the PATH unless it holds a
  // slash). The error is why it could not be started: a missing program, a
  // file that could not be opened, no pipe to be had.
  static std::expected<ChildProcess, std::error_code> start(std::vector<std::string> argv,
                                                            ChildOptions options = {});

  // A process this one did not start but reaps: an orphan handed to it as
  // the subreaper of its descendants.
  static ChildProcess adopt(pid_t pid);

  // No process.
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }

  // This process's end of each stream that is a pipe; -1 for the others.
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }
  // The end of a pipe, for a reader that outlives this object or closes it
  // at a time of its own.
  Fd take_out() { return std::move(out_); }
  Fd take_err() { return std::move(err_); }
  // The end of the child's input, which it may read as the end of its work.
  void close_in() { in_.reset(); }

  // Sends `signal`; false once the process has been reaped, or when it
  // could not be sent.
  bool signal(int signal);

  // The wait status (<sys/wait.h>) once the process has ended, or nothing
  // when `guard` ran out first. The guard only stops a hang: it is never a
  // time under test.
  std::optional<int> wait_for(std::chrono::milliseconds guard);
  // The wait status once the process has ended, however long that takes;
  // nothing when there is no such process to wait for.
  std::optional<int> wait();

 private:
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
  Fd in_;
  Fd out_;
  Fd err_;
};

// This process's environment with the entries of `set` in place of those of
// the same names (the later of two in `set` winning), and without those
// named in `unset`.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});

}  // namespace sorvanel::util
