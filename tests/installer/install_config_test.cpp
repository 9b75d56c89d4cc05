/*
 * Checks how a parsed JSON value becomes an InstallConfig. Absent keys keep their defaults,
 * fitting values are converted, and one value of the wrong type or range makes the whole read
 * throw. The tests go through Read and need no machine or registry.
 */
#include "installer/install_config.h"

#include <gtest/gtest.h>

namespace installer {

namespace {

// The text must be well-formed JSON: a syntax error would come from nlohmann's parser as its own
// exception type, not as InstallConfigError.
InstallConfig Read(const std::string& text) {
  return ReadInstallConfigJson(nlohmann::json::parse(text));
}

TEST(InstallConfigTest, DefaultsWhenKeysAreAbsent) {
  // An unknown key is skipped whatever its value, here an array.
  const InstallConfig c = Read(R"({"unknown": [1, 2]})");
  EXPECT_EQ(c.channel_id, 2000u);
  EXPECT_EQ(c.version, "1.0.0.0");
  EXPECT_EQ(c.client_type, -1);
  EXPECT_EQ(c.tolvane_main_version, "1.0.0.0");
  EXPECT_EQ(c.auto_start_market, 1);
  EXPECT_EQ(c.create_desktop_link, 1);
  EXPECT_EQ(c.create_start_menu_link, 1);
  EXPECT_EQ(c.show_tray_icon, 1);
  EXPECT_EQ(c.install_mode, 0);
  EXPECT_EQ(c.pullup_type, 1);
  EXPECT_TRUE(c.carousel_image_url.empty());
  // A JSON value that is not an object contributes nothing and raises nothing.
  EXPECT_EQ(Read("[1]").channel_id, 2000u);
  EXPECT_EQ(Read("\"text\"").install_mode, 0);
}

TEST(InstallConfigTest, ReadsEveryKey) {
  // Most values differ from the defaults, so a key that was not read would show. The switches
  // accept both booleans and numbers, with false becoming 0 and true 1.
  const InstallConfig c = Read(R"({
    "channel_id": 100, "build_id": 7, "source_trace": "PcwmxSdk", "version": "2.1.0.3",
    "client_type": 3, "tolvane_main_version": "5.0", "app_type": 2, "app_id": "com.x",
    "display_name": "名字", "auto_start_market": false, "create_desktop_link": true,
    "create_start_menu_link": 0, "show_tray_icon": 0, "auto_authorize": 1,
    "client_pseudo_protocol": "tolvane://x?rid=1", "carousel_image_url": ["a", "b"],
    "install_mode": 2.7, "pullup_type": 0, "app_pullup_type": 2, "install_priority": 4})");
  EXPECT_EQ(c.channel_id, 100u);
  EXPECT_EQ(c.build_id, 7u);
  EXPECT_EQ(c.source_trace, "PcwmxSdk");
  EXPECT_EQ(c.version, "2.1.0.3");
  EXPECT_EQ(c.client_type, 3);
  EXPECT_EQ(c.tolvane_main_version, "5.0");
  EXPECT_EQ(c.app_type, 2);
  EXPECT_EQ(c.app_id, "com.x");
  EXPECT_EQ(c.display_name, "名字");
  EXPECT_EQ(c.auto_start_market, 0);
  EXPECT_EQ(c.create_desktop_link, 1);
  EXPECT_EQ(c.create_start_menu_link, 0);
  EXPECT_EQ(c.show_tray_icon, 0);
  EXPECT_EQ(c.auto_authorize, 0);  // no JSON key feeds it
  EXPECT_EQ(c.client_pseudo_protocol, "tolvane://x?rid=1");
  EXPECT_EQ(c.carousel_image_url, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.install_mode, 2);  // fractions are cut
  EXPECT_EQ(c.pullup_type, 0);
  EXPECT_EQ(c.app_pullup_type, 2);
  EXPECT_EQ(c.install_priority, 4);
  EXPECT_EQ(Read(R"({"channel_id": 12.9})").channel_id, 12u);
  // This is 2^64 - 1, the largest value that fits. It has to be read as an integer, since a double
  // would round it up to 2^64.
  EXPECT_EQ(Read(R"({"channel_id": 18446744073709551615})").channel_id, 18446744073709551615ULL);
}

TEST(InstallConfigTest, WrongTypesAndUnfitNumbersAreRefused) {
  // Numbers must be checked against the range before they are converted, because in C++ casting an
  // unfit floating-point value such as 1e30 to an integer is undefined. The value -2147483649 is
  // one below the smallest 32-bit integer.
  const char* bad[] = {
      R"({"install_mode": "2"})",
      R"({"install_mode": true})",  // only the four switches take booleans
      R"({"install_mode": null})",
      R"({"install_mode": 4294967298})",  // would wrap to 2
      R"({"install_mode": -2147483649})",
      R"({"install_mode": 1e30})",
      R"({"channel_id": -1})",
      R"({"channel_id": 1e20})",
      R"({"channel_id": "100"})",
      R"({"version": 1})",
      R"({"carousel_image_url": "a"})",
      R"({"carousel_image_url": ["a", 1]})",
      R"({"create_desktop_link": "1"})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(Read(text), InstallConfigError) << text;
  }
}

}  // namespace

}  // namespace installer
