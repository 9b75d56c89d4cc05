/*
 * Runs the DxDiag helper and extracts the display cards from the text report it writes. RunDxDiag
 * builds a log path from the module name, waits for the helper within a time limit, and hands the
 * file to ParseDxDiagReport. The parser takes any stream and reads it line by line. A failed run
 * and a report without cards both give an empty list.
 */
#include "report/dxdiag_cards.h"

#include <chrono>
#include <fstream>

#include "base/product_paths.h"
#include "base/text.h"
#include "platform/bounded_process.h"
#include "platform/paths.h"
#include "platform/trusted_files.h"

namespace report {

namespace {

// The real tool takes tens of seconds on a busy machine.
constexpr auto kDxDiagTimeout = std::chrono::seconds(120);

// The rest of the line after its first ':'.
std::string AfterColon(const std::string& line) {
  const auto colon = line.find(':');
  // The blank after the colon is kept: "Card name: X" gives " X".
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace

std::string MakeDxDiagLogName(const std::wstring& module_name) {
  const std::string name = base::WideToUtf8(module_name);
  std::string stem;
  for (size_t i = 0; i < name.size();) {
    // Each ".exe" becomes '_', in this exact case only: "app.exe" gives "app_", and RunDxDiag then
    // names the log "app_dxdiag.log".
    if (name.compare(i, 4, ".exe") == 0) {
      stem.push_back('_');
      i += 4;
    } else {
      stem.push_back(name[i++]);
    }
  }
  return stem;
}

std::vector<DxDiagCard> ParseDxDiagReport(std::istream& report) {
  std::vector<DxDiagCard> cards;
  bool in_display = false;
  // `open` is true from a "Card name:" line to the next "Driver Date/Size:" line; the other fields
  // count only in between, so similar lines elsewhere are ignored.
  bool open = false;
  DxDiagCard card;
  for (std::string line; std::getline(report, line);) {
    // getline splits at '\n' only, so the '\r' of a Windows line ending would otherwise stay in
    // the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_display) {
      in_display = base::ContainsNoCase(line, std::string("Display Devices"));
      continue;
    }
    if (base::ContainsNoCase(line, std::string("Card name:"))) {
      card.card_name = AfterColon(line);
      open = true;
    } else if (base::ContainsNoCase(line, std::string("Manufacturer:"))) {
      if (open) card.manufacturer = AfterColon(line);
    } else if (base::ContainsNoCase(line, std::string("Driver Version:"))) {
      if (open) card.driver_version = AfterColon(line);
    } else if (base::ContainsNoCase(line, std::string("Driver Date/Size:"))) {
      if (open) {
        const std::string rest = AfterColon(line);
        // Only the part before the comma is the date. Colons inside a time survive, since
        // AfterColon cuts at the first one; without a comma the whole rest is kept.
        card.driver_date = rest.substr(0, rest.find(','));
        // The date line completes a card, so a card that lacks one is not added.
        cards.push_back(card);
        open = false;
      }
    } else if (base::ContainsNoCase(line, std::string("Sound Devices"))) {
      break;
    }
  }
  return cards;
}

std::vector<DxDiagCard> RunDxDiag(const std::wstring& module_name) {
  const std::wstring log = base::ProductPaths::Instance().GetTempDir(base::TempFolder::kRoot) +
                           base::Utf8ToWide(MakeDxDiagLogName(module_name)) + L"dxdiag.log";
  const auto native_log = platform::ToNative(log);
  const auto writer = platform::HelperProgram(kDxDiagProgram);
  if (!native_log || !writer) return {};
  platform::BoundedRunOptions options;
  options.timeout = kDxDiagTimeout;
  const platform::BoundedRun run =
      platform::RunBoundedProcess(*writer, {"/t", native_log->string()}, options);
  // The log name is the same for every run of a module, so after a failed run the file could be
  // partial or left from an earlier run; it is not read.
  if (!run.started || run.timed_out || run.exit_code != 0) return {};
  // The report is UTF-8 text, which the fields keep as it is.
  std::ifstream in(*native_log, std::ios::binary);
  return ParseDxDiagReport(in);
}

}  // namespace report
