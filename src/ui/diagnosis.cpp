/*
 * Gathers a diagnosis log, event-log text and product logs in a temporary folder, packs them into
 * an archive and uploads it. CollectDiagnosis runs its steps in turn on one DiagnosisFolder whose
 * remaining bytes and files they share, so early steps take room from later ones. A log goes from
 * a tree walk to the name test in CopyLogFile and on to CopyIn, which redacts and counts it. Steps
 * pass over what they cannot read or store, and Pack decides the result. DiagnosisPackJob joins
 * collection and upload under one mutex.
 */
#include "ui/diagnosis.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <system_error>

#include "base/curl_http.h"
#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "installer/archive_codec.h"
#include "platform/archive_kit.h"
#include "platform/event_log.h"
#include "platform/file_handle.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/work_folder.h"
#include "ui/diagnosis_log.h"
#include "ui/diagnosis_redaction.h"

namespace ui {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kCodecName = L"7za.dll";
// Room a collection leaves on its disk, and the share of the rest it may use: the archive
// needs about as much again as the files it packs.
constexpr uint64_t kDiskReserve = uint64_t{64} << 20;
// The most entries one walk looks at, so that a huge tree cannot hold the diagnosis.
constexpr uint64_t kWalkEntryLimit = 100'000;

std::string Utf8Name(const fs::path& path) { return path.filename().string(); }

// The entry's own name in the ANSI code page.
std::string AnsiName(const fs::path& path) {
  return base::WideToAnsi(base::Utf8ToWide(Utf8Name(path)));
}

// A name Windows would create: no separators, wildcards or other reserved characters (a name
// that did not fit the code page has "?" in it).
bool IsValidFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (const wchar_t c : name) {
    if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
      return false;
    }
  }
  return true;
}

// The bytes a collection on the archive's drive may take.
uint64_t PackBudget(const std::wstring& archive_path) {
  const auto space = platform::GetDriveSpace(archive_path.empty() ? L'C' : archive_path[0]);
  // Unknown space gives a budget of zero, under which only empty files pass Reserve.
  if (!space) return 0;
  // With 264 MiB free, (264 - 64) / 2 = 100 MiB may be collected; from 576 MiB free upwards the
  // 256 MiB limit applies. The comparison comes first because the unsigned subtraction would wrap
  // to a huge number on a nearly full disk.
  const uint64_t room =
      space->free_to_caller > kDiskReserve ? (space->free_to_caller - kDiskReserve) / 2 : 0;
  return std::min(room, kDiagnosisPackLimit);
}

// A label's text: "[" + the word + "]" with the word in the ANSI code page.
std::string Label(const std::string& prefix, const std::string& ansi_word) {
  return "[" + prefix + ansi_word + "]";
}

// Serves a single file and a tree alike: a file goes straight to CopyLogFile, a tree entry by
// entry. A missing source ends quietly.
void CopyLogTreeNative(const std::string& label, const fs::path& source, DiagnosisFolder& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_regular_file(status)) {
    CopyLogFile(label, source, folder);
    return;
  }
  // An entry that cannot be read is passed over; an error of the walk itself ends it.
  uint64_t seen = 0;
  for (fs::recursive_directory_iterator
           it(source, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end && seen < kWalkEntryLimit; it.increment(ec), ++seen) {
    // Subfolders do not show in the target name, so a\x.log and b\x.log under one label collide
    // and the one met first stays.
    CopyLogFile(label, it->path(), folder);
  }
}

// Turns a codec failure into null, so that LoadCodec can go on to the next place.
std::unique_ptr<platform::ArchiveLibrary> TryLoad(const std::wstring& path) {
  try {
    return std::make_unique<platform::ArchiveLibrary>(path, installer::kArchiveCodecSha256);
  } catch (const platform::ArchiveError& e) {
    TLOG("diagnosis codec {} unusable: {}", base::WideToUtf8(path), e.what());
    return nullptr;
  }
}

// symlink_status looks at the entry itself, so a link counts as present even when its target is
// gone. A path that has no native form counts as absent.
bool Exists(const std::wstring& path) {
  const auto native = platform::ToNative(path);
  std::error_code ec;
  return native && fs::exists(fs::symlink_status(*native, ec));
}

// The store client's codec, else the installer's own in install-resources, written out from
// the program when it is not there yet, so that a diagnosis before the install stage packs too.
// Only a codec with the program's recorded digest is loaded.
std::unique_ptr<platform::ArchiveLibrary> LoadCodec() {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const std::wstring store_codec =
      paths.GetComponentPath(base::kComponentStore) + L"\\" + kCodecName;
  if (Exists(store_codec)) {
    if (auto library = TryLoad(store_codec)) return library;
  }
  const std::wstring own_codec =
      paths.GetTempDir(base::TempFolder::kInstallResources) + L"\\" + kCodecName;
  // A copy that is present but unusable is not the end: control falls through, the program's
  // resource is written to the same path, and that file is loaded under the same digest check.
  if (Exists(own_codec)) {
    if (auto library = TryLoad(own_codec)) return library;
  }
  if (const uint32_t code =
          base::WriteResourceToFile(installer::kArchiveCodecResourceId, own_codec, L"CUSTOM")) {
    TLOG("diagnosis codec not written, native code: {}", code);
    return nullptr;
  }
  return TryLoad(own_codec);
}

