// The process exit codes of the installer. The value lives in GlobalConfig::exit_code; the entry
// point returns it only when start-up succeeded (an early end returns 0).
#pragma once

namespace installer {

enum InstallExitCode : int {
  kExitSuccess = 0,
  kExitClientUpdateRequestFailed = 1,  // the client-update request failed on every try
  kExitDownloadFailed = 2,             // a component's download failed
  kExitSetupFailed = 3,                // a component's setup program failed
  kExitRegistryFailed = 4,             // a registry write of the install stage failed
  kExitExtractFailed = 5,              // extracting a component's archive failed
  kExitClientUpdateAnswerUnusable = 6,
  kExitMd5Mismatch = 7,           // a downloaded archive's MD5 differs from the component's
  kExitUnzipToolNotWritten = 8,   // the 7-Zip library was not written out of the resources
  kExitFileMissing = 9,           // an expected file did not appear in time
  kExitAnotherInstaller = 101,    // another installer holds the single-instance mutex
  kExitDownloadStopped = 102,     // the download ended because of a stop request
  kExitTaskTimeout = 103,         // the task did not end within 3 seconds of Exit
  kExitRequestBodyInvalid = 104,  // the client-update request body was not serialisable
};

}  // namespace installer
