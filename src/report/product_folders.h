// The product's folders as the probes need them: where its programs, its driver and its
// libraries lie. Unlike the ProductPaths getters these never create a folder, so a probe that
// only reports what it finds leaves the machine as it was. Paths of files the probes run or load
// are built only from the HKLM install path and a component version made of digits and dots, and
// stay inside the install folder.
//
// Stateless and thread-safe; every call reads the registry again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace report {

// HKLM InstallPath, else the default install folder; empty when it is not an absolute path on a
// drive of the machine.
std::wstring InstallFolder();

// The store client's current folder: the install folder's Application\<version>. Empty when the
// version is not digits separated by single dots, or there is no install folder.
std::wstring StoreComponentFolder();

// The Android image's folder: the install folder's Image. Empty without an install folder.
std::wstring ImageFolder();

// True for a version of digits separated by single dots ("5.0.1.1200"), at most 32 characters.
bool IsPlainVersion(const std::wstring& version);

// The native path of `file_name` (a plain name, no separators) in `folder`, when `folder` lies
// inside the install folder and the file exists and passes the trust test of the layer (a
// regular file that no other account can change). Empty otherwise.
std::optional<std::filesystem::path> TrustedProductFile(const std::wstring& folder,
                                                        const std::wstring& file_name);

}  // namespace report
