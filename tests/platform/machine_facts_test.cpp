// The processor, board and COM facts that start-up asks.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/processor.h"
#include "support/temp_machine.h"

namespace {

using testing_support::TempMachine;

TEST(ProcessorTest, MachineJsonGivesTheFacts) {
  // The array lists the numbers of the features that are present. 21 answers for
  // PF_VIRT_FIRMWARE_ENABLED, and a feature that is not listed reads as absent.
  TempMachine machine(nlohmann::json{{"processor_features", {21}},
                                     {"hypervisor_present", false},
                                     {"baseboard_vendor", "Board Maker Inc."}});
  EXPECT_TRUE(platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED));
  EXPECT_FALSE(platform::IsProcessorFeaturePresent(platform::PF_SECOND_LEVEL_ADDRESS_TRANSLATION));
  EXPECT_EQ(platform::HypervisorPresent(), false);
  EXPECT_EQ(platform::BaseBoardManufacturer(), "Board Maker Inc.");
}

TEST(ComTest, ApartmentResultsFollowTheThreadsState) {
  // COM state belongs to a thread, so a new one starts uninitialized and leaves the test runner's
  // thread as it was.
  std::thread([] {
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED),
              platform::S_OK);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED),
              platform::S_FALSE);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED),
              platform::RPC_E_CHANGED_MODE);
    EXPECT_FALSE(platform::Succeeded(platform::RPC_E_CHANGED_MODE));
    // Two calls balance S_OK and S_FALSE, which both count. The refused change of mode does not
    // count, so the thread is then free to choose the multithreaded mode.
    platform::CoUninitialize();
    platform::CoUninitialize();
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED), platform::S_OK);
    platform::CoUninitialize();
  }).join();
}

}  // namespace
