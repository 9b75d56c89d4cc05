/*
 * Tests the collector over real loopback connections, first inside the test process and then as a
 * separate program. Body builds a request frame with the client's own code, Exchange sends it and
 * returns the raw answer, and the client's reply parser reads the verdict. What was stored is then
 * read back through the collector's reports, or through the program's dump command.
 */
#include "collector/collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic/envelope.h"
#include "zorvic/zorvic_request.h"

// POSIX leaves it to the program to declare this. It stands outside the unnamed namespace because
// a declaration inside would name a different variable. The spawned collector gets the test's
// environment through it.
extern char** environ;

namespace {

using testing_support::TempMachine;
using testing_support::TestCollector;

// Sends bytes to the collector and reads its answer until it closes.
std::string Exchange(uint16_t port, const std::string& bytes) {
  // One connection carries one frame. MSG_NOSIGNAL below turns a write to a closed connection into
  // a failed expectation instead of a SIGPIPE that would end the test program.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  // Only the sending half is closed at this point: the collector sees the end of the input and can
  // still answer. Reading ends when it closes its side, so a refused frame shows up as an empty
  // string.
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

// The log id is the caller's, so that a test can send the same event twice or two different ones.
// The event time is fixed at 9, which the dump test looks for.
std::string Body(const std::string& code, const std::string& log_id) {
  std::string body;
  EXPECT_TRUE(Zorvic::BuildRequestBody(code, {{"log_id", log_id}, {"event_time", "9"}}, &body));
  return body;
}

TEST(CollectorTest, MalformedFramesAreRefusedWithALogLineAndServingGoesOn) {
  TempMachine machine;
  TestCollector collector;
  const std::string good = Body("good", "G");
  std::string wrong_key = good;
  // Changing one bit inside the wrapped key leaves the frame's length right, so the refusal has to
  // come from the key: the changed text is either no longer Base64 or decodes to other bytes.
  wrong_key[good.find(Zorvic::GetSessionKey()->wrapped) + 10] ^= 0x01;
  const std::string cases[] = {"",
                               "\x00\x02",
                               "\x00\x09garbage\r\n",
                               good.substr(0, 50),
                               wrong_key,
                               std::string("\x00\x06\x01\x02\r\n", 6)};
  for (const auto& bytes : cases) EXPECT_EQ(Exchange(collector.port(), bytes), "");
  // A connection that sends nothing at all counts as malformed too.
  EXPECT_EQ(collector.server().malformed(), static_cast<int64_t>(std::size(cases)));
  for (const auto& line : collector.Log()) {
    // rfind from position 0 tests for a prefix; the sender's port follows it and differs from one
    // connection to the next.
    EXPECT_EQ(line.rfind("refused malformed frame from 127.0.0.1:", 0), 0u) << line;
  }

  const std::string answer = Exchange(collector.port(), good);
  const auto reply = Zorvic::ParseSocketResponse(answer.data(), answer.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(Zorvic::UnpackResponsePackage(reply->payload)->result, 0);
  ASSERT_EQ(collector.Reports().size(), 1u);
}

// Three frames arrive but two events are stored: the repeat raises the first one's deliveries to 2
// instead of adding a row.
TEST(CollectorTest, ARepeatedEventIsStoredOnceAndItsDeliveriesCounted) {
  TempMachine machine;
  TestCollector collector;
  const std::string body = Body("twice", "SAME");
  Exchange(collector.port(), body);
  Exchange(collector.port(), body);
  Exchange(collector.port(), Body("other", "OTHER"));
  const auto reports = collector.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["log_id"], "SAME");
  EXPECT_EQ(reports[0]["deliveries"], 2);
  EXPECT_EQ(reports[1]["deliveries"], 1);
  EXPECT_EQ(collector.server().frames(), 3);
}

// A refusal by verdict differs from a malformed frame: the sender still gets a well-formed reply,
// carrying -1, and the event is not kept.
TEST(CollectorTest, ARefusedEventIsNotStored) {
  TempMachine machine;
  TestCollector collector(collector::Answer::kVerdict, -1);
  const std::string answer = Exchange(collector.port(), Body("no", "N"));
  const auto reply = Zorvic::ParseSocketResponse(answer.data(), answer.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(Zorvic::UnpackResponsePackage(reply->payload)->result, -1);
  EXPECT_TRUE(collector.Reports().empty());
}

TEST(CollectorTest, TheProgramKeepsItsStoreAndDumpsIt) {
  TempMachine machine;
  const auto store = machine.scratch() / "events.db";
  const auto port_file = machine.scratch() / "port";
  // posix_spawn takes an array of writable char pointers ending in null, so every argument needs a
  // named string that outlives the call. Port 0 lets the system pick a free port, which the
  // program then writes to the port file.
  std::string program = COLLECTOR, port_option = "--port", any = "0", file_option = "--port-file",
              file = port_file.string(), store_option = "--store", store_file = store.string();
  char* argv[] = {program.data(), port_option.data(),  any.data(),        file_option.data(),
                  file.data(),    store_option.data(), store_file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  while (!std::filesystem::exists(port_file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int port = std::stoi(testing_support::ReadFile(port_file));
  EXPECT_FALSE(Exchange(static_cast<uint16_t>(port), Body("kept", "K1")).empty());
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED with status 0 shows that the program handled SIGTERM and left by itself instead of
  // being killed by it. Waiting for its end also means that the dump reads a store nobody is
  // writing to.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto dump = testing_support::RunProcess({COLLECTOR, "dump", store.string()});
  ASSERT_EQ(dump.exit_code, 0);
  const auto event = nlohmann::json::parse(dump.output);
  EXPECT_EQ(event["code"], "kept");
  EXPECT_EQ(event["log_id"], "K1");
  // This is the 9 that Body passed as event_time, now stored as a number.
  EXPECT_EQ(event["record"]["7"], 9);
}

}  // namespace
