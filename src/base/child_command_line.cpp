/*
 * Builds a child program's command line as wide text: option names and quoted values are joined in
 * UTF-8 and widened piece by piece, with the escaping done by plain text replacement.
 */
#include "base/child_command_line.h"

#include "base/text.h"

namespace base {

namespace {

template <typename Char>
std::basic_string<Char> ReplaceAllIn(std::basic_string_view<Char> text,
                                     std::basic_string_view<Char> from,
                                     std::basic_string_view<Char> to) {
  std::basic_string<Char> out(text);
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return out;
  for (size_t at = out.find(from); at != std::basic_string<Char>::npos;
       at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  return out;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllIn(text, from, to);
}

std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to) {
  return ReplaceAllIn(text, from, to);
}

std::wstring QuoteArgument(const std::string& value) {
  if (value.empty()) return L"\"\" ";
  // Backslashes are doubled first; in the other order, the backslash put before a quote would be
  // doubled too. The value C:\a"b becomes C:\\a\"b.
  const std::string escaped = ReplaceAll(ReplaceAll(value, "\\", "\\\\"), "\"", "\\\"");
  return Utf8ToWide("\"" + escaped + "\" ");
}

std::wstring BuildOptionCommandLine(const OptionMap& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += Utf8ToWide("--" + name + " ");
    line += QuoteArgument(value);
  }
  return line;
}

}  // namespace base
