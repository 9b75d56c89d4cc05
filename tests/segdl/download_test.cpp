// Whole downloads against the file server: every result that a server behaviour causes, and
// what is left on disk afterwards.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "download_fixture.h"
#include "fault_env.h"
#include "file_server/test_certs.h"
#include "segdl/file_util.h"
#include "segdl/slice_manager.h"

namespace segdl_test {
namespace {

using file_server::Behaviour;
using segdl::Options;
using segdl::Result;

// Eight full slices and one of 333 bytes, so every sliced download also has to get a short last
// slice right.
constexpr size_t kSize = 2 * 1024 * 1024 + 333;  // nine slices of 256 KiB

// What a download leaves beside its target.
enum Leaves {
  // The values index the array of expected file names in the test below, so their order has to
  // match the order of its rows.
  kOnlyTarget,     // success
  kNothing,        // a failure no later start could resume from
  kResumableFiles  // the temporary file and the index, for a resume
};

// One row: how the server misbehaves, how the options differ from the defaults, and what must come
// of it. An empty behaviour is a server that does everything right, and an empty edit leaves the
// options alone.
struct ServerCase {
  const char* name;
  Behaviour behaviour;
  std::function<void(Options&)> edit;
  Result expected;
  Leaves leaves;
};

TEST_F(DownloadTest, EachServerBehaviourEndsInItsResult) {
  const std::string content = MakeContent(kSize);
  const std::string md5 = Md5Hex(content);
  // Builds a Behaviour from the defaults and one change, so each row names only what is unusual
  // about its server.
  auto with = [](auto change) {
    Behaviour b;
    change(b);
    return b;
  };
  auto small_slices = [](Options& o) { SmallSlices(o); };
  // Slices of 256 KiB and the expected MD5. The type is not set, so these rows also rely on MD5
  // being the default.
  auto digest = [md5](Options& o) {
    SmallSlices(o);
    o.hash_value = md5;
  };
  const ServerCase cases[] = {
      {"well behaved", {}, digest, Result::SUCCESSED, kOnlyTarget},
      {"first request fails, file information retried",
       with([](Behaviour& b) { b.fail_first_requests = 1; }), digest, Result::SUCCESSED,
       kOnlyTarget},
      {"file information fails on both attempts",
       with([](Behaviour& b) { b.fail_first_requests = 2; }), digest,
       Result::FETCH_FILE_INFO_FAILED, kNothing},
      {"connection dropped mid-body twice, slices fetched again", with([](Behaviour& b) {
         // Less than a slice of 262144 bytes, so the connection breaks inside one. After two such
         // breaks the server behaves, and the retries can complete the file.
         b.drop_after_bytes = 100000;
         b.drop_requests = 2;
       }),
       digest, Result::SUCCESSED, kOnlyTarget},
      {"connection always dropped mid-body", with([](Behaviour& b) { b.drop_after_bytes = 1000; }),
       small_slices, Result::SLICE_DOWNLOAD_FAILED, kResumableFiles},
      {"one stalled response ended by the low-speed rule", with([](Behaviour& b) {
         // The response goes silent after 5000 bytes without closing. Only the minimum speed set
         // below can end it, as fewer than 10000 bytes a second arrive for one second; the slice
         // is then fetched again.
         b.stall_after_bytes = 5000;
         b.stall_requests = 1;
       }),
       [md5](Options& o) {
         SmallSlices(o);
         o.hash_value = md5;
         o.min_speed = 10000;
         o.min_speed_duration = 1;
       },
       Result::SUCCESSED, kOnlyTarget},
      {"ranges ignored: whole bodies refused for partial requests",
       with([](Behaviour& b) { b.ignore_range = true; }), small_slices,
       Result::SLICE_DOWNLOAD_FAILED, kResumableFiles},
      {"ranges ignored, one slice for the whole file",
       with([](Behaviour& b) { b.ignore_range = true; }), [md5](Options& o) { o.hash_value = md5; },
       Result::SUCCESSED, kOnlyTarget},
      {"Accept-Ranges none: one open-ended slice",
       with([](Behaviour& b) { b.accept_ranges_none = true; }), digest, Result::SUCCESSED,
       kOnlyTarget},
      {"no ranges, every GET ends at half the file", with([](Behaviour& b) {
         // Without ranges a retry cannot ask for the missing half, only start again, and it gets
         // the same half each time. The download has to give up at some point.
         b.accept_ranges_none = true;
         b.short_get_bytes = kSize / 2;
       }),
       small_slices, Result::SLICE_DOWNLOAD_FAILED, kResumableFiles},
      {"no ranges, every GET an empty 200", with([](Behaviour& b) {
         // The status says success but not one byte arrives. Such an answer must count as a failed
         // attempt, or the slice would be requested without end.
         b.accept_ranges_none = true;
         b.short_get_bytes = 0;
       }),
       small_slices, Result::SLICE_DOWNLOAD_FAILED, kResumableFiles},
      {"no Content-Length and no digest", with([](Behaviour& b) { b.no_content_length = true; }),
       small_slices, Result::NOT_CLEARLY_RESULT, kNothing},
      {"no Content-Length, checked by digest",
       with([](Behaviour& b) { b.no_content_length = true; }), digest, Result::SUCCESSED,
       kOnlyTarget},
      {"no Content-Length, connection dropped: only the digest can tell", with([](Behaviour& b) {
         // With no announced length, a broken connection looks like the end of the file, so the
         // transfer itself seems complete and the digest has to find the missing bytes.
         b.no_content_length = true;
         b.drop_after_bytes = 1000;
       }),
       digest, Result::HASH_VERIFY_NOT_PASS, kNothing},
      {"wrong bytes caught by the digest", with([](Behaviour& b) { b.corrupt_offset = 1234567; }),
       digest, Result::HASH_VERIFY_NOT_PASS, kNothing},
      {"wrong bytes caught by SHA-256", with([](Behaviour& b) { b.corrupt_offset = 7; }),
       [&content](Options& o) {
         o.hash_type = segdl::kHashSha256;
         o.hash_value = Sha256Hex(content);
       },
       Result::HASH_VERIFY_NOT_PASS, kNothing},
      {"unknown digest type",
       {},
       [md5](Options& o) {
         // The bytes are all there and only the digest could not be computed. That says nothing
         // against them, so the files are kept.
         o.hash_type = 9;
         o.hash_value = md5;
       },
       Result::CALCULATE_HASH_FAILED,
       kResumableFiles},
      {"Content-MD5 that disagrees with the bytes",
       with([](Behaviour& b) { b.content_md5 = "KTJHFXR3YTi/u3CjbSOFfA=="; }),
       [](Options& o) { o.content_md5_enabled = true; }, Result::HASH_VERIFY_NOT_PASS, kNothing},
      {"slice policy cutting no slice",
       {},
       [](Options& o) {
         o.slice_policy = 2;
         // One more than the file has bytes, which leaves no slice to download. This ends before
         // any file is made.
         o.slice_policy_value = static_cast<int64_t>(kSize) + 1;
       },
       Result::UNKNOWN_ERROR,
       kNothing},
      {"thread number 0",
       {},
       [](Options& o) { o.thread_num = 0; },
       Result::UNKNOWN_ERROR,
       kNothing},
      {"file information by GET",
       {},
       [md5](Options& o) {
         SmallSlices(o);
         o.hash_value = md5;
         // The size and the server's abilities are then learned from a GET instead of a HEAD, and
         // the rest of the download has to go the same way.
         o.fetch_file_info_head_method = false;
       },
       Result::SUCCESSED,
       kOnlyTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the row before would otherwise be resumed, or be counted in the listing below.
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    server_.SetFile("/file.bin", content, c.behaviour);
    // Starts the request count afresh, so the bound at the end of the loop applies to this row
    // alone.
    server_.ResetStats();
    observed_.LogText();
    const Result result = Download("/file.bin", c.edit);
    EXPECT_EQ(result, c.expected) << segdl::ResultName(result) << "\n" << observed_.LogText();
    // The listing is sorted, which puts the index before the temporary file: "sd" comes before
    // "se".
    const std::vector<std::string> leaves[] = {
        {"file.bin"}, {}, {"file.bin.sdindex", "file.bin.segdl"}};
    EXPECT_EQ(FilesBesideTarget(), leaves[c.leaves]);
    if (c.expected == Result::SUCCESSED) {
      EXPECT_TRUE(testing_support::ReadFile(target_) == content);
    }
    // A server that keeps answering short is given up on, not asked again for ever.
    EXPECT_LT(server_.Requests().size(), 60u);
  }
}

TEST_F(DownloadTest, ContentMd5InHexOrBase64IsTheDigest) {
  const std::string content = MakeContent(kSize);
  unsigned char raw[16];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), raw, &length, EVP_md5(), nullptr);
  // Sixteen bytes become 24 characters and a terminating zero, so the buffer has room to spare.
  unsigned char base64[32] = {0};
  EVP_EncodeBlock(base64, raw, 16);
  for (const std::string& header :
       {Md5Hex(content), std::string(reinterpret_cast<char*>(base64))}) {
    SCOPED_TRACE(header);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    Behaviour b;
    // The same digest is sent once as hex and once as base64. No expected digest is set in the
    // options, so the header is the only source for the check.
    b.content_md5 = header;
    server_.SetFile("/file.bin", content, b);
    EXPECT_EQ(Download("/file.bin", [](Options& o) { o.content_md5_enabled = true; }),
              Result::SUCCESSED);
    // The result alone would not show it, since a download with no digest to check can succeed as
    // well.
    EXPECT_TRUE(observed_.LogContains("Hash check passed."));
  }
}

TEST_F(DownloadTest, ExtraHeadersGoWithEveryRequest) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  EXPECT_EQ(Download("/file.bin",
                     [](Options& o) {
                       SmallSlices(o);
                       // The second value contains a colon and a space itself, so it shows that a
                       // value arrives whole and is not cut at the first separator found in it.
                       o.headers = {{"X-First", "one"}, {"X-Second", "two: three"}};
                     }),
            Result::SUCCESSED);
  const auto requests = server_.Requests();
  // More than two requests mean that slices were fetched besides the HEAD, so the loop covers both
  // kinds.
  ASSERT_GT(requests.size(), 2u);
  EXPECT_EQ(requests.front().method, "HEAD");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " " + request.range);
    // The names are looked up in lower case. count() goes first, so a missing header is reported
    // as an empty string where at() would throw.
    EXPECT_EQ(request.headers.count("x-first") ? request.headers.at("x-first") : "", "one");
    EXPECT_EQ(request.headers.count("x-second") ? request.headers.at("x-second") : "",
              "two: three");
  }
}

