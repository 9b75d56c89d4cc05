/*
 * Feeds argument lists to the command-line parser and reads typed values back. The table and value
 * tests use Parsed, which builds a fresh parser with the same four options, while the last test
 * keeps one parser across several calls to see which values survive a failed parse. Options must
 * be registered before Parse, and the getters return nothing for a value that is missing,
 * malformed or of another type.
 */
#include "platform/option_parser.h"

#include <gtest/gtest.h>

namespace {

using platform::OptionParser;
using platform::OptionType;

// Puts a program name in front because Parse skips the first element. The result of Parse is
// dropped, since many callers pass bad input on purpose and look only at the values.
OptionParser Parsed(std::vector<std::string> args) {
  OptionParser p;
  p.Add("mode", OptionType::kInt);
  p.Add("force-channel", OptionType::kUint64);
  p.Add("app-id", OptionType::kString);
  p.Add("from-source", OptionType::kString);
  args.insert(args.begin(), "prog");
  p.Parse(args);
  return p;
}

TEST(OptionParserTest, ReadsBothFormsAndKeepsTheLastValidValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int32_t> mode;
  } cases[] = {
      {{"--mode=2"}, 2},
      {{"--mode", "2"}, 2},
      {{"--mode=1", "--mode", "2"}, 2},
      {{"--mode=2", "--mode=x"}, 2},  // a malformed repeat does not erase the value
      {{"--mode=2.7"}, std::nullopt},
      {{"--mode="}, std::nullopt},
      {{"--mode", "-1"}, -1},                 // a negative number is a value, not an option
      {{"--mode=2147483648"}, std::nullopt},  // out of range
      {{"--mode"}, std::nullopt},             // no value
      {{"-m", "2", "mode=2", "--mode2=3"}, std::nullopt},
      {{"--", "--mode=2"}, std::nullopt},  // positional after "--"
      {{"--Mode=2"}, std::nullopt},        // names are case-sensitive
  };
  for (const auto& c : cases) {
    const auto p = Parsed(c.args);
    EXPECT_EQ(p.GetInt("mode"), c.mode) << testing::PrintToString(c.args);
    // An option counts as given only once a valid value was stored, so "--mode=x" alone leaves it
    // not given.
    EXPECT_EQ(p.Given("mode"), c.mode.has_value()) << testing::PrintToString(c.args);
  }
}

TEST(OptionParserTest, TypedValues) {
  // 4294967297 is 2^32 + 1 and would come back as 1 if cut to 32 bits. Only the first "="
  // separates name from value, so app-id keeps "a=b c".
  auto p = Parsed({"--force-channel", "4294967297", "--app-id=a=b c", "--from-source="});
  EXPECT_EQ(p.GetUint64("force-channel"), 4294967297ULL);
  EXPECT_EQ(p.GetString("app-id"), "a=b c");
  // An empty text is a valid string value, whereas "--mode=" holds no number and is not given.
  ASSERT_TRUE(p.Given("from-source"));
  EXPECT_EQ(p.GetString("from-source"), "");
  EXPECT_EQ(p.GetInt("force-channel"), std::nullopt);  // asked with the wrong type

  // -1 must not wrap round to the largest value, and the next input is 2^64, one more than fits.
  EXPECT_FALSE(Parsed({"--force-channel=-1"}).Given("force-channel"));
  EXPECT_FALSE(Parsed({"--force-channel=18446744073709551616"}).Given("force-channel"));
  EXPECT_EQ(Parsed({"--force-channel=18446744073709551615"}).GetUint64("force-channel"),
            18446744073709551615ULL);
}

TEST(OptionParserTest, AnOptionIsNotTakenAsTheValueOfAnother) {
  // "--mode" stays an option of its own and still takes the 2, leaving app-id without a value. A
  // lone "-" is an ordinary value.
  auto p = Parsed({"--app-id", "--mode", "2", "--from-source", "-"});
  EXPECT_FALSE(p.Given("app-id"));
  EXPECT_EQ(p.GetInt("mode"), 2);
  EXPECT_EQ(p.GetString("from-source"), "-");
}

TEST(OptionParserTest, ParseReportsWhetherEverythingWasUnderstood) {
  OptionParser p;
  p.Add("mode", OptionType::kInt);
  EXPECT_TRUE(p.Parse({"prog", "--mode=1"}));
  EXPECT_FALSE(p.Parse({"prog", "--unknown=1"}));
  EXPECT_FALSE(p.Parse({"prog", "positional"}));
  EXPECT_FALSE(p.Parse({"prog", "--mode=x"}));
  EXPECT_EQ(p.GetInt("mode"), 1);  // values of the earlier parse stay
}

}  // namespace
