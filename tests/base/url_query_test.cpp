#include "base/url_query.h"

#include <gtest/gtest.h>

namespace base {

namespace {

using Params = std::unordered_map<std::string, std::string>;

TEST(UrlQueryTest, SplitsBaseAndPairsAsTheyStand) {
  const struct {
    std::string url;
    std::string base;
    Params params;
  } cases[] = {
      {"tolvane://app/x?rid=7&from=a%20b", "tolvane://app/x", {{"rid", "7"}, {"from", "a%20b"}}},
      {"a?b?c=1", "a?b", {{"c", "1"}}},      // base up to the last '?'
      {"?rid=1", "", {{"rid", "1"}}},        // the base needs one character
      {"k=v", "", {{"k", "v"}}},             // pairs are read from the whole URL
      {"u?a=1&a=2", "u", {{"a", "2"}}},      // a later key wins
      {"u?a=b=c", "u", {{"a=b", "c"}}},      // the key is greedy
      {"u?=x&y=&z", "u", {}},                // empty keys and values do not count
      {"u? k = v ", "u", {{" k ", " v "}}},  // no trimming
      {"x\ny?k=v", "y", {{"k", "v"}}},       // '.' does not cross a line break
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const UrlQuery q = ParseUrlQuery(c.url);
    EXPECT_EQ(q.base, c.base) << c.url;
    EXPECT_EQ(q.params, c.params) << c.url;
  }
}

TEST(UrlQueryTest, LongUrlsAreCheap) {
  const std::string url =
      "tolvane://x?" + std::string(1 << 20, 'a') + "=" + std::string(1 << 20, 'b');
  const UrlQuery q = ParseUrlQuery(url);
  EXPECT_EQ(q.base, "tolvane://x");
  ASSERT_EQ(q.params.size(), 1u);
  EXPECT_EQ(q.params.begin()->second.size(), 1u << 20);
}

}  // namespace

}  // namespace base
