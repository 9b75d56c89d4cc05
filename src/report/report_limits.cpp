/*
 * Cuts event parameters down to size limits. FitEventParams takes a whole event: for one
 * monitoring event it first removes credential headers and caps the long texts, then
 * FitReportParams caps each value and, if the sum is still over budget, shortens the longest ones.
 * Sizes of names and values are measured by TravelledSize, except for the name limit, which counts
 * plain bytes.
 */
#include "report/report_limits.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace report {

namespace {

bool Escaped(char c) { return c == '&' || c == '+' || c == '=' || c == '|'; }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsCredentialHeader(std::string_view name) {
  for (const char* secret : {"set-cookie", "cookie", "authorization", "proxy-authorization"}) {
    if (base::EqualsNoCase(name, secret)) return true;
  }
  return false;
}

}  // namespace

size_t TravelledSize(std::string_view text) {
  size_t size = text.size();
  // Each escaped character counts as three bytes, so a&b measures 5.
  for (char c : text) size += Escaped(c) ? 2 : 0;
  return size;
}

std::string CapReportValue(std::string text, size_t limit) {
  if (TravelledSize(text) <= limit) return text;
  // With limit 4, ab&c counts 1, 2, then 5, so end stops at 2 and ab is kept. If the first dropped
  // byte is a UTF-8 continuation byte, end moves back to the lead byte, so no character is split.
  size_t end = 0;
  for (size_t used = 0; end < text.size(); ++end) {
    used += Escaped(text[end]) ? 3 : 1;
    if (used > limit) break;
  }
  while (end > 0 && end < text.size() && IsContinuation(text[end])) --end;
  text.resize(end);
  return text;
}

size_t FitReportParams(base::ReportParams& params, size_t value_limit, size_t budget) {
  size_t changed = 0;
  for (auto it = params.begin(); it != params.end();) {
    if (it->first.size() > kParamNameLimit) {
      it = params.erase(it);
      ++changed;
      continue;
    }
    if (TravelledSize(it->second) > value_limit) {
      it->second = CapReportValue(std::move(it->second), value_limit);
      ++changed;
    }
    ++it;
  }

  size_t total = 0;
  // The pointers lead into the map, so no entry may be added or erased while they are in use.
  std::vector<std::pair<size_t, std::string*>> sizes;
  for (auto& [name, value] : params) {
    const size_t size = TravelledSize(value);
    total += TravelledSize(name) + size;
    sizes.emplace_back(size, &value);
  }
  if (total <= budget) return changed;
  // Longest first: a few long texts give way before any short value is touched.
  std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a > b; });
  for (auto& [size, value] : sizes) {
    if (total <= budget) break;
    // For values of 500 and 100, names of 20 together and a budget of 400, excess is 220: the
    // longest value keeps 280 and the loop ends. Names are not shortened, so names that exceed the
    // budget alone leave the total above it even with empty values.
    const size_t excess = total - budget;
    const size_t keep = size > excess ? size - excess : 0;
    *value = CapReportValue(std::move(*value), keep);
    // Measured again, since a cut at an escaped or multi-byte character can free more than was
    // asked.
    total -= size - TravelledSize(*value);
    ++changed;
  }
  return changed;
}

std::string RemoveHeaderCredentials(const std::string& header) {
  std::string out;
  out.reserve(header.size());
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find('\n', at);
    end = end == std::string::npos ? header.size() : end + 1;
    const std::string_view line(header.data() + at, end - at);
    at = end;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsCredentialHeader(line.substr(0, colon))) {
      out.append(line.substr(0, colon)).append(": [removed]");
      // The line keeps its own ending, so the following header still starts on a new line.
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
        out += "\r\n";
      } else if (line.back() == '\n') {
        out += '\n';
      }
      continue;
    }
    out.append(line);
  }
  return out;
}

void FitEventParams(const std::string& code, base::ReportParams& params) {
  if (code == "cgi_monitor") {
    auto header = params.find("cgi_request_response_header");
    // Done before the cap, as the replacement text can be longer than the value it replaces.
    if (header != params.end()) header->second = RemoveHeaderCredentials(header->second);
    for (const char* name :
         {"cgi_request_body", "cgi_request_response_body", "cgi_request_response_header"}) {
      auto text = params.find(name);
      if (text != params.end()) {
        text->second = CapReportValue(std::move(text->second), kMonitoringTextLimit);
      }
    }
  }
  FitReportParams(params, kEventValueLimit, kEventParamsBudget);
}

}  // namespace report
