/*
 * Runs real programs such as cat, sh and sleep through ChildProcess and checks what the parent
 * sees: start errors, redirected streams, the environment, wait results, signal handling and the
 * cleanup of children left running. Wait results are raw wait statuses in an optional, which
 * exited_with() and killed_by() decode. Where a test feeds a child through a pipe and reads its
 * output, it closes the input before reading to the end, because cat stops only at the end of its
 * input, and only then collects the status. The tests change process-wide state (environment,
 * signal actions), so they put it back before an assertion can leave the test.
 */
#include "util/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sorvanel::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a hang ends there.
constexpr auto kGuard = 20s;

// Returns only once every write end of the pipe is closed, so a child that keeps its stream open
// blocks it; kGuard does not limit this read.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      // A signal handler can interrupt the read before any data arrives; that is not the end of
      // the stream.
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A file that cannot be opened gives an empty string, which the caller then sees as a difference
// in content.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty status, as from a wait that ran out, counts as false. WEXITSTATUS has a meaning only
// after WIFEXITED holds, so the order of the tests matters.
bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// False for a child that exited by itself, even with a nonzero code.
bool killed_by(const std::optional<int>& status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and dir_ is set from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "sorvanel-child.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so a failed removal
    // does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// The errors are expected from start() itself, not later as an exit status of the child.
TEST_F(ChildProcessTest, SaysWhyItCouldNotStart) {
  const struct {
    const char* what;
    std::vector<std::string> argv;
    ChildOptions options;
    std::errc error;
  } cases[] = {
      {"no program", {}, {}, std::errc::invalid_argument},
      {"a missing path",
       {"/nonexistent/sorvanel-program"},
       {},
       std::errc::no_such_file_or_directory},
      {"a name on no directory of the PATH",
       {"sorvanel-no-such-program"},
       {},
       std::errc::no_such_file_or_directory},
      {"an output file in a missing directory",
       {"true"},
       {.out = ChildStream::file("/nonexistent/sorvanel-out")},
       std::errc::no_such_file_or_directory},
      {"an input file that is not there",
       {"true"},
       {.in = ChildStream::file("/nonexistent/sorvanel-in")},
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const auto child = ChildProcess::start(c.argv, c.options);
    // Must end the test on failure: error() may be read only when there is no child.
    ASSERT_FALSE(child) << c.what;
    EXPECT_EQ(child.error(), std::make_error_code(c.error)) << c.what << ": " << child.error();
  }
}

// What goes into the child's input comes back on the stream it writes,
// wherever that stream is sent.
TEST_F(ChildProcessTest, StandardStreamsGoWhereTheyAreSent) {
  const fs::path file = dir_ / "written";
  const struct {
    const char* what;
    std::vector<std::string> argv;
    ChildOptions options;
    std::string written;  // on the piped output, or in `file`
  } cases[] = {
      {"output to a pipe",
       {"cat"},
       {.in = ChildStream::pipe(), .out = ChildStream::pipe()},
       "some text\n"},
      {"errors to a pipe",
       {"/bin/sh", "-c", "cat >&2"},
       {.in = ChildStream::pipe(), .err = ChildStream::pipe()},
       "some text\n"},
      {"output to a file",
       {"cat"},
       {.in = ChildStream::pipe(), .out = ChildStream::file(file)},
       "some text\n"},
      {"input from nothing, output to nothing",
       {"/bin/sh", "-c", "cat; echo lost; echo ended >&2"},
       {.in = ChildStream::null(), .out = ChildStream::null(), .err = ChildStream::pipe()},
       "ended\n"},
  };
  // In the last case cat meets the end of the null input at once, "lost" goes to the null output,
  // and only "ended" comes back.
  for (const auto& c : cases) {
    auto child = ChildProcess::start(c.argv, c.options);
    ASSERT_TRUE(child) << c.what << ": " << child.error();
    // A stream that is not piped has a negative descriptor here.
    if (child->in() >= 0) {
      // The 10 bytes fit in a pipe's buffer, so this write does not depend on the child reading
      // yet.
      ASSERT_EQ(::write(child->in(), "some text\n", 10), 10) << c.what;
      // Without this cat would wait for more input and read_all() would never reach the end.
      child->close_in();
    }
    std::string written;
    // No case pipes both output and errors, so the second read cannot overwrite the first.
    if (child->out() >= 0) written = read_all(child->out());
    if (child->err() >= 0) written = read_all(child->err());
    EXPECT_TRUE(exited_with(child->wait_for(kGuard), 0)) << c.what;
    // Read after the wait, when the child has finished writing.
    if (c.options.out.kind == ChildStream::Kind::file) written = read_file(file);
    EXPECT_EQ(written, c.written) << c.what;
  }
}

TEST_F(ChildProcessTest, StartsWithTheEnvironmentItIsGiven) {
  ASSERT_EQ(::setenv("SORVANEL_CHILD_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("SORVANEL_CHILD_REPLACED", "old", 1), 0);
  ASSERT_EQ(::setenv("SORVANEL_CHILD_DROPPED", "dropped", 1), 0);
  // One name is given twice on purpose: the later entry, "second", has to win.
  const auto env = environment_with(
      {"SORVANEL_CHILD_REPLACED=first", "SORVANEL_CHILD_NEW=new", "SORVANEL_CHILD_REPLACED=second"},
      {"SORVANEL_CHILD_DROPPED"});
  for (const char* name : {"SORVANEL_CHILD_KEPT=", "SORVANEL_CHILD_REPLACED=",
                           "SORVANEL_CHILD_NEW=", "SORVANEL_CHILD_DROPPED="}) {
    // With two entries for one name, which of them counts would be up to the program that reads
    // the environment.
    EXPECT_LE(std::ranges::count_if(env, [&](const std::string& e) { return e.starts_with(name); }),
              1)
        << name;
  }
  // The form ${NAME-unset} gives "unset" only for a variable that does not exist; one that is
  // merely empty would print nothing there.
  auto child = ChildProcess::start(
      {"/bin/sh", "-c",
       "echo \"$SORVANEL_CHILD_KEPT $SORVANEL_CHILD_REPLACED $SORVANEL_CHILD_NEW "
       "${SORVANEL_CHILD_DROPPED-unset}\""},
      {.environment = env, .out = ChildStream::pipe()});
  ::unsetenv("SORVANEL_CHILD_KEPT");
  ::unsetenv("SORVANEL_CHILD_REPLACED");
  ::unsetenv("SORVANEL_CHILD_DROPPED");
  // Checked after the variables are removed, so a failure here does not leave them to later tests.
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->out()), "kept second new unset\n");
  EXPECT_TRUE(exited_with(child->wait(), 0));
}

// The guard ends a wait for a child that cannot end (its input stays open);
// the status is kept once the child is reaped.
TEST_F(ChildProcessTest, WaitEndsAtTheGuardOrWithTheStatus) {
  auto child = ChildProcess::start({"/bin/sh", "-c", "cat; exit 3"}, {.in = ChildStream::pipe()});
  ASSERT_TRUE(child) << child.error();
  // A zero timeout only polls. The child is blocked in cat, so no status can exist yet.
  EXPECT_EQ(child->wait_for(0ms), std::nullopt);
  EXPECT_EQ(child->wait_for(20ms), std::nullopt);
  child->close_in();
  EXPECT_TRUE(exited_with(child->wait_for(kGuard), 3));
  // A second waitpid on a reaped child would fail, so this answer has to come from the stored
  // status.
  EXPECT_TRUE(exited_with(child->wait_for(0ms), 3));
  EXPECT_TRUE(exited_with(child->wait(), 3));
  // Once a child is reaped the system may give its pid to another process, which a signal would
  // then hit.
  EXPECT_FALSE(child->signal(SIGTERM)) << "a reaped process is not signalled";
  // An object that never had a child gives no status and takes no signal.
  EXPECT_EQ(ChildProcess().wait_for(0ms), std::nullopt);
  EXPECT_FALSE(ChildProcess().signal(SIGTERM));
}

// The child starts with the signals that end a program neither blocked nor
// ignored, whatever this process does with them.
TEST_F(ChildProcessTest, TheChildHasTheDefaultSignalHandling) {
  const struct {
    int signal;
    bool blocked;  // else ignored
  } cases[] = {
      {SIGTERM, true}, {SIGINT, true}, {SIGINT, false}, {SIGPIPE, false}, {SIGHUP, false},
  };
  // A blocked mask and an ignored action both pass through fork and exec, so the child would
  // inherit what is set here unless it is reset.
  for (const auto& c : cases) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, c.signal);
    sigset_t mask_before;
    struct sigaction action_before {};
    if (c.blocked) {
      ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &mask_before), 0);
    } else {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(::sigaction(c.signal, &ignore, &action_before), 0);
    }
    auto child = ChildProcess::start({"cat"}, {.in = ChildStream::pipe()});
    // Restored before the assertions, so a failure does not leave this process with the changed
    // handling.
    if (c.blocked) {
      ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    } else {
      ::sigaction(c.signal, &action_before, nullptr);
    }
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->signal(c.signal));
    // cat has its input open and nothing to read, so only the signal can end it. If the signal
    // were still blocked or ignored, the wait would run to kGuard and give no status.
    EXPECT_TRUE(killed_by(child->wait_for(kGuard), c.signal))
        << strsignal(c.signal) << (c.blocked ? " blocked" : " ignored");
  }
}

