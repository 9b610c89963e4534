// The stand-in process's lifetime: its ready line, and the three ways it
// ends (SIGTERM, the end of its standard input, its parent's death), while
// SIGINT leaves it running. Waits for an end are bounded only as a guard
// against a hang; how quickly it ends is not asserted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/child_process.hpp"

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
    process_ = util::ChildProcess();
    fs::remove_all(dir_);
  }

  // Starts `program args...` with standard input from a pipe this test
  // holds, standard output to "out" and standard error to "err".
  util::ChildProcess spawn(std::vector<std::string> args) {
    auto child =
        util::ChildProcess::start(std::move(args), {.in = util::ChildStream::pipe(),
                                                    .out = util::ChildStream::file(dir_ / "out"),
                                                    .err = util::ChildStream::file(dir_ / "err")});
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : util::ChildProcess();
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
  util::ChildProcess process_;
};

TEST_F(StandInsProcess, SaysWhereEverythingIsOnceItListens) {
  process_ = spawn(stand_ins_args());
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
  process_ = spawn(stand_ins_args());
  const auto line = ready();
  ASSERT_TRUE(line.is_object());
  ASSERT_TRUE(process_.signal(SIGINT));
  EXPECT_TRUE(answers(line));
  EXPECT_EQ(process_.wait_for(0ms), std::nullopt);
  ASSERT_TRUE(process_.signal(SIGTERM));
  const auto status = process_.wait_for(kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(StandInsProcess, EndsWhenItsStandardInputEnds) {
  process_ = spawn(stand_ins_args());
  ASSERT_TRUE(ready().is_object());
  process_.close_in();
  const auto status = process_.wait_for(kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(StandInsProcess, EndsWhenItsParentIsKilled) {
  // The parent is a shell that starts the stand-ins, says their process id
  // and waits; their standard input stays open here, so only the parent's
  // death can end them.
  const std::string pid_file = (dir_ / "pid").string();
  std::vector<std::string> shell{"/bin/sh", "-c", "\"$@\" & echo $! >" + pid_file + "; wait", "sh"};
  for (auto& a : stand_ins_args()) shell.push_back(a);
  process_ = spawn(shell);
  ASSERT_TRUE(ready().is_object());
  auto stand_ins = util::ChildProcess::adopt(std::stoi(read_file(pid_file)));
  ASSERT_TRUE(process_.signal(SIGKILL));
  ASSERT_TRUE(process_.wait());
  const auto status = stand_ins.wait_for(kGuard);
  ASSERT_TRUE(status) << "the stand-ins outlived their parent";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(StandInsProcess, LogsOneLinePerRequestWithoutItsCredentials) {
  process_ = spawn(stand_ins_args());
  const auto line = ready();
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(http_status(line["backend_url"].get<std::string>(),
                        "POST /api/v1/soniox/temp-key?proof=boot-q HTTP/1.1\r\n"
                        "Authorization: Bearer boot-secret-1\r\n"
                        "Content-Type: application/json",
                        R"({"lease_id":"lease-secret-2","usage_type":"transcribe_websocket"})"),
            401);
  process_.signal(SIGTERM);
  ASSERT_TRUE(process_.wait_for(kGuard));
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
  process_ = spawn(args);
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
  process_.signal(SIGTERM);
  const auto status = process_.wait_for(kGuard);
  stop.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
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
    process_ = spawn(args);
    const auto status = process_.wait_for(kGuard);
    ASSERT_TRUE(status) << c.text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << c.text;
    EXPECT_NE(read_file(dir_ / "err").find(c.why), std::string::npos)
        << c.text << ": " << read_file(dir_ / "err");
    EXPECT_TRUE(read_file(dir_ / "out").empty()) << c.text;
    process_ = util::ChildProcess();
  }
}

TEST_F(StandInsProcess, RefusesAMissingAuthorityFile) {
  process_ = spawn({stand_ins_program(), "--recognition-port", "0"});
  const auto status = process_.wait_for(kGuard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  EXPECT_NE(read_file(dir_ / "err").find("--ca-file is required"), std::string::npos);
}

}  // namespace
}  // namespace sorvanel::fakes
