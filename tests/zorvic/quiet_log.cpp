// The client's own log of a test process would lie beside the test binary, outside the test's
// machine: it stays off. The log's tests use loggers of their own.
#include <gtest/gtest.h>

#include "zorvic/zorvic_log.h"

namespace {

class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { Zorvic::DisableLog(); }
};

const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace
