/*
 * Starts child processes with posix_spawnp, waits for them, and builds environments for them.
 * start turns each requested stream into a file action, spawns, and hands back a ChildProcess
 * holding the parent's pipe ends. From then on pid_ and status_ carry the state: a positive pid_
 * with an empty status_ means a child still to be reaped, and signalling, waiting and destruction
 * all test for it. Once a wait has stored the status, the pid is not used again, because the
 * system may give that number to another process.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace sorvanel::util {

namespace {

// Without an '=' find gives npos and the whole entry is the name, so a list may hold "NAME" as
// well as "NAME=value".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The file actions and attributes of one start, destroyed whichever way the
// start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The signal mask and ignored signals survive an exec, so both are reset explicitly. Otherwise
    // a child of a parent that ignores SIGPIPE would ignore it too. The two flags below are what
    // put the set values into effect.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void Fd::reset() {
  // Descriptor 0 is valid, so only negative numbers count as empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ChildProcess, std::error_code> ChildProcess::start(std::vector<std::string> argv,
                                                                 ChildOptions options) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  SpawnSetup setup;
  ChildProcess child;
  // The child's ends of its pipes, closed here once it has its copies.
  Fd child_ends[3];
  Fd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
  for (int fd = 0; fd < 3; ++fd) {
    const ChildStream& stream = *streams[fd];
    const bool input = fd == STDIN_FILENO;
    switch (stream.kind) {
      case ChildStream::Kind::inherit:
        break;
      case ChildStream::Kind::null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         input ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStream::Kind::file:
        posix_spawn_file_actions_addopen(&setup.actions, fd, stream.path.c_str(),
                                         input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                         stream.mode);
        break;
      case ChildStream::Kind::pipe: {
        // Close-on-exec, so that no other child started meanwhile holds an
        // end and keeps the pipe from ending.
        int ends[2];
        // An early return here also closes any pipes made for earlier streams, through the
        // destructors of child and child_ends.
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
        // ends[0] is the read end and ends[1] the write end. For stdin the child reads and this
        // process writes; for stdout and stderr it is the other way round.
        child_ends[fd] = Fd(ends[input ? 0 : 1]);
        *parent_ends[fd] = Fd(ends[input ? 1 : 0]);
        // The close-on-exec flag does not pass to a descriptor made by dup2, so the child keeps
        // the stream while the original number closes at exec.
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
        break;
      }
    }
  }

  // These arrays only point into argv and options, which must stay unchanged until the spawn call
  // returns. Both need a closing null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (auto& e : *options.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const int spawned = ::posix_spawnp(&child.pid_, args[0], &setup.actions, &setup.attributes,
                                     args.data(), options.environment ? envp.data() : environ);
  // posix_spawnp returns the error number instead of setting errno. The pid may hold anything
  // after a failure, so it is cleared before child's destructor could act on it.
  if (spawned != 0) {
    child.pid_ = -1;
    return std::unexpected(std::error_code(spawned, std::generic_category()));
  }
  return child;
}

ChildProcess ChildProcess::adopt(pid_t pid) {
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// Leaves other with pid_ -1, so its destructor neither kills nor reaps the process that has moved
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped before its pid is overwritten, as nothing could
    // reach it afterwards.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

void ChildProcess::kill_and_reap() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, and waiting afterwards keeps the child from staying
    // behind as a zombie.
    wait();
  }
}

bool ChildProcess::signal(int signal) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, signal) == 0;
}

// Polls about every 10 ms and checks the child before the clock, so a guard of zero still notices
// one that has already ended. With a guard of 25 ms the polls fall near 0, 10, 20 and 30 ms, and
// the last one gives up. The child is left running on a timeout.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds guard) {
  if (status_ || pid_ <= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return status_ = status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) return status_ = status;
    // An interrupted wait is retried; another failure, such as a pid that is not a child of this
    // process, gives nothing and leaves status_ empty.
    if (r < 0 && errno != EINTR) return std::nullopt;
  }
}

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  const auto named = [](const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::any_of(list, [&](const std::string& n) { return name_of(n) == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    if (!named(set, name) && !named(unset, name)) env.emplace_back(*e);
  }
  // An entry is kept only if no later one has its name: "A=1", "B=2", "A=3" adds "B=2" and then
  // "A=3". Names in set win over unset, which filters only the inherited entries.
  for (auto it = set.begin(); it != set.end(); ++it) {
    const std::string_view name = name_of(*it);
    const bool overridden = std::any_of(
        it + 1, set.end(), [&](const std::string& later) { return name_of(later) == name; });
    if (!overridden) env.push_back(*it);
  }
  return env;
}

}  // namespace sorvanel::util