// The first line `fd` gives, without waiting for its end.
std::string read_line(int fd) {
  // One byte is read at a time, so nothing after the newline is taken from the pipe. The end of
  // the stream or an error gives what has come so far.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A child still running when its owner lets it go is killed and reaped,
// whether it was started here or adopted as an orphan.
TEST_F(ChildProcessTest, OneStillRunningIsKilledAndReapedWhenItGoes) {
  // Orphans of this test come back to it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const struct {
    const char* what;
    bool adopted;
    bool replaced;  // else destroyed
  } cases[] = {
      {"started, destroyed", false, false},
      {"started, replaced", false, true},
      {"adopted, destroyed", true, false},
  };
  for (const auto& c : cases) {
    std::optional<ChildProcess> child;
    if (c.adopted) {
      // The shell leaves sleep in the background, prints its pid and exits, which makes sleep an
      // orphan.
      auto parent = ChildProcess::start({"/bin/sh", "-c", "sleep 1000 & echo $!"},
                                        {.out = ChildStream::pipe()});
      ASSERT_TRUE(parent) << parent.error();
      // read_all() would hang here: sleep inherits the pipe and holds it open after the shell is
      // gone.
      const pid_t orphan = std::stoi(read_line(parent->out()));
      // The shell must be gone before the adoption, since only then is sleep handed over to this
      // process.
      ASSERT_TRUE(exited_with(parent->wait_for(kGuard), 0));
      child = ChildProcess::adopt(orphan);
    } else {
      auto started = ChildProcess::start({"sleep", "1000"});
      ASSERT_TRUE(started) << started.error();
      child = std::move(*started);
    }
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0) << c.what;
    if (c.replaced) {
      *child = ChildProcess();
    } else {
      child.reset();
    }
    // A child still running would give 0 and an unreaped one its pid; -1 with ECHILD means it has
    // been reaped.
    const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
    // Saved at once, because the checks below may change errno.
    const int error = errno;
    EXPECT_EQ(waited, -1) << c.what << ": not reaped";
    EXPECT_EQ(error, ECHILD) << c.what;
    // Signal 0 sends nothing and only asks whether the pid exists.
    EXPECT_EQ(::kill(pid, 0), -1) << c.what << ": still there";
  }
}

}  // namespace
}  // namespace sorvanel::util
