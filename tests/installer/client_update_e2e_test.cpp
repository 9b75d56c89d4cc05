// The client-update request with its real pauses: fifteen libcurl tries two seconds apart, then
// the fallback client. Takes about 30 seconds.
#include <gmock/gmock.h>

#include "client_update_fixture.h"
#include "installer/install_exit_code.h"

namespace client_update_test {
namespace {

using testing::HasSubstr;

// Registering from a namespace-scope initialiser makes the environment known before the tests run,
// and googletest then owns the object. Its SetUp has to open the log first, because the fixture's
// constructor reads the log's size.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

TEST_F(ClientUpdateTest, FifteenTriesTwoSecondsApartThenOneFallbackRequest) {
  Serve(testing_support::Always(GatewayReply::Status(500, "down")));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(installer::RequestClientUpdateInfo().has_value());
  const auto finished = std::chrono::steady_clock::now();

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(requests[i].FromFallbackClient()) << i;
  EXPECT_TRUE(requests[15].FromFallbackClient());
  // A pause follows every failed try, the fifteenth included.
  for (int i = 1; i < 16; ++i) {
    // The bound is 50 ms under the two seconds, because arrival times at the gateway also vary
    // with how long each request takes to get there.
    EXPECT_GE(requests[i].arrival - requests[i - 1].arrival, std::chrono::milliseconds(1950)) << i;
  }
  EXPECT_GE(finished - started, std::chrono::seconds(30));

  EXPECT_EQ(config().exit_code, installer::kExitClientUpdateRequestFailed);
  EXPECT_EQ(config().detail_code_0, 500);
  EXPECT_EQ(config().detail_code_2, 500);
  // Waiting for the fallback's error line means the earlier retry lines are already in the text
  // when they are counted.
  const std::string log = LogSinceStart("winhttp post error");
  size_t tries = 0;
  // Searching again from at + 1 steps past the match just counted, so the loop ends after the last
  // retry line.
  for (size_t at = log.find("retry update api, http code: 500 error code: 0");
       at != std::string::npos; at = log.find("retry update api", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 15u);
  EXPECT_THAT(log, HasSubstr("curl post error, httpcode 500, errorcode 0"));
  EXPECT_THAT(log, HasSubstr("winhttp post error, httpcode 500, errorcode 0"));
}

}  // namespace
}  // namespace client_update_test
