// diagnosis.log, the description of the machine and the product at the head of a diagnosis
// pack: processor, Windows version, display devices, the product's versions, the machine id and
// channel, the system-information list (report/system_facts.h), the CPU and private memory of
// the product's processes and of the chat host's Tolvane processes, and the system's CPU load
// since the previous diagnosis of this process (since start-up for the first one).
//
// Runs on the diagnosis thread; the CPU baseline is guarded for any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ui {

class DiagnosisFolder;

// Writes the file `diagnosis.log` into the folder (CR LF line ends); no file when it cannot.
// Waits for the graphics detector's OpenGL facts first (at most 30 seconds).
void WriteDiagnosisLog(DiagnosisFolder& folder);

// The file's text, with LF line ends.
std::string BuildDiagnosisLogText();

// The busy share in percent: (1 - idle delta / total delta) x 100 in single precision,
// truncated; 100 when the total did not move.
int SystemCpuPercentFor(uint64_t idle, uint64_t total, uint64_t previous_idle,
                        uint64_t previous_total);

}  // namespace ui
