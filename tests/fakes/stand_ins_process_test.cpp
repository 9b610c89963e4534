// The stand-in process's lifetime: its ready line, and the three ways it
// ends (SIGTERM, the end of its standard input, its parent's death), while
// SIGINT leaves it running. Waits for an end are bounded only as a guard
// against a hang; how quickly it ends is not asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_wait.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace sorvanel::fakes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGuard = 20s;

std::string stand_ins_program() {
  const char* p = std::getenv("SORVANEL_STAND_INS");
  return p != nullptr ? p : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The status of one HTTP/1.1 exchange with the loopback server at `base`
// ("http://127.0.0.1:PORT"): `head` is the request line and headers without
// the blank line; 0 when there is no answer. Plain sockets keep this test
// free of the runtime and the HTTP client.
int http_status(const std::string& base, const std::string& head, const std::string& body = "") {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!base.starts_with(kPrefix)) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(kPrefix.size()))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  constexpr std::string_view kStatus = "HTTP/1.1 ";
  if (!reply.starts_with(kStatus) || reply.size() < kStatus.size() + 3) return 0;
  return std::stoi(reply.substr(kStatus.size(), 3));
}

class StandInsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(stand_ins_program().empty()) << "SORVANEL_STAND_INS names the program";
    std::string t = (fs::temp_directory_path() / "stand-ins-test.XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    // Orphans of this test come back to it, so that it can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    if (pid_ > 0 && ::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    fs::remove_all(dir_);
  }

  // Starts `program args...` with standard input from a pipe this test
  // holds, standard output to "out" and standard error to "err".
  pid_t spawn(std::vector<std::string> args) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    return pid;
  }

  std::vector<std::string> stand_ins_args() {
    return {stand_ins_program(), "--ca-file", (dir_ / "ca.pem").string(), "--recognition-port",
            "0"};
  }

  // The ready line, once it has been written.
  nlohmann::json ready() {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = read_file(dir_ / "out");
      if (out.ends_with('\n')) return nlohmann::json::parse(out, nullptr, false);
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // Whether the backend answers a request.
  bool answers(const nlohmann::json& line) {
    return http_status(line["backend_url"].get<std::string>(), "GET /nothing-here HTTP/1.1") == 404;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST_F(StandInsProcess, SaysWhereEverythingIsOnceItListens) {
  pid_ = spawn(stand_ins_args());
  const auto line = ready();
  ASSERT_TRUE(line.is_object()) << read_file(dir_ / "out");
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"backend_url", "ca_file", "functions_url",
                                            "recognition_address", "recognition_host"}));
  EXPECT_TRUE(line["functions_url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(line["functions_url"].get<std::string>().ends_with("/functions/v1/device-auth"));
  EXPECT_TRUE(line["recognition_address"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(line["recognition_host"], "stt-rt.soniox.com");
  EXPECT_EQ(line["ca_file"], (dir_ / "ca.pem").string());
  EXPECT_TRUE(read_file(dir_ / "ca.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(answers(line));
}

TEST_F(StandInsProcess, IgnoresSigintAndEndsOnSigterm) {
  pid_ = spawn(stand_ins_args());
  const auto line = ready();
  ASSERT_TRUE(line.is_object());
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_TRUE(answers(line));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const auto status = wait_for_end(pid_, kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  pid_ = -1;
}

TEST_F(StandInsProcess, EndsWhenItsStandardInputEnds) {
  pid_ = spawn(stand_ins_args());
  ASSERT_TRUE(ready().is_object());
  ::close(stdin_);
  stdin_ = -1;
  const auto status = wait_for_end(pid_, kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  pid_ = -1;
}

TEST_F(StandInsProcess, EndsWhenItsParentIsKilled) {
  // The parent is a shell that starts the stand-ins, says their process id
  // and waits; their standard input stays open here, so only the parent's
  // death can end them.
  const std::string pid_file = (dir_ / "pid").string();
  std::vector<std::string> shell{"/bin/sh", "-c", "\"$@\" & echo $! >" + pid_file + "; wait", "sh"};
  for (auto& a : stand_ins_args()) shell.push_back(a);
  const pid_t parent = spawn(shell);
  ASSERT_TRUE(ready().is_object());
  const pid_t stand_ins = std::stoi(read_file(pid_file));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  const auto status = wait_for_end(stand_ins, kGuard);
  ASSERT_TRUE(status) << "the stand-ins outlived their parent";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(StandInsProcess, LogsOneLinePerRequestWithoutItsCredentials) {
  pid_ = spawn(stand_ins_args());
  const auto line = ready();
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(http_status(line["backend_url"].get<std::string>(),
                        "POST /api/v1/soniox/temp-key?proof=boot-q HTTP/1.1\r\n"
                        "Authorization: Bearer boot-secret-1\r\n"
                        "Content-Type: application/json",
                        R"({"lease_id":"lease-secret-2","usage_type":"transcribe_websocket"})"),
            401);
  ::kill(pid_, SIGTERM);
  ASSERT_TRUE(wait_for_end(pid_, kGuard));
  pid_ = -1;
  EXPECT_EQ(read_file(dir_ / "err"), "stand-ins: POST /api/v1/soniox/temp-key 401\n");
}

// A scenario's usage replies come in order, each once, before the
// function's own answers; a stalled one holds its request until the process
// ends, and does not keep it from ending.
TEST_F(StandInsProcess, AScenarioScriptsTheUsageFunctionsReplies) {
  const auto scenario = dir_ / "scenario.json";
  std::ofstream(scenario) << R"({"usage": [
      {"op": "summary", "status": 402,
       "body": {"error": {"code": "usage_exhausted", "message": "Available usage is exhausted"}}},
      {"op": "summary", "status": 200, "body": {"summary": {}}},
      {"op": "stop", "stall": true}]})";
  auto args = stand_ins_args();
  args.insert(args.end(), {"--scenario", scenario.string()});
  pid_ = spawn(args);
  const auto line = ready();
  ASSERT_TRUE(line.is_object()) << read_file(dir_ / "err");
  std::string functions = line["functions_url"].get<std::string>();
  functions.resize(functions.rfind('/'));
  const std::string summary =
      "GET " + functions.substr(functions.find("/functions")) + "/usage/summary HTTP/1.1";
  EXPECT_EQ(http_status(functions, summary), 402);
  EXPECT_EQ(http_status(functions, summary), 200);
  EXPECT_EQ(http_status(functions, summary), 401) << "the function's own answer: no bearer";

  int stalled = -1;
  std::thread stop([&] {
    stalled = http_status(functions,
                          "POST " + functions.substr(functions.find("/functions")) +
                              "/usage/leases/lease-1/stop HTTP/1.1",
                          "{}");
  });
  // The stalled request is seen before the process is asked to end.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (read_file(dir_ / "err").find("/stop") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGTERM);
  const auto status = wait_for_end(pid_, kGuard);
  stop.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  pid_ = -1;
  EXPECT_EQ(stalled, 0) << "the stalled stop got no answer";
}

TEST_F(StandInsProcess, RefusesAScenarioItCannotFollow) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {R"([1, 2])", "is not a JSON object"},
      {R"({"recognition_drops": 3})", "unknown scenario key recognition_drops"},
      {R"({"speech": "slow"})", "speech: only"},
      {R"({"usage": [{"op": "renew", "status": 200, "body": {}}]})",
       "unknown usage operation renew"},
      {R"({"usage": [{"op": "stop"}]})", "status"},
      {R"({"recognition_drop_after": "three"})", "recognition_drop_after"},
  };
  for (const auto& c : cases) {
    const auto scenario = dir_ / "scenario.json";
    std::ofstream(scenario) << c.text;
    auto args = stand_ins_args();
    args.insert(args.end(), {"--scenario", scenario.string()});
    pid_ = spawn(args);
    const auto status = wait_for_end(pid_, kGuard);
    ASSERT_TRUE(status) << c.text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << c.text;
    EXPECT_NE(read_file(dir_ / "err").find(c.why), std::string::npos)
        << c.text << ": " << read_file(dir_ / "err");
    EXPECT_TRUE(read_file(dir_ / "out").empty()) << c.text;
    ::close(stdin_);
    stdin_ = -1;
    pid_ = -1;
  }
}

TEST_F(StandInsProcess, RefusesAMissingAuthorityFile) {
  pid_ = spawn({stand_ins_program(), "--recognition-port", "0"});
  const auto status = wait_for_end(pid_, kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  EXPECT_NE(read_file(dir_ / "err").find("--ca-file is required"), std::string::npos);
  pid_ = -1;
}

}  // namespace
}  // namespace sorvanel::fakes
