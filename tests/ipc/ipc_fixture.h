// The fixture of the messaging tests: a hermetic machine (elevated, so messaging uses the
// "Global" namespace), the product's paths, and the messaging peer as a second process. Shared
// objects that processes killed by a test left behind are removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/product_paths.h"
#include "ipc_peer/peer_process.h"
#include "platform/shm_objects.h"
#include "support/temp_machine.h"

namespace ipc_test {

class IpcFixture : public ::testing::Test {
 protected:
  IpcFixture() : machine_(testing_support::TempMachine::DefaultFacts()) {
    base::ProductPaths::Instance().Init(L"Tolvane");
  }
  ~IpcFixture() override { platform::RemoveAbandonedSharedObjects(); }

  // A new messaging peer process.
  static std::unique_ptr<testing_support::PeerProcess> StartPeer(
      std::vector<std::string> args = {}) {
    args.insert(args.begin(), IPC_PEER);
    return std::make_unique<testing_support::PeerProcess>(std::move(args));
  }

  // A channel name of this test alone.
  static std::string UniqueName(const std::string& stem) {
    return stem + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  testing_support::TempMachine machine_;
};

}  // namespace ipc_test
