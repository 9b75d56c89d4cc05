// Result codes of the segmented downloader: every outcome of a download is one of these,
// delivered through the future returned by Segdl::start and through the result callback.
// Codes documented as internal come only from the resume-index loader and never reach callers.
// A result is never ignored: every function that returns one is [[nodiscard]].
#pragma once

#include <cstdint>

namespace segdl {

enum class [[nodiscard]] Result : int32_t{
    SUCCESSED = 0,
    UNKNOWN_ERROR = 1,
    INVALID_URL = 2,
    INVALID_INDEX_FORMAT = 3,  // internal
    INVALID_TARGET_FILE_PATH = 4,
    INVALID_THREAD_NUM = 5,
    INVALID_HASH_POLICY = 6,
    INVALID_SLICE_POLICY = 7,
    INVALID_NETWORK_CONN_TIMEOUT = 8,
    INVALID_NETWORK_READ_TIMEOUT = 9,
    INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
    ALREADY_DOWNLOADING = 11,
    CANCELED = 12,
    RENAME_TMP_FILE_FAILED = 13,
    OPEN_INDEX_FILE_FAILED = 14,  // internal
    TMP_FILE_EXPIRED = 15,        // internal
    INIT_CURL_FAILED = 16,
    INIT_CURL_MULTI_FAILED = 17,
    SET_CURL_OPTION_FAILED = 18,
    ADD_CURL_HANDLE_FAILED = 19,
    CREATE_TARGET_FILE_FAILED = 20,
    CREATE_TMP_FILE_FAILED = 21,
    OPEN_TMP_FILE_FAILED = 22,  // internal
    URL_DIFFERENT = 23,         // internal
    TMP_FILE_SIZE_ERROR = 24,   // internal
    TMP_FILE_CANNOT_RW = 25,    // internal
    FLUSH_TMP_FILE_FAILED = 26,
    UPDATE_INDEX_FILE_FAILED = 27,
    SLICE_DOWNLOAD_FAILED = 28,
    HASH_VERIFY_NOT_PASS = 29,
    CALCULATE_HASH_FAILED = 30,
    FETCH_FILE_INFO_FAILED = 31,
    REDIRECT_URL_DIFFERENT = 32,  // internal
    NOT_CLEARLY_RESULT = 33,
};

// The code's name as used in log lines ("SUCCESSED", ...); "UNKNOWN" for a value outside the table.
const char* ResultName(Result result);

}  // namespace segdl
