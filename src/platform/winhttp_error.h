// The WinHTTP error numbers the Linux implementation of WinHTTP reports, as Windows numbers them.
#pragma once

#include <cstdint>

namespace platform {

// Gives the error numbers their Windows values, so code written against WinHTTP can compare a
// reported error with the same number here. The values 6 and 122 are general Win32 codes; those
// from 12002 up lie in WinHTTP's own 12000 range. As inline constexpr constants they can be
// included from several source files without duplicate definitions, and can serve as switch
// labels.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr uint32_t kErrorWinHttpInvalidUrl = 12005;
inline constexpr uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorWinHttpNameNotResolved = 12007;
inline constexpr uint32_t kErrorWinHttpInvalidOption = 12009;
inline constexpr uint32_t kErrorWinHttpOperationCancelled = 12017;
inline constexpr uint32_t kErrorWinHttpIncorrectHandleType = 12018;
inline constexpr uint32_t kErrorWinHttpIncorrectHandleState = 12019;
inline constexpr uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr uint32_t kErrorWinHttpHeaderNotFound = 12150;
inline constexpr uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorWinHttpInvalidHeader = 12153;
inline constexpr uint32_t kErrorWinHttpBadAutoProxyScript = 12166;
inline constexpr uint32_t kErrorWinHttpUnableToDownloadScript = 12167;
inline constexpr uint32_t kErrorWinHttpSecureFailure = 12175;
inline constexpr uint32_t kErrorWinHttpAutodetectionFailed = 12180;
// WinHTTP has no separate code for each limit, so a caller sees this number and not which limit
// was passed.
inline constexpr uint32_t kErrorWinHttpResponseDrainOverflow = 12202;  // an answer over a limit

}  // namespace platform
