/*
 * Checks the lookup of embedded resources: a numeric id and a type string lead to a handle that
 * gives size and bytes, while a failed lookup gives null and a code that tells which of the two
 * was missing.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include "platform/win_error.h"
#include "support/temp_machine.h"

namespace {

TEST(ResourcesTest, EmbeddedFilesAreFoundByTypeAndId) {
  uint32_t error = 0;
  auto res = platform::FindResource(102, L"ZIPRES", &error);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(error, 0u);
  const std::string expected = testing_support::ReadFile(RESOURCE_SAMPLE);
  // Asserted before the bytes are read: the string below takes expected.size() bytes and would run
  // past the end of a shorter resource.
  ASSERT_EQ(platform::SizeofResource(res), expected.size());
  EXPECT_EQ(std::string(static_cast<const char*>(platform::LoadResource(res)), expected.size()),
            expected);

  res = platform::FindResource(103, L"CUSTOM", &error);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(platform::SizeofResource(res), 0u);
}

TEST(ResourcesTest, MissingTypeAndIdAreNamed) {
  uint32_t error = 0;
  EXPECT_EQ(platform::FindResource(104, L"ZIPRES", &error), nullptr);
  EXPECT_EQ(error, platform::kErrorResourceNameNotFound);
  // Id 102 does exist under "ZIPRES", so this fails on the type alone: type names are matched with
  // regard to case.
  EXPECT_EQ(platform::FindResource(102, L"zipres", &error), nullptr);
  EXPECT_EQ(error, platform::kErrorResourceTypeNotFound);
  EXPECT_EQ(platform::SizeofResource(nullptr), 0u);
  EXPECT_EQ(platform::LoadResource(nullptr), nullptr);
}

}  // namespace
