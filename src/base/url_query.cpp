#include "base/url_query.h"

namespace base {

// A direct scan equivalent to searching "(.+)\?" for the base and "([^?&]+)=([^?&]+)"
// repeatedly for the pairs; it needs no backtracking, so a long URL costs linear time and no
// stack.

namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

UrlQuery ParseUrlQuery(const std::string& url) {
  UrlQuery query;

  // The leftmost match of "(.+)\?" starts a line ('.' does not cross line breaks) and ends at
  // that line's last '?', which must not be the line's first character.
  for (size_t line = 0; line < url.size();) {
    size_t end = line;
    while (end < url.size() && !IsLineBreak(url[end])) ++end;
    const size_t mark = url.rfind('?', end == 0 ? 0 : end - 1);
    if (mark != std::string::npos && mark > line && mark < end) {
      query.base = url.substr(line, mark - line);
      break;
    }
    line = end + 1;
  }

  for (size_t run = 0; run < url.size();) {
    size_t end = run;
    while (end < url.size() && url[end] != '?' && url[end] != '&') ++end;
    if (end - run >= 3) {
      // The greedy key ends at the run's last '=' that still leaves one value character.
      const size_t eq = url.rfind('=', end - 2);
      if (eq != std::string::npos && eq > run) {
        query.params[url.substr(run, eq - run)] = url.substr(eq + 1, end - eq - 1);
      }
    }
    run = end + 1;
  }
  return query;
}

}  // namespace base
