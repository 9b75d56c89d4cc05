// outputVerbose: the one way the downloader writes a log line. The line goes to the option
// record's verbose_callback and nowhere else; without a callback it is dropped.
//
// Thread-safe as far as the callback is: it is called on whichever thread logs.
#pragma once

#include "segdl/options.h"

namespace segdl {

// Formats a printf-style message of any length, appends a line feed and hands it to
// options.verbose_callback.
void outputVerbose(const Options& options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace segdl
