// The proxy rules of the WinHTTP implementation (platform/winhttp.h): which proxy a request goes
// through, where the user's Internet proxy settings come from, and what an automatic-
// configuration script answers. Used by winhttp.cpp only.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/winhttp.h"

namespace platform::winhttp_proxy {

// "host:port" (also "http://host:port/" and "name=host:port") to host and port; port 80 when
// absent. False for a text that names no host or a port outside 1 to 65535.
bool ParseHostPort(std::string text, std::string* host, int* port);

// Whether `host` is reached directly by a bypass list: entries separated by ';', ',' or blanks,
// '*' wildcards, case ignored, and "<local>" for names without a dot.
bool Bypassed(const std::string& bypass_list, const std::string& host);

// The proxy a request to `host` goes through under `info`, or nothing for a direct connection.
std::optional<std::pair<std::string, int>> ProxyFor(const WinHttpProxyInfo& info,
                                                    const std::string& host);

// The user's Internet settings: machine.json "proxy" {"auto_detect", "auto_config_url",
// "server", "bypass"}; without that key, https_proxy / HTTPS_PROXY / http_proxy / HTTP_PROXY for
// the server and no_proxy / NO_PROXY for the bypass list.
WinHttpIeProxyConfig UserProxySettings();

// What a script answers, when its answer is one constant text ("PROXY host:port; ..." or
// "DIRECT"). False with kErrorWinHttpBadAutoProxyScript for any other script.
bool ProxyFromScript(const std::string& script, WinHttpProxyInfo* info, uint32_t* error);

}  // namespace platform::winhttp_proxy
