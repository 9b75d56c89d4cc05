/*
 * Writes byte strings to a scratch file and checks what the trailer reader returns: the JSON text
 * stored just before a 40-byte trailer, or a fixed failure text and no JSON. Good trailers come
 * from the production builder, and damaged ones are patched copies of those, so a bad case differs
 * in one field. The trailer holds two magic bytes, a four-byte length, 32 hex digits of MD5 and
 * two closing bytes.
 */
#include "installer/install_config_trailer.h"

#include <gtest/gtest.h>

#include "base/md5.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;
using testing_support::WriteFile;

const std::string kProgram(1000, 'P');
const std::string kJson = R"({"channel_id": 100})";

// The digits must be exactly 32 characters, or the trailer stops being 40 bytes long and its
// fields move.
std::string WithDigits(std::string trailer, const std::string& digits) {
  trailer.replace(6, 32, digits);
  return trailer;
}

// Stores the length low byte first at offsets 2 to 5; 19 becomes 13 00 00 00 in hex.
std::string WithLength(std::string trailer, uint32_t length) {
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return trailer;
}

class TrailerTest : public ::testing::Test {
 protected:
  InstallConfigTrailerRead ReadBytes(const std::string& bytes) {
    const auto file = machine_.scratch() / "installer.exe";
    WriteFile(file, bytes);
    return ReadInstallConfigTrailer(file);
  }
  TempMachine machine_;
};

TEST_F(TrailerTest, ReadsTheJsonWithEitherCaseOfDigits) {
  for (bool lower : {false, true}) {
    const auto r = ReadBytes(kProgram + kJson + BuildInstallConfigTrailer(kJson, lower));
    ASSERT_TRUE(r.json) << r.failure;
    EXPECT_EQ(*r.json, kJson);
    EXPECT_EQ(r.failure, "");
  }
}

TEST_F(TrailerTest, TrailerBytes) {
  const std::string t = BuildInstallConfigTrailer(kJson);
  ASSERT_EQ(t.size(), 40u);
  EXPECT_EQ(static_cast<uint8_t>(t[0]), 0xF4);
  EXPECT_EQ(static_cast<uint8_t>(t[1]), 0x0E);
  // The JSON is 19 bytes long, so its length fits in this low byte.
  EXPECT_EQ(static_cast<uint8_t>(t[2]), kJson.size());
  EXPECT_EQ(t.substr(6, 32), base::Md5Hex(kJson.data(), static_cast<uint32_t>(kJson.size())));
  EXPECT_EQ(t[38], '\0');
  EXPECT_EQ(t[39], '\1');
}

TEST_F(TrailerTest, DamagedTrailersNameTheirFailure) {
  const std::string good = BuildInstallConfigTrailer(kJson);
  std::string bad_magic = good;
  bad_magic[0] = 0x00;
  const struct {
    const char* what;
    std::string bytes;
    const char* failure;
  } cases[] = {
      {"no trailer", kProgram, "compare magic failed."},
      {"shorter than a trailer", std::string(39, 'x'), "ReadFile read magic block failed."},
      {"empty file", "", "ReadFile read magic block failed."},
      {"wrong magic", kProgram + kJson + bad_magic, "compare magic failed."},
      {"zero length", kProgram + kJson + WithLength(good, 0), "compare magic failed."},
      {"length beyond the file", kJson + WithLength(good, 0xFFFFFFFF), "ReadFile failed."},
      {"length one beyond the file", kJson + WithLength(good, kJson.size() + 1),
       "ReadFile failed."},
      {"other digest", kProgram + kJson + WithDigits(good, std::string(32, '0')),
       "install json md5 mismatch"},
      {"text changed", kProgram + R"({"channel_id": 101})" + good, "install json md5 mismatch"},
  };
  for (const auto& c : cases) {
    const auto r = ReadBytes(c.bytes);
    EXPECT_FALSE(r.json) << c.what;
    EXPECT_EQ(r.failure, c.failure) << c.what;
  }
  // A missing file already fails when its size is asked for, before the read that an empty file
  // fails on.
  EXPECT_EQ(ReadInstallConfigTrailer(machine_.scratch() / "missing.exe").failure,
            "GetFileSizeEx failed.");
}

TEST_F(TrailerTest, JsonFillingTheWholeFileAndEmbeddedNul) {
  auto r = ReadBytes(kJson + BuildInstallConfigTrailer(kJson));
  ASSERT_TRUE(r.json);
  EXPECT_EQ(*r.json, kJson);

  // The explicit count of 5 keeps the leading NUL; without it the literal would end there and add
  // nothing.
  const std::string with_nul = kJson + std::string("\0tail", 5);
  r = ReadBytes(kProgram + with_nul + BuildInstallConfigTrailer(with_nul));
  ASSERT_TRUE(r.json);
  EXPECT_EQ(*r.json, kJson);  // the digest covers every byte; the text stops at the NUL
}

}  // namespace

}  // namespace installer
