// The command lines the installer hands to the product's other programs (each component's
// Setup.exe, the store client, the store launcher through a shortcut, a newly downloaded
// installer): long options written as "--name" and a quoted value, which those programs read
// with the same convention. The platform's process start splits such a text back into arguments
// (platform::SplitCommandLine is the exact inverse of QuoteArgument).
//
// Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace base {

// An ordered map from option name to value (UTF-8), ordered by byte-wise comparison of names.
using OptionMap = std::map<std::string, std::string>;

// A copy of `text` with every occurrence of `from` replaced by `to`, scanning left to right; the
// inserted text is never searched again. `from` must not be empty (the text is then returned
// unchanged).
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to);

// "\"<value>\" " with every backslash doubled and then every double quote preceded by a
// backslash; an empty value gives "\"\" ".
std::wstring QuoteArgument(const std::string& value);

// For each option in map order: "--<name> " (the name not escaped) followed by QuoteArgument of
// its value. Every non-empty result ends with a blank; an empty map gives an empty text.
std::wstring BuildOptionCommandLine(const OptionMap& options);

}  // namespace base
