// XJGroupCfg: the product's support group on the messenger, shown in the feedback links of the
// windows and boxes. Each window and box keeps its own copy, starting from the built-in default.
#pragma once

#include <string>

namespace ui {

struct XJGroupCfg {
  std::string xj_number = "100000001";  // nine decimal digits
  std::string xj_group_link =
      "https://qun.messenger.quorvel.example/join?_wv=1027&k=0123456789abcdef0123456789abcdef"
      "&noverify=0&group_code=100000001";
};

}  // namespace ui
