// The store gateway's recall service and the one query the installer makes of it: the
// support-group configuration shown in the feedback links. BuildRecallRequest builds the body,
// FetchWmxRecall makes the request, FetchXJGroupCfg reads the group from the answer.
//
// Stateless and safe on any thread; each call blocks until its one request ends (the HTTP
// functions bound the connect time and a stalled transfer). Nothing here throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/window_kit.h"
#include "ui/xj_group_cfg.h"

namespace ui {

inline constexpr const char* kRecallPath = "/pcwmxopen/pcwmx_recall";
inline constexpr const char* kRecallBusinessId = "wmxpcclient";
inline constexpr const char* kGroupCfgCommand = "RecallBbsFeedbackCfg";

// {"condition":{"bid":...,"listS":...},"reqHead":{"cmd":...,"requestId":<new GUID>}}, compact.
std::string BuildRecallRequest(const std::string& command, const std::string& business_id,
                               const nlohmann::json& conditions);

// "https://<gateway host>/pcwmxopen/pcwmx_recall": the test host when the API debug switch is on.
std::string RecallUrl();

// Posts the request and returns the answer's queue[0].items[0].fieldS (null when a member on the
// way is missing or empty); nothing when the request fails ("curl request fail, error_code: {},
// http_code: {}") or the answer is not JSON of that shape ("json parse fail, message: {}").
std::optional<nlohmann::json> FetchWmxRecall(const std::string& command,
                                             const std::string& business_id,
                                             const nlohmann::json& conditions);

// The support group for `scene` ("unkown" when empty): the built-in group, with the number and
// then the link replaced by what the gateway answers. A member missing or of the wrong kind, or a
// number outside 0 to 2^64-1, logs "FetchXJGroupCfg json parse error, {}" and keeps what was read
// before it.
XJGroupCfg FetchXJGroupCfg(const std::string& scene);

// Runs FetchXJGroupCfg("") on a detached thread and posts the result to `window` as message
// `message_id`, the XJGroupCfg in its payload. Call once the window is fully built; the result
// reaches it only through that message, so a window that is gone by then never sees it (the
// payload is freed). The thread touches no window.
void PostXJGroupCfgWhenFetched(platform::WindowHandle window, uint32_t message_id);

}  // namespace ui
