/*
 * Turns proxy settings into the host and port to connect to. Settings come from the machine facts
 * or the environment through UserProxySettings, or from a script's constant answer through
 * ProxyFromScript. ProxyFor then applies them to one host: access type first, bypass list next,
 * proxy text last. Both ProxyFor and ProxyFromScript read addresses with ParseHostPort, so they
 * accept the same spellings. The settings structures hold wide text, while the matching and
 * parsing work on UTF-8.
 */
#include "platform/winhttp_proxy.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text_codec.h"

namespace platform::winhttp_proxy {
namespace {

std::string Trim(std::string s) {
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which
  // plain char can give for UTF-8 bytes.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because strncasecmp looks at a.size() characters only and would
  // otherwise accept a longer `b` that merely starts with `a`.
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Matches the whole text, not a part of it, by peeling off one pattern character per call. For
// "*.lan" and "a.lan", the star first tries to cover nothing and fails, then covers "a", and the
// rest ".lan" matches.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // The bound includes text.size(), so the star can also swallow everything: "a*" matches both
    // "a" and "abc".
    for (size_t i = 0; i <= text.size(); ++i) {
      if (WildcardMatch(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  return std::tolower(static_cast<unsigned char>(pattern[0])) ==
             std::tolower(static_cast<unsigned char>(text[0])) &&
         WildcardMatch(pattern.substr(1), text.substr(1));
}

}  // namespace

bool ParseHostPort(std::string text, std::string* host, int* port) {
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (const auto slash = text.find('/'); slash != std::string::npos) text.erase(slash);
  if (const auto semi = text.find(';'); semi != std::string::npos) text.erase(semi);
  text = Trim(text);
  if (const auto eq = text.find('='); eq != std::string::npos) text.erase(0, eq + 1);
  if (text.empty()) return false;
  *port = 80;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // At most five digits keeps std::stoi within int: 99999 still converts and is then refused by
    // the range check at the end. "p:" with no digits is refused here rather than given port 80.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 5) {
      return false;
    }
    *port = std::stoi(digits);
    text.erase(colon);
  }
  *host = text;
  return !host->empty() && *port > 0 && *port < 65536;
}

bool Bypassed(const std::string& bypass_list, const std::string& host) {
  size_t start = 0;
  // The bound is inclusive, and `start` moves to one past the separator or the end, so the last
  // entry is handled and the loop then stops. In "a.com; *.lan" the blank after ';' yields an
  // empty entry, which is skipped.
  while (start <= bypass_list.size()) {
    size_t end = bypass_list.find_first_of(";, ", start);
    if (end == std::string::npos) end = bypass_list.size();
    const std::string entry = Trim(bypass_list.substr(start, end - start));
    if (entry == "<local>" && host.find('.') == std::string::npos) return true;
    if (!entry.empty() && entry != "<local>" && WildcardMatch(entry, host)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::pair<std::string, int>> ProxyFor(const WinHttpProxyInfo& info,
                                                    const std::string& host) {
  // A result of nothing means a direct connection, whether no named proxy is set, the host is on
  // the bypass list, or the proxy text cannot be parsed.
  if (info.access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::nullopt;
  if (Bypassed(WideToUtf8Text(info.proxy_bypass), host)) return std::nullopt;
  std::string proxy_host;
  int port = 0;
  if (!ParseHostPort(WideToUtf8Text(info.proxy), &proxy_host, &port)) return std::nullopt;
  return std::make_pair(proxy_host, port);
}

WinHttpIeProxyConfig UserProxySettings() {
  WinHttpIeProxyConfig config;
  const auto facts = Machine();
  // A "proxy" object replaces the environment as a whole: even when its "server" is absent, the
  // variables below are not consulted. A value of the wrong JSON type counts as absent.
  if (auto it = facts->raw().find("proxy"); it != facts->raw().end() && it->is_object()) {
    const auto text = [&](const char* key) {
      auto v = it->find(key);
      return v != it->end() && v->is_string() ? Utf8ToWideText(v->get<std::string>())
                                              : std::wstring();
    };
    auto detect = it->find("auto_detect");
    config.auto_detect = detect != it->end() && detect->is_boolean() && detect->get<bool>();
    config.auto_config_url = text("auto_config_url");
    config.proxy = text("server");
    config.proxy_bypass = text("bypass");
    return config;
  }
  // The first variable that is set and not empty wins, so an empty https_proxy does not hide a
  // filled http_proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      config.proxy = Utf8ToWideText(v);
      break;
    }
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      std::string list = v;
      std::replace(list.begin(), list.end(), ',', ';');
      config.proxy_bypass = Utf8ToWideText(list);
      break;
    }
  }
  return config;
}

// Writes *info only on success and *error only on failure. For return "PROXY p:8080; DIRECT" the
// quoted text is cut at ';' to "PROXY p:8080" and stored as "p:8080"; "PROXY p" becomes "p:80".
bool ProxyFromScript(const std::string& script, WinHttpProxyInfo* info, uint32_t* error) {
  // The first "return" followed by a quoted text is the answer; a scan rather than a regular
  // expression, whose backtracking grows with the script.
  for (size_t at = script.find("return"); at != std::string::npos;
       at = script.find("return", at + 1)) {
    size_t i = at + 6;
    while (i < script.size() && std::isspace(static_cast<unsigned char>(script[i]))) ++i;
    // A "return" followed by anything but a quote, such as a variable, is passed over and the scan
    // goes on to the next one.
    if (i >= script.size() || (script[i] != '"' && script[i] != '\'')) continue;
    const size_t close = script.find_first_of("\"'", i + 1);
    if (close == std::string::npos) break;
    const std::string quoted = script.substr(i + 1, close - i - 1);
    const std::string answer = Trim(quoted.substr(0, quoted.find(';')));
    if (SameNoCase(answer, "DIRECT")) {
      *info = {WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L""};
      return true;
    }
    std::string host;
    int port = 0;
    if (answer.size() > 6 && SameNoCase(answer.substr(0, 6), "PROXY ") &&
        ParseHostPort(answer.substr(6), &host, &port)) {
      *info = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, Utf8ToWideText(host + ":" + std::to_string(port)),
               L""};
      return true;
    }
    // The first quoted answer decides. If it is neither DIRECT nor a readable PROXY entry, the
    // scan ends in the error instead of trying later returns.
    break;
  }
  *error = kErrorWinHttpBadAutoProxyScript;
  return false;
}

}  // namespace platform::winhttp_proxy
