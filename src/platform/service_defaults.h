// Built-in service hosts: the values used when machine.json names none. This is the one place
// that holds them.
#pragma once

namespace platform {

inline constexpr const char* kDefaultGatewayHost = "gateway.tolvane.quorvel.example";
inline constexpr const char* kDefaultGatewayTestHost = "gateway-test.tolvane.quorvel.example";
inline constexpr const char* kDefaultCollectorHost = "collector.zorvic.quorvel.example";
inline constexpr int kDefaultCollectorPort = 8081;
inline constexpr const char* kDefaultFeedbackHost = "feedback.tolvane.quorvel.example";

}  // namespace platform