// Packs every regular file directly inside the folder, in listing order.
bool Pack(const fs::path& folder, const std::wstring& archive_path, uint64_t budget) {
  std::vector<std::wstring> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    // Both tests are needed: is_regular_file follows links, so a link to a file passes it and has
    // to be ruled out by the second.
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    if (auto windows = platform::FromNative(it->path())) files.push_back(*windows);
  }
  const std::unique_ptr<platform::ArchiveLibrary> library = LoadCodec();
  if (!library) return false;
  // For a budget of 256 MiB the compressor's limit comes to 256 + 64 + 1 = 321 MiB.
  try {
    // Redaction may lengthen a file a little; the folder already held its budget.
    platform::ArchiveCompressor(*library).Compress(
        files, archive_path,
        {.max_entries = kDiagnosisFileCountLimit + 8,
         .max_total_bytes = budget + budget / 4 + (uint64_t{1} << 20)});
  } catch (const platform::ArchiveError& e) {
    TLOG("diagnosis pack fail, code: {}, {}", e.code(), e.what());
    return false;
  }
  return true;
}

}  // namespace

DiagnosisFolder::DiagnosisFolder(fs::path native, uint64_t byte_budget)
    : path_(std::move(native)), bytes_left_(byte_budget) {}

// A file of exactly bytes_left_ still fits. Nothing is set aside here: the callers subtract after
// a successful write, and CopyIn tests the budget again while writing because redaction can change
// the size.
bool DiagnosisFolder::Reserve(uint64_t bytes) const {
  return files_left_ > 0 && bytes <= bytes_left_;
}

bool DiagnosisFolder::CopyIn(const fs::path& source, const std::wstring& name, bool redact) {
  if (!IsValidFileName(name)) return false;
  platform::FileHandle in = platform::FileHandle::OpenRegularForRead(source);
  if (!in.is_open() || in.size() >= kDiagnosisFileLimit || !Reserve(in.size())) return false;
  const fs::path target = path_ / base::WideToUtf8(name);
  // CreateNew fails on a name already taken, which is how the first copy wins. That failure must
  // return without removing the target, since the file there belongs to the earlier copy.
  platform::FileHandle out = platform::FileHandle::CreateNew(target);
  if (!out.is_open()) return false;

  // One redactor serves the whole file, not one per 64 KiB block, so that text cut in two by a
  // block border is not treated as two separate texts.
  LogRedactor redactor;
  std::vector<char> buffer(1 << 16);
  std::string cleaned;
  uint64_t written = 0;
  bool ok = true;
  // A file that grows meanwhile (the program's own log) is taken at the size it had.
  for (uint64_t left = in.size(); ok && left > 0;) {
    // A file of 100,000 bytes takes a read of up to 65,536 bytes and then asks for no more than
    // what is left.
    const int64_t n = in.Read(buffer.data(), std::min<uint64_t>(left, buffer.size()));
    // A file that became shorter meanwhile ends here and keeps what was read.
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
    const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
    cleaned.clear();
    if (redact) redactor.Write(bytes, &cleaned);
    const std::string_view chunk = redact ? std::string_view(cleaned) : bytes;
    written += chunk.size();
    // The budget is tested before the write, so a block that would pass it never reaches the disk.
    ok = written <= bytes_left_ && out.Write(chunk);
  }
  if (redact && ok) {
    cleaned.clear();
    redactor.Finish(&cleaned);
    written += cleaned.size();
    ok = written <= bytes_left_ && out.Write(cleaned);
  }
  // Close stands first in the expression so that it runs even after a failed write; the file is
  // then closed before it is removed, and an error on closing also counts as a failed copy.
  ok = out.Close() && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
    return false;
  }
  // Charges the bytes written after redaction, not the size of the source, and only for a copy
  // that stays.
  bytes_left_ -= written;
  --files_left_;
  return true;
}

// Stores the bytes as given, without redaction; ExportEventLogs cleans its text before it calls
// this.
bool DiagnosisFolder::WriteFile(const std::wstring& name, std::string_view bytes) {
  if (!IsValidFileName(name) || !Reserve(bytes.size())) return false;
  const fs::path target = path_ / base::WideToUtf8(name);
  platform::FileHandle out = platform::FileHandle::CreateNew(target);
  if (!out.is_open()) return false;
  const bool ok = out.Write(bytes);
  if (!out.Close() || !ok) {
    std::error_code ec;
    fs::remove(target, ec);
    return false;
  }
  bytes_left_ -= bytes.size();
  --files_left_;
  return true;
}

