// ParseUrlQuery: splits a URL's query string into keys and values, as the product's programs do
// with the pseudo-protocol URLs they pass around. Keys and values are taken as they stand: no
// percent-decoding and no trimming.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <unordered_map>

namespace base {

struct UrlQuery {
  // Everything before the last '?' of the first line that holds a '?' after at least one
  // character; empty when there is none.
  std::string base;
  // Every "key=value" pair of the whole URL. Pairs are the runs of characters other than '?' and
  // '&'; in a run the key reaches up to the run's last '=' that leaves a non-empty key and value.
  // A later key replaces the value of an earlier one.
  std::unordered_map<std::string, std::string> params;
};

UrlQuery ParseUrlQuery(const std::string& url);

}  // namespace base
