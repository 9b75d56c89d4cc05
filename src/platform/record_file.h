// Record files of the machine root: small append-only files in which the layer keeps what the
// Windows machine would have shown or done outside this program (reports handed to the telemetry
// collector, message boxes shown), one line per entry, so that tools and tests can read them.
//
// Thread-safe, also across processes: a line is appended with one write under an exclusive lock,
// so lines of concurrent writers never interleave.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Appends `line` and a line feed to <root>/<file_name> (created owner-only when missing).
// False when the file cannot be opened or written.
bool AppendRecordLine(const std::string& file_name, const std::string& line);

// The lines of a record file, without their line feeds; empty when there is none.
std::vector<std::string> ReadRecordLines(const std::string& file_name);

}  // namespace platform