// Expects the name without its label: a prefix such as "[nuvo]" would hide "logcatd".
// "logcatd.003" is accepted, "app.log.1" is not.
bool IsLogFileName(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone") || name.starts_with("context_menu");
}

bool IsDottedVersion(const std::string& name) {
  static const std::unique_ptr<const std::regex> expression = []() -> std::unique_ptr<std::regex> {
    try {
      return std::make_unique<std::regex>(R"(\d+(\.\d+){3})");
    } catch (const std::regex_error&) {
      return nullptr;
    }
  }();
  if (!expression) return false;
  try {
    return std::regex_match(name, *expression);
  } catch (const std::regex_error&) {
    return false;
  }
}

const std::vector<std::string>& DiagnosisProgramIdentifiers() {
  static const std::vector<std::string> programs = {"TolvaneInstaller.exe", "TolvaneStore.exe",
                                                    "TolvaneLauncher.exe",  "Tolvane.exe",
                                                    "TolvaneVfs.exe",       "NUvoHeadless.exe"};
  return programs;
}

void CopyLogFile(const std::string& label, const fs::path& entry, DiagnosisFolder& folder) {
  const std::string name = AnsiName(entry);
  if (!IsLogFileName(name)) return;
  // "[nuvo]" and "box.log" give "[nuvo]box.log", which keeps equal names from different sources
  // apart. A name holding "?" after the code page conversion is refused by CopyIn.
  const std::wstring target = platform::CodePageToWide(label + name, platform::AnsiCodePage());
  folder.CopyIn(entry, target, true);
}

void CopyLogTree(const std::string& label, const std::wstring& source, DiagnosisFolder& folder) {
  if (const auto native = platform::ToNative(source)) CopyLogTreeNative(label, *native, folder);
}

