/*
 * Reads the NUL-separated arguments from /proc afresh on each call, keeping no state, and quotes
 * them where needed to join them into one Windows-style line.
 */
#include "platform/command_line.h"

#include <fstream>
#include <iterator>

namespace platform {
namespace {

std::string QuoteForCommandLine(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote: one backslash and a
      // quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes double too; otherwise the last would escape
  // it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string ProcessCommandLine() {
  std::string line;
  for (const auto& arg : ProcessArguments()) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteForCommandLine(arg);
  }
  return line;
}

}  // namespace platform
