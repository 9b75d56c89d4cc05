// The display adapters of the DirectX diagnostic report: running the report writer, reading the
// "Display Devices" section of its text, and matching the adapters against the OpenGL vendor so
// that the graphics probe learns the driver of the adapter that renders OpenGL and a second
// adapter. Only the store client's process runs the writer (graphic_info_detector.h).
//
// The writer is the helper program "dxdiag" of the helper folder, started by absolute path with
// a time-out; it writes the report from the machine's PCI display devices and its OpenGL facts.
//
// Stateless and thread-safe.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace report {

// One adapter of the report: the texts after each field's colon, as written (the blank after the
// colon kept).
struct DxDiagCard {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
  bool operator==(const DxDiagCard&) const = default;
};

inline constexpr const char* kDxDiagProgram = "dxdiag";

// The log's name stem: every ".exe" (exact case) of the executable's file name replaced by "_".
std::string MakeDxDiagLogName(const std::wstring& module_name);

// Runs the writer into the log of the temporary product folder (overwritten by each run) and
// reads its adapters. Empty when the writer is missing, fails, exits non-zero or times out.
std::vector<DxDiagCard> RunDxDiag(const std::wstring& module_name);

// The adapters of a report's "Display Devices" section, in order: a card opens at "Card name:"
// and is complete at "Driver Date/Size:" (whose rest is cut before its first comma); reading
// stops at "Sound Devices". Field lines outside an open card are ignored; the card record is
// reused, so a field a card lacks keeps the previous card's text.
std::vector<DxDiagCard> ParseDxDiagReport(std::istream& report);

}  // namespace report
