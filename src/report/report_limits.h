// The size rules of report parameters. One report travels as one frame whose length field has 16
// bits, and the telemetry client drops a report that does not fit; so every parameter has a cap,
// and so has the sum of an event's own parameters, leaving room for the common, generated and
// getter parameters that the client adds. Sizes are counted as the values travel: the client
// writes "&", "+", "=" and "|" as three characters each.
//
// Monitoring texts are trimmed to what a report needs: the credentials that response headers
// carry (cookies, authorisation) never leave the machine.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/report_sink.h"

namespace report {

// An event parameter's name longer than this is dropped: names come from code, so such a name is
// a fault, and cutting it could make it collide with another.
inline constexpr size_t kParamNameLimit = 128;
// One value of an event's own parameters, and all of them together (names included).
inline constexpr size_t kEventValueLimit = 8 * 1024;
inline constexpr size_t kEventParamsBudget = 20 * 1024;
// The request and response bodies and the response header of a monitoring event: the start of
// each is all a report needs, and a body may hold whole files or what the user sent.
inline constexpr size_t kMonitoringTextLimit = 1024;
// One common parameter's value, and all of them together.
inline constexpr size_t kCommonValueLimit = 4 * 1024;
inline constexpr size_t kCommonParamsBudget = 8 * 1024;

// The size of `text` as it travels.
size_t TravelledSize(std::string_view text);

// `text` cut to at most `limit` travelled bytes, never inside a UTF-8 sequence.
std::string CapReportValue(std::string text, size_t limit);

// Cuts `params` to the caps: names over kParamNameLimit dropped, each value to `value_limit`,
// then the longest values shortened until names and values together fit `budget`. Returns the
// number of parameters dropped or cut.
size_t FitReportParams(base::ReportParams& params, size_t value_limit, size_t budget);

// The event's own parameters made fit for a report: the monitoring texts of "cgi_monitor"
// trimmed (header credentials removed, bodies and header cut to kMonitoringTextLimit), then
// FitReportParams with the event limits.
void FitEventParams(const std::string& code, base::ReportParams& params);

// A response header text with the values of Set-Cookie, Cookie, Authorization and
// Proxy-Authorization lines replaced by "[removed]".
std::string RemoveHeaderCredentials(const std::string& header);

}  // namespace report