void CopySetupLogs(DiagnosisFolder& folder) {
  const auto component =
      platform::ToNative(base::ProductPaths::Instance().GetDataPath() + L"\\Component");
  if (!component) return;
  std::error_code ec;
  uint64_t seen = 0;
  for (fs::recursive_directory_iterator
           it(*component, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end && seen < kWalkEntryLimit; it.increment(ec), ++seen) {
    std::error_code type_error;
    if (it->is_symlink(type_error) || !it->is_directory(type_error)) continue;
    // A folder Foo yields the label "[setup-Foo]". Folders at every depth within the walk are
    // tried for a "logs" child, and each log tree found gets an entry limit of its own, separate
    // from this walk's.
    CopyLogTreeNative(Label("setup-", AnsiName(it->path())), it->path() / "logs", folder);
  }
}

void CopyProductLogs(const std::wstring& product_folder, DiagnosisFolder& folder) {
  const auto product = platform::ToNative(product_folder);
  if (!product) return;
  std::error_code ec;
  for (fs::directory_iterator it(*product, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = AnsiName(it->path());
    std::error_code type_error;
    const bool plain_folder = !it->is_symlink(type_error) && it->is_directory(type_error);
    if (plain_folder && !IsDottedVersion(name)) continue;
    const fs::path logs = it->path() / "logs";
    std::error_code logs_error;
    if (!fs::exists(fs::symlink_status(logs, logs_error))) continue;
    CopyLogTreeNative(Label("tolvane-", name), logs, folder);
  }
}

void CopyTempLogs(DiagnosisFolder& folder) {
  static const struct {
    const wchar_t* file;
    const char* label;
  } kTempLogs[] = {
      {L"uninstall.log", "[temp-uninstall]"},
      {L"launcher.log", "[temp-launcher]"},
      {L"tolvane_install.log", "[temp-install]"},
      {L"TolvaneStore_dxdiag.log", "[temp-dxdiag]"},
      {L"PC_WMX_SDK.log", "[temp-PC_WMX_SDK]"},
      {L"TolvaneVfs.exe.log", "[temp-vfs]"},
      {L"context_menu_ext.dll.log", "[temp-win10menu]"},
      {L"PCwmxContextMenu.dll.log", "[temp-win11menu]"},
      {L"silent_process.log", "[temp-silent_process]"},
  };
  const std::wstring base = base::ProductPaths::Instance().GetTempDir(base::TempFolder::kRoot);
  // The names are joined without a separator, so the temp root must end with a backslash.
  for (const auto& log : kTempLogs) CopyLogTree(log.label, base + log.file, folder);
}

void ExportEventLogs(DiagnosisFolder& folder) {
  for (const wchar_t* channel : {L"Application", L"System"}) {
    std::string text;
    const uint32_t code = platform::ExportEventLog(channel, DiagnosisProgramIdentifiers(),
                                                   std::chrono::hours(72), &text);
    // The channels are independent: when one export fails, the message goes to standard output and
    // the loop moves on to the next.
    if (code != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n",
                  static_cast<unsigned long>(code));
      std::fflush(stdout);
      continue;
    }
    std::string cleaned;
    LogRedactor redactor;
    redactor.Write(text, &cleaned);
    redactor.Finish(&cleaned);
    folder.WriteFile(std::wstring(channel) + L".evtx", cleaned);
  }
}

bool CollectDiagnosis(const std::wstring& archive_path,
                      const std::vector<std::wstring>& extra_files) {
  const auto archive = platform::ToNative(archive_path);
  if (!archive) {
    TLOG("diagnosis archive path refused: {}", base::WideToUtf8(archive_path));
    return false;
  }
  std::error_code ec;
  // The old archive has to go first: DiagnosisPackJob calls Upload even after a failed collection,
  // and a leftover would then be sent as if it were new.
  fs::remove(*archive, ec);
  // Lying beside the archive, the folder fills the same drive whose free space PackBudget
  // measures. The object must live until Pack has read the files.
  const std::unique_ptr<platform::WorkFolder> work =
      platform::WorkFolder::Create(archive->parent_path(), kDiagnosisFolderName);
  if (!work) {
    TLOG("diagnosis work folder not made beside {}", archive->string());
    return false;
  }
  const uint64_t budget = PackBudget(archive_path);
  DiagnosisFolder folder(work->path(), budget);

  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const std::wstring temp = platform::GetKnownFolder(platform::KnownFolder::kTemp);
  WriteDiagnosisLog(folder);
  ExportEventLogs(folder);
  CopySetupLogs(folder);
  CopyProductLogs(paths.GetComponentDir(base::kComponentStore), folder);
  CopyLogTree("[nuvo]", paths.GetComponentPath(base::kComponentBox) + L"\\logs", folder);
  CopyLogTree("[image]", paths.GetComponentPath(base::kComponentImage) + L"\\logs", folder);
  CopyLogTree("[aow]", paths.GetDataAppDir() + L"\\logs", folder);
  CopyTempLogs(folder);
  CopyLogTree("[render]", temp + L"AndroidEmulator", folder);
  CopyLogTree("[jnpe]", paths.GetDataPath() + L"\\jnpe_data\\log", folder);
  CopyLogTree("[cloud_sdk]", temp + L"ravu_cgsdk", folder);
  CopyLogTree("[context_menu]", paths.GetAppDataDir(base::AppDataFolder::kContextMenu), folder);
  // Extra files come last and get what the logs left of the budget. They skip the label, the
  // log-name test and the redaction.
  for (const std::wstring& extra : extra_files) {
    const auto native = platform::ToNative(extra);
    if (native) folder.CopyIn(*native, base::Utf8ToWide(Utf8Name(*native)), false);
  }
  // Pack gets the starting budget, not the bytes left, because its limit applies to everything the
  // folder holds.
  return Pack(work->path(), archive_path, budget);
}

bool Upload(const std::string& remote_path, const std::wstring& archive_path) {
  const auto archive = platform::ToNative(archive_path);
  std::error_code ec;
  // A link at the archive path is judged as a link, not by its target, so it is not uploaded.
  if (!archive || !fs::is_regular_file(fs::symlink_status(*archive, ec))) return false;
  const auto facts = platform::Machine();
  const std::string& host = base::ProductPaths::Instance().IsApiDebugMode()
                                ? facts->services.gateway_test_host
                                : facts->services.gateway_host;
  // Encoding keeps a "&" or "#" in the remote path from cutting the parameter short.
  const std::string url =
      "https://" + host + "/upload/callback_log?remote_path=" + base::UrlEncode(remote_path);
  const base::HttpResponse response = base::CurlUploadFile(url, archive_path);
  // Both tests are needed: a transfer that breaks off before any answer has no HTTP status, and a
  // code of 0 would pass the first one.
  const bool ok = response.http_code <= 399 && response.error_code == 0;
  if (!ok) {
    TLOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code,
         response.http_code);
  }
  // The archive goes after a failed upload too, so a later attempt needs a new collection.
  fs::remove(*archive, ec);
  return ok;
}

DiagnosisJob DiagnosisPackJob() {
  return [](const std::wstring& archive_path, const std::string& remote_path) {
    // A static inside the lambda's body is shared by every copy of the job, also those from
    // separate calls of DiagnosisPackJob.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    // An exception from either step is logged and ends here, so it does not reach the thread that
    // runs the job.
    try {
      CollectDiagnosis(archive_path, {});
      Upload(remote_path, archive_path);
    } catch (const std::exception& e) {
      TLOG("diagnosis fail: {}", e.what());
    }
  };
}

}  // namespace ui
