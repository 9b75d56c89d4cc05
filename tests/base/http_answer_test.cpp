// Answers a server sends that the two HTTP clients must not hold whole: a posted request's
// answer is bounded, and a download reaches its file as it arrives.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/curl_http.h"
#include "base/winhttp_client.h"
#include "platform/paths.h"
#include "platform/winhttp_error.h"
#include "support/gateway/recording_report_sink.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;

constexpr size_t kPiece = 64 * 1024;

// A plain HTTP server on 127.0.0.1 that makes its answers up as it sends them and counts what
// it sent:
//   /endless   a chunked answer of `cap` bytes;
//   /announced an answer that announces `cap` bytes;
//   /gated     an answer of `cap` bytes that stops after its first quarter until `gate` is true
//              (and gives up after ten seconds).
class StreamingServer {
 public:
  explicit StreamingServer(size_t cap) : cap_(cap) {
    const auto endless = [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= cap_) {
                                           sink.done();
                                           return true;
                                         }
                                         return Send(sink);
                                       });
    };
    const auto sized = [this](bool gated) {
      return [this, gated](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(cap_, "application/octet-stream",
                                 [this, gated](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (gated && offset >= cap_ / 4 && !WaitForGate()) return false;
                                   return Send(sink);
                                 });
      };
    };
    server_.Get("/endless", endless);
    server_.Post("/endless", endless);
    server_.Get("/announced", sized(false));
    server_.Post("/announced", sized(false));
    server_.Get("/gated", sized(true));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamingServer() {
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t sent() const { return sent_.load(); }
  void set_gate(std::function<bool()> gate) { gate_ = std::move(gate); }

 private:
  bool Send(httplib::DataSink& sink) {
    static const std::string piece(kPiece, 'z');
    if (!sink.write(piece.data(), piece.size())) return false;
    sent_ += piece.size();
    return true;
  }
  bool WaitForGate() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gate_ || !gate_()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const size_t cap_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> sent_{0};
  std::function<bool()> gate_;
};

class HttpAnswerTest : public ::testing::Test {
 protected:
  HttpAnswerTest() { machine_.WriteMachineJson(TempMachine::DefaultFacts()); }

  TempMachine machine_;
  testing_support::ScopedRecordingSink sink_;
};

struct PostClient {
  const char* name;
  HttpResponse (*post)(const std::string& url);
  int32_t too_large;
};
const PostClient kPostClients[] = {
    {"curl", [](const std::string& url) { return CurlPost(url, "{}"); }, CURLE_FILESIZE_EXCEEDED},
    {"winhttp", [](const std::string& url) { return WinHttpPost(url, "{}", ""); },
     static_cast<int32_t>(platform::kErrorWinHttpResponseDrainOverflow)},
};

// A 2 GB answer once took the posting process 4 GB; now reading stops past the bound.
TEST_F(HttpAnswerTest, APostedRequestsAnswerBeyondTheBoundFailsAndIsNotReadOn) {
  for (const auto& client : kPostClients) {
    for (const char* path : {"/endless", "/announced"}) {
      SCOPED_TRACE(std::string(client.name) + path);
      StreamingServer server(4 * kMaxAnswerBytes);
      const HttpResponse response = client.post(server.Url(path));
      EXPECT_EQ(response.error_code, client.too_large);
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.http_code, 200);
      EXPECT_LT(server.sent(), 2 * kMaxAnswerBytes);
    }
  }
}

TEST_F(HttpAnswerTest, AnAnswerWithinTheBoundIsReturnedWhole) {
  for (const auto& client : kPostClients) {
    SCOPED_TRACE(client.name);
    StreamingServer server(kMaxAnswerBytes);
    const HttpResponse response = client.post(server.Url("/endless"));
    EXPECT_EQ(response.error_code, 0);
    EXPECT_EQ(response.body.size(), kMaxAnswerBytes);
  }
}

struct DownloadClient {
  const char* name;
  HttpResponse (*download)(const std::string& url, const std::wstring& path);
};
const DownloadClient kDownloadClients[] = {
    {"curl",
     [](const std::string& url, const std::wstring& path) { return CurlDownload(url, path); }},
    {"winhttp",
     [](const std::string& url, const std::wstring& path) { return WinHttpDownload(url, path); }},
};

// The server holds back the rest of the file until the first part is on disk.
TEST_F(HttpAnswerTest, ADownloadReachesItsFileWhileTheAnswerArrives) {
  constexpr size_t kSize = 32 * 1024 * 1024;
  for (const auto& client : kDownloadClients) {
    SCOPED_TRACE(client.name);
    const std::wstring target =
        std::wstring(L"C:\\") + (client.name[0] == 'c' ? L"c" : L"w") + L".bin";
    const auto native = platform::ToNative(target).value();
    StreamingServer server(kSize);
    server.set_gate([&native] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(native, ec);
      return !ec && size >= kPiece;
    });
    const HttpResponse response = client.download(server.Url("/gated"), target);
    EXPECT_EQ(response.error_code, 0);
    EXPECT_EQ(response.http_code, 200);
    EXPECT_EQ(std::filesystem::file_size(native), kSize);
  }
}

// A link at the target, whether it leads out of the drive or stays on it, is never written
// through.
TEST_F(HttpAnswerTest, ADownloadIsNeverWrittenThroughALinkAtItsTarget) {
  const auto drive = machine_.root() / "drives" / "C";
  const std::filesystem::path targets[] = {machine_.scratch() / "outside.bin",
                                           drive / "inside.bin"};
  std::filesystem::create_directories(drive);
  for (const auto& client : kDownloadClients) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(client.name) + " " + target.string());
      testing_support::WriteFile(target, "untouched");
      std::filesystem::remove(drive / "link.bin");
      std::filesystem::create_symlink(target, drive / "link.bin");
      StreamingServer server(kPiece);
      const HttpResponse response = client.download(server.Url("/announced"), L"C:\\link.bin");
      EXPECT_NE(response.error_code, 0);
      EXPECT_EQ(testing_support::ReadFile(target), "untouched");
    }
  }
}

}  // namespace

}  // namespace base
