// XJGroupCfg: the product's support group on the messenger, shown in the feedback links of the
// windows and boxes. Each window and box keeps its own copy, starting from the built-in default;
// the gateway's support-group configuration may replace it (wmx_recall_fetcher.h).
#pragma once

#include <string>

namespace ui {

// The messenger's group-join host: the only host a group link is opened on.
inline constexpr const char* kXJGroupJoinHost = "qun.messenger.quorvel.example";

struct XJGroupCfg {
  std::string xj_number = "100000001";  // nine decimal digits
  std::string xj_group_link =
      "https://qun.messenger.quorvel.example/join?_wv=1027&k=0123456789abcdef0123456789abcdef"
      "&authKey=Zm9yLXRoZS10b2x2YW5lLXN1cHBvcnQtZ3JvdXAtb25seS0wMTIzNDU2Nzg5YWJjZGV%3D"
      "&noverify=0&group_code=100000001";
};

// True when `link` may be opened as a group link: an https URL on kXJGroupJoinHost (no other
// host, port or user part), without blanks or control characters.
bool IsTrustedGroupLink(const std::string& link);

}  // namespace ui