TEST_F(DownloadTest, MissingFileFailsWithoutTouchingTheDisk) {
  // The path was not given to the server, so the HEAD request already gets a 404 and the task ends
  // before it makes the target's folder.
  EXPECT_EQ(Download("/nothing-here"), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_TRUE(observed_.LogContains("HTTP response code error, code: 404."));
  EXPECT_FALSE(Exists(machine_.scratch() / "downloads"));
}

TEST_F(DownloadTest, FollowsRedirects) {
  const std::string content = MakeContent(kSize, 3);
  // The content comes from another seed than in most tests, and only the second address serves it.
  // A download that kept the redirect's own answer would not match.
  server_.SetFile("/real.bin", content);
  server_.SetRedirect("/moved.bin", "/real.bin");
  EXPECT_EQ(Download("/moved.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(DownloadTest, RedirectLengthIsNotMistakenForTheFileLength) {
  // The redirect carries "Content-Length: 5"; the file itself has no length.
  const std::string content = MakeContent(kSize, 4);
  Behaviour b;
  b.no_content_length = true;
  server_.SetFile("/real.bin", content, b);
  server_.SetRedirect("/moved.bin", "/real.bin");
  // The length is unknown and no digest is given, so nothing can confirm that the file is
  // complete. The result says so, and no target is left.
  EXPECT_EQ(Download("/moved.bin"), Result::NOT_CLEARLY_RESULT);
  EXPECT_TRUE(observed_.LogContains("File size: -1."));
  EXPECT_FALSE(Exists(target_));
  // The same transfer with a digest is enough: the digest takes the place of the missing length as
  // proof that all bytes arrived.
  EXPECT_EQ(Download("/moved.bin", [&content](Options& o) { o.hash_value = Md5Hex(content); }),
            Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(DownloadTest, EmptyFileBecomesAnEmptyTargetUnlessItsDigestDisagrees) {
  server_.SetFile("/empty", "");
  EXPECT_EQ(
      Download("/empty", [](Options& o) { o.hash_value = "D41D8CD98F00B204E9800998ECF8427E"; }),
      Result::SUCCESSED);
  EXPECT_TRUE(Exists(target_));
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
  // An empty file has no slices to keep track of, so neither a temporary file nor an index may
  // remain beside it.
  EXPECT_FALSE(Exists(tmp_path()));
  EXPECT_FALSE(Exists(index_path()));
  // Removed so that the check at the end can only find a target made by the second download.
  std::filesystem::remove(target_);
  EXPECT_EQ(Download("/empty", [](Options& o) { o.hash_value = "00"; }),
            Result::HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(target_));
}

TEST_F(DownloadTest, EmptyFileFollowsTheSameDigestRulesAsAnyOther) {
  struct Case {
    const char* name;
    std::string content_md5;  // sent by the server
    std::function<void(Options&)> edit;
    Result expected;
  };
  const std::string empty_md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  const std::string other_md5 = "KTJHFXR3YTi/u3CjbSOFfA==";
  // The rows settle which digest counts. One given in the options goes before the server's header,
  // the header counts only when enabled, and with policy 1 a digest is checked only if the size is
  // unknown. An empty file has the known size 0, so the wrong digest of the last row is not looked
  // at.
  const Case cases[] = {
      {"matching Content-MD5", empty_md5, [](Options& o) { o.content_md5_enabled = true; },
       Result::SUCCESSED},
      {"other Content-MD5", other_md5, [](Options& o) { o.content_md5_enabled = true; },
       Result::HASH_VERIFY_NOT_PASS},
      {"other Content-MD5, not enabled", other_md5, {}, Result::SUCCESSED},
      {"expected digest wins over Content-MD5", other_md5,
       [](Options& o) {
         o.content_md5_enabled = true;
         o.hash_type = segdl::kHashCrc32;
         o.hash_value = "00000000";
       },
       Result::SUCCESSED},
      {"wrong digest, checked only for unknown sizes", "",
       [](Options& o) {
         o.hash_value = "00";
         o.hash_verify_policy = 1;
       },
       Result::SUCCESSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    Behaviour b;
    b.content_md5 = c.content_md5;
    server_.SetFile("/empty", "", b);
    EXPECT_EQ(Download("/empty", c.edit), c.expected);
    // The target must exist exactly when the download succeeded, in both directions.
    EXPECT_EQ(Exists(target_), c.expected == Result::SUCCESSED);
  }
}

TEST_F(DownloadTest, StartRefusesBadInputWithoutTouchingTheOptions) {
  server_.SetFile("/file.bin", MakeContent(1000));
  segdl::Segdl downloader;
  Configure(downloader, {});
  struct Case {
    std::string url;
    std::string target;
    Result expected;
  };
  // A target ending in a slash names a folder, and a question mark is not accepted in a file name.
  // An address of spaces passes the first check and fails only on fetching, while spaces around a
  // good address do no harm. That last row also shows that the refusals before it left the
  // downloader usable.
  const Case cases[] = {
      {"", target_, Result::INVALID_URL},
      {server_.Url("/file.bin"), (machine_.scratch() / "dir/").string(),
       Result::INVALID_TARGET_FILE_PATH},
      {server_.Url("/file.bin"), (machine_.scratch() / "what?.bin").string(),
       Result::INVALID_TARGET_FILE_PATH},
      {"   ", target_, Result::FETCH_FILE_INFO_FAILED},
      {"  " + server_.Url("/file.bin") + " ", target_, Result::SUCCESSED},
  };
  for (const auto& c : cases) {
    // Starts with a result that no row expects, so a callback that was not called is noticed.
    // Refused starts have to call it as well.
    Result from_callback = Result::UNKNOWN_ERROR;
    // get() is the point of order here: when it returns, the callback has run and the state is
    // back to 0, so both can be read without waiting.
    const Result result =
        downloader
            .start(
                c.url, c.target, [&](Result r) { from_callback = r; }, nullptr, nullptr)
            .get();
    EXPECT_EQ(result, c.expected) << c.url << " " << c.target;
    EXPECT_EQ(from_callback, c.expected);
    EXPECT_EQ(downloader.downloadState(), 0);
  }
}

TEST_F(DownloadTest, SecondStartWhileRunningLeavesTheFirstAlone) {
  const std::string content = MakeContent(kSize);
  Behaviour b;
  // Keeps the first download busy for about half a second, so the second start surely meets it
  // while it is running.
  b.throttle_bytes_per_second = 1024 * 1024;
  server_.SetFile("/file.bin", content, b);
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  auto first = Start(downloader, "/file.bin");
  Result second_callback = Result::SUCCESSED;
  // Another address and another target, so the refusal can only come from the downloader being
  // busy and not from a clash over the file.
  auto second = downloader.start(
      server_.Url("/other"), target_ + "2", [&](Result r) { second_callback = r; }, nullptr,
      nullptr);
  EXPECT_EQ(second.get(), Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(second_callback, Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(first.get(), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  std::lock_guard<std::mutex> lock(observed_.mutex);
  // The first download's callback ran once, with its own result; the refusal went only to the
  // second one's callback.
  EXPECT_EQ(observed_.results, std::vector<Result>{Result::SUCCESSED});
}

TEST_F(DownloadTest, UnusableTargetFolderEndsBeforeAnyTransfer) {
  server_.SetFile("/file.bin", MakeContent(kSize));
  // A plain file stands where a folder is needed, so the target's folder cannot be made, whatever
  // rights the test runs with.
  testing_support::WriteFile(machine_.scratch() / "plain-file", "x");
  target_ = (machine_.scratch() / "plain-file" / "file.bin").string();
  EXPECT_EQ(Download("/file.bin"), Result::CREATE_TARGET_FILE_FAILED);
  EXPECT_TRUE(observed_.LogContains("Create target file failed, GLE: "));
  server_.SetFile("/empty", "");
  // An empty file needs no transfer and could take a shorter way, but it has to report the same
  // failure.
  EXPECT_EQ(Download("/empty"), Result::CREATE_TARGET_FILE_FAILED);
}

TEST_F(DownloadTest, FailedMoveLeavesTargetAndTemporaryFileAsTheyWere) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  // A folder that is not empty stands where the file should go.
  testing_support::WriteFile(std::filesystem::path(target_) / "keep.txt", "kept");
  // All bytes arrive and only the last step fails, because a file cannot be renamed over a folder.
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }),
            Result::RENAME_TMP_FILE_FAILED);
  EXPECT_TRUE(observed_.LogContains("Rename file failed, GLE: "));
  EXPECT_EQ(testing_support::ReadFile(std::filesystem::path(target_) / "keep.txt"), "kept");
  // The finished bytes are kept along with their index, so a later start need not fetch them again
  // once the obstacle is gone.
  EXPECT_TRUE(testing_support::ReadFile(tmp_path()) == content);
  EXPECT_TRUE(Exists(index_path()));
}

TEST_F(DownloadTest, UnreadableCaFileIsLoggedAndLeftOut) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  segdl::Segdl downloader;
  Configure(downloader, {});
  // A path that exists but cannot be read as a file. The plain HTTP transfer does not need it, so
  // the fault is logged and the download goes on.
  downloader.setCaFile(machine_.scratch().string());  // a folder
  EXPECT_EQ(Start(downloader, "/file.bin").get(), Result::SUCCESSED);
  EXPECT_TRUE(observed_.LogContains("CA file cannot be read: "));
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(DownloadTest, HttpsPeerIsAcceptedOnlyWithItsCertificateAuthorityConfigured) {
  file_server::TestCertificates certs;
  ASSERT_TRUE(file_server::MakeTestCertificates(machine_.scratch().string(), &certs));
  file_server::FileServer tls_server({certs.cert_file, certs.key_file});
  ASSERT_TRUE(tls_server.Start());
  const std::string content = MakeContent(kSize, 9);
  tls_server.SetFile("/file.bin", content);
  const std::string url = tls_server.Url("/file.bin");
  // Makes sure that the server really speaks TLS; over plain HTTP the refusal below would prove
  // nothing. rfind with position 0 tests for a prefix.
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  {
    segdl::Segdl downloader;
    Configure(downloader, [](Options& o) { SmallSlices(o); });
    // The certificate's authority is unknown here, so the handshake fails on the very first
    // request, and that shows as missing file information.
    EXPECT_EQ(downloader.start(url, target_, nullptr, nullptr, nullptr).get(),
              Result::FETCH_FILE_INFO_FAILED);
    EXPECT_FALSE(Exists(target_));
  }
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  // The only difference from the downloader above, so the success below is owed to the configured
  // authority alone.
  downloader.setCaFile(certs.ca_file);
  EXPECT_EQ(downloader.start(url, target_, nullptr, nullptr, nullptr).get(), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(DownloadTest, EmptyFileLeavesOnlyItsTargetWhateverAnEarlierDownloadLeft) {
  server_.SetFile("/empty", "");
  // All three names a download uses beside its target, the index's staging file included. The
  // contents make no valid index, and they must be removed, not read.
  for (const std::string& leftover : {tmp_path(), index_path(), index_path() + ".tmp"}) {
    testing_support::WriteFile(leftover, "from an earlier download");
  }
  EXPECT_EQ(Download("/empty"), Result::SUCCESSED);
  EXPECT_EQ(FilesBesideTarget(), std::vector<std::string>{"file.bin"});
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
}

TEST_F(DownloadTest, LinksPlantedBesideTheTargetAreReplacedNeverFollowed) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  server_.SetFile("/empty", "");
  // Lies outside the downloads folder, so clearing that folder between rows does not touch it, and
  // only a followed link could change it.
  const auto victim = machine_.scratch() / "victim.txt";
  struct Case {
    const char* name;
    std::string planted_at;
    const char* path;
    Leaves leaves;
  };
  const Case cases[] = {
      {"link at the temporary file", tmp_path(), "/file.bin", kOnlyTarget},
      {"link at the index", index_path(), "/file.bin", kOnlyTarget},
      {"link at the index being written", index_path() + ".tmp", "/file.bin", kOnlyTarget},
      {"link at the target of an empty file", target_, "/empty", kOnlyTarget},
      {"link at the temporary file of an empty file", tmp_path(), "/empty", kOnlyTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    // The folder was just removed and has to exist again before a link can be put in it.
    std::filesystem::create_directories(machine_.scratch() / "downloads");
    // Written anew for each row, so damage done in one row is not carried over to the next.
    testing_support::WriteFile(victim, "precious");
    std::filesystem::create_symlink(victim, c.planted_at);
    EXPECT_EQ(Download(c.path, [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
    EXPECT_EQ(testing_support::ReadFile(victim), "precious");
    // Reading the target would follow a link and could still find the right bytes, so it is
    // checked separately that a real file stands there.
    EXPECT_FALSE(std::filesystem::is_symlink(target_));
    EXPECT_TRUE(testing_support::ReadFile(target_) ==
                (std::string(c.path) == "/empty" ? "" : content));
    EXPECT_EQ(FilesBesideTarget(), std::vector<std::string>{"file.bin"});
  }
}

TEST_F(DownloadTest, FileTheDiskHasNoRoomForIsRefusedBeforeAnythingIsWritten) {
  const std::string content = MakeContent(kSize);
  struct Case {
    const char* name;
    int64_t announced;  // -1: the real size
    int64_t free;
    Result expected;
  };
  // The smallest free space that is enough. The rows below try it and one byte less, so a
  // comparison that is off by one is caught.
  const int64_t fits = static_cast<int64_t>(kSize) + segdl::kDiskReserve;
  const Case cases[] = {
      {"a terabyte announced", 1000000000000, 64 * 1024 * 1024, Result::CREATE_TARGET_FILE_FAILED},
      {"one byte short of the reserve", -1, fits - 1, Result::CREATE_TARGET_FILE_FAILED},
      {"room for the file and the reserve", -1, fits, Result::SUCCESSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    Behaviour b;
    // The first row announces a length far beyond the real content. The refusal has to rest on
    // that announcement, since the transfer has not begun.
    b.announced_length = c.announced;
    server_.SetFile("/file.bin", content, b);
    // Made anew for each row, so its events belong to this download only. It lives longer than the
    // task, because Download returns after the result.
    FaultEnv env;
    env.SetFreeSpace(c.free);
    EXPECT_EQ(Download("/file.bin", [&env](Options& o) { o.env = &env; }), c.expected);
    if (c.expected == Result::SUCCESSED) {
      EXPECT_TRUE(testing_support::ReadFile(target_) == content);
      continue;
    }
    EXPECT_TRUE(observed_.LogContains("Not enough disk space: "));
    EXPECT_TRUE(FilesBesideTarget().empty());
    // It is not enough that no file is left at the end: the log of operations shows that no space
    // was claimed even for a moment.
    for (const auto& event : env.Events()) {
      EXPECT_EQ(event.rfind("reserve", 0), std::string::npos) << event;
      EXPECT_EQ(event.rfind("resize", 0), std::string::npos) << event;
    }
  }
}

TEST_F(DownloadTest, BytesAreOnDiskBeforeTheTargetOrAnIndexCountsThem) {
  server_.SetFile("/file.bin", MakeContent(kSize));
  FaultEnv env;
  ASSERT_EQ(Download("/file.bin",
                     [&env](Options& o) {
                       SmallSlices(o);
                       o.env = &env;
                     }),
            Result::SUCCESSED);
  // Each rename that publishes bytes (the index, the file) follows a sync of the temporary file
  // after its last write, and a renamed index was itself synced first.
  const std::string tmp = tmp_path();
  const std::string staging = index_path() + ".tmp";
  // Each flag tells whether a file has been synced since its last write. Replaying the events in
  // order, a write clears it and a sync sets it, so at a rename it shows whether unsynced bytes
  // are being published.
  bool tmp_synced = false;
  bool staging_synced = false;
  int publishes = 0;
  for (const auto& event : env.Events()) {
    if (event == "write " + tmp) tmp_synced = false;
    if (event == "sync " + tmp) tmp_synced = true;
    if (event == "write " + staging) staging_synced = false;
    if (event == "sync " + staging) staging_synced = true;
    if (event == "rename " + staging + " " + index_path()) {
      // The index states which bytes the temporary file holds. If it reached the disk before them,
      // a resume after a power failure would trust bytes that were never stored.
      EXPECT_TRUE(tmp_synced && staging_synced);
      ++publishes;
    }
    if (event == "rename " + tmp + " " + target_) {
      EXPECT_TRUE(tmp_synced);
      ++publishes;
    }
  }
  // One rename for the index and one for the finished file. The count also keeps the test from
  // passing when the expected events do not occur at all.
  EXPECT_EQ(publishes, 2);
}

TEST_F(DownloadTest, ShortWriteNeverLeavesBytesAtAWrongOffset) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  // The policies differ in what is kept of an unfinished slice, and none of them may count the
  // bytes that were not written.
  for (const int32_t policy : {0, 1, 2}) {
    SCOPED_TRACE(policy);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    FaultEnv env;
    env.ShortWrite(".segdl", 0, 1000);  // the first cache flush reaches the disk only in part
    // With a single connection the first write belongs to a known slice, so the fault hits the
    // same place in each run.
    threads_ = 1;
    EXPECT_EQ(Download("/file.bin",
                       [&env, policy](Options& o) {
                         SmallSlices(o);
                         o.uncompleted_slice_save_policy = policy;
                         o.env = &env;
                       }),
              Result::SUCCESSED);
    // The log gives the bytes written before the slash and the bytes wanted after it, which proves
    // that the planted fault took effect.
    EXPECT_TRUE(observed_.LogContains("flush to disk failed: 1000/"));
    // The retry has to continue where the disk stopped, not where the network did. Otherwise the
    // bytes after the first 1000 would be missing or shifted.
    EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  }
}

TEST_F(DownloadTest, WriteCacheSetsHowLargeTheWritesToDiskAre) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  struct Case {
    int32_t cache;
    int64_t largest_write;  // no write to the temporary file is larger
  };
  const Case cases[] = {
      {0, 64 * 1024},            // straight through, one write per block received
      {256 * 1024, 128 * 1024},  // a half of the slice's cache each time it fills
      {20971520, 256 * 1024},    // every slice held whole, written once at its end
  };
  // One connection makes the number of writes depend on the cache alone.
  threads_ = 1;
  std::vector<int> writes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    FaultEnv env;
    EXPECT_EQ(Download("/file.bin",
                       [&](Options& o) {
                         SmallSlices(o);
                         o.disk_cache_size = c.cache;
                         o.env = &env;
                       }),
              Result::SUCCESSED);
    EXPECT_TRUE(testing_support::ReadFile(target_) == content);
    EXPECT_LE(env.LargestWrite(".segdl"), c.largest_write);
    writes.push_back(env.WriteCount(".segdl"));
  }
  // The bounds on the write size fix the order: a full slice needs at least four writes of 64 KiB,
  // two of 128 KiB or one of 256 KiB. For eight full slices and the short one that is at least 33,
  // 17 and 9.
  EXPECT_GT(writes[0], writes[1]);
  EXPECT_GT(writes[1], writes[2]);
  EXPECT_EQ(writes[2], 9);  // one per slice
}

TEST_F(DownloadTest, ProxyCarriesEveryRequest) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  segdl::Segdl downloader;
  Configure(downloader, [this](Options& o) {
    SmallSlices(o);
    // The test's own server also plays the proxy. It is asked for the full address and serves the
    // file by its path.
    o.proxy = "http://127.0.0.1:" + std::to_string(server_.port());
  });
  // A host that resolves nowhere: only the proxy can reach it.
  EXPECT_EQ(
      downloader.start("http://segdl.invalid/file.bin", target_, nullptr, nullptr, nullptr).get(),
      Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  const auto requests = server_.Requests();
  // The HEAD request and one GET for each of the nine slices make at least ten, so the loop covers
  // both kinds.
  ASSERT_GT(requests.size(), 9u);
  for (const auto& request : requests) EXPECT_TRUE(request.proxied) << request.range;
}

}  // namespace
}  // namespace segdl_test
