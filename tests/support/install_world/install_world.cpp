/*
 * Sets up the two servers an install talks to: an archive server holding .7z files built on the
 * spot, and a TestGateway whose client-update answer lists them. Add() builds an archive, measures
 * it, serves it and appends it to the list; ServeAnswer() then publishes the list as it stands.
 * MachineFacts() supplies the settings that point the program at the gateway and trust both
 * servers. A test therefore adds its components, calls ServeAnswer() and writes the facts.
 */
#include "support/install_world/install_world.h"

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "file_server/test_certs.h"
#include "support/gateway/store_answers.h"

namespace testing_support {

namespace {

constexpr const char* kClientUpdatePath = "/v3/pcwmx_client_update";

// Without TLS the configuration stays default and `ca_file` is left untouched; the constructor
// takes an empty name to mean there is no second CA to bundle. The folder differs from the
// gateway's "certificates", so the two sets of files do not overwrite each other.
file_server::FileServer::Config ArchiveServerConfig(const InstallWorld::Options& options,
                                                    std::string* ca_file) {
  if (!options.tls_archives) return {};
  file_server::TestCertificates certificates;
  const auto folder = options.folder / "archive-certificates";
  std::filesystem::create_directories(folder);
  if (!file_server::MakeTestCertificates(folder.string(), &certificates)) {
    throw std::runtime_error("install world: cannot make the archive server's certificates");
  }
  *ca_file = certificates.ca_file;
  return {certificates.cert_file, certificates.key_file};
}

// Seeded with the size, so the same size gives the same bytes on each run.
void WriteFiller(const std::filesystem::path& path, uint64_t size) {
  // Repeating pseudo-random blocks: compressible like real program files, never all zeros.
  std::mt19937_64 random(size);
  // 32768 words of 8 bytes make a 262144-byte block. The mask below keeps the low four bits of
  // each byte, so the values run from 0 to 15 and compress to roughly half.
  std::vector<uint64_t> block(1 << 15);
  for (auto& word : block) word = random() & 0x0F0F0F0F0F0F0F0FULL;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t written = 0; written < size;) {
    // The last piece is cut to what remains: 300000 bytes are written as 262144 and then 37856. A
    // size of 0 writes nothing and leaves an empty file.
    const uint64_t n = std::min<uint64_t>(size - written, block.size() * sizeof(uint64_t));
    // Changes a word so that successive blocks are not identical. At offset 262144 the index is
    // 262144 % 32768 = 0, and the first word is altered by that offset.
    block[written % block.size()] ^= written;
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace

// Lowercase hex digest of the file, read in 1 MiB pieces so that a large archive is not held in
// memory. A file that cannot be opened gives an empty string, while an empty file still gives 32
// digits.
std::string FileMd5(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The final read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. gcount() gives the real number, which is 0 when the size is an exact multiple
    // of the buffer.
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3a becomes "3" and then "a".
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

InstallWorld::InstallWorld(Options options) : options_(std::move(options)) {
  std::filesystem::create_directories(options_.folder);
  std::string archive_ca;
  files_ = std::make_unique<file_server::FileServer>(ArchiveServerConfig(options_, &archive_ca));
  gateway_ = std::make_unique<TestGateway>(TestGatewayOptions{.folder = options_.folder});
  if (!files_->Start()) throw std::runtime_error("install world: cannot start the archive server");
  // One bundle trusts both servers.
  ca_bundle_ = options_.folder / "trusted-cas.pem";
  // PEM files can simply be joined. The gateway's CA file exists by now because its constructor
  // made it; the bundle itself is complete once this stream closes at the end of the constructor.
  std::ofstream bundle(ca_bundle_, std::ios::binary | std::ios::trunc);
  bundle << std::ifstream(gateway_->ca_file(), std::ios::binary).rdbuf();
  if (!archive_ca.empty()) bundle << std::ifstream(archive_ca, std::ios::binary).rdbuf();
  // Gives the client-update path a script from the start, so a request made before the first Add()
  // does not get the gateway's 404.
  ServeAnswer();
}

InstallWorld::~InstallWorld() {
  files_->Stop();
  gateway_->Stop();
}

// Names must be distinct, since the name decides both the archive's file and its URL path. The new
// component appears in the gateway's answer after the next ServeAnswer(). The returned reference
// outlives later calls because the components are held by pointer, and growing the list moves just
// the pointers.
const ServedComponent& InstallWorld::Add(ComponentRecipe recipe, file_server::Behaviour behaviour) {
  auto served = std::make_unique<ServedComponent>();
  const auto folder = options_.folder / "components" / recipe.name;
  std::filesystem::create_directories(folder);
  std::vector<ArchiveEntry> entries;
  if (!recipe.setup.is_null()) {
    entries.push_back(FileFrom("Setup.exe", options_.setup_program, true));
    entries.push_back({"setup.json", ArchiveEntry::Kind::kFile, recipe.setup.dump()});
  }
  for (const auto& [name, content] : recipe.files) {
    entries.push_back({name, ArchiveEntry::Kind::kFile, content});
  }
  if (recipe.filler_bytes > 0) {
    WriteFiller(folder / "filler.bin", recipe.filler_bytes);
    entries.push_back(FileFrom("data/filler.bin", folder / "filler.bin"));
  }
  entries.insert(entries.end(), recipe.extra_entries.begin(), recipe.extra_entries.end());
  served->archive = options_.folder / "archives" / (recipe.name + ".7z");
  if (!Write7z(served->archive, entries, recipe.archive_options)) {
    throw std::runtime_error("install world: cannot build " + served->archive.string());
  }
  std::error_code ec;
  // Deleted after the archive is built, as the entry above was made from this path. A failure to
  // delete is ignored.
  std::filesystem::remove(folder / "filler.bin", ec);
  served->path = "/" + recipe.name + ".7z";
  // Digest and size are taken from the finished archive, so the values listed describe the bytes
  // on disk.
  served->md5 = FileMd5(served->archive);
  served->size = std::filesystem::file_size(served->archive);
  // `recipe` is moved from here, so the code below reads served->recipe instead.
  served->recipe = std::move(recipe);
  files_->SetDiskFile(served->path, served->archive.string(), std::move(behaviour));
  listed_.push_back(ClientUpdateComponent(served->recipe.name, served->recipe.type,
                                          files_->Url(served->path), served->md5, served->size,
                                          served->recipe.version));
  components_.push_back(std::move(served));
  return *components_.back();
}

// The answer is turned into text now and the script repeats that text, so later changes to listed_
// do not show until this is called again.
void InstallWorld::ServeAnswer(const std::string& version) {
  gateway_->Handle(kClientUpdatePath,
                   Always(GatewayReply::Ok(ClientUpdateAnswer(listed_, version))));
}

nlohmann::json InstallWorld::MachineFacts(nlohmann::json facts, int stall_samples,
                                          bool short_waits) const {
  facts = gateway_->AddToMachine(std::move(facts));
  // Must follow AddToMachine(), which names the gateway's CA alone; the bundle also covers the
  // archive server when it uses TLS.
  facts["trust"]["ca_file"] = ca_bundle_.string();
  // Replaces any proxy settings in `facts` with an empty object.
  facts["proxy"] = nlohmann::json::object();
  // With `short_waits` false no timing is written and `stall_samples` has no effect. Otherwise
  // "install_timing" is replaced as a whole, and a `stall_samples` of 0 or less leaves that key
  // out.
  if (!short_waits) return facts;
  nlohmann::json timing = {{"transfer_retry_pause_ms", 50},
                           {"client_update_retry_pause_ms", 10},
                           {"file_wait_interval_ms", 100},
                           {"stall_pause_ms", 200}};
  if (stall_samples > 0) timing["stall_samples"] = stall_samples;
  facts["install_timing"] = timing;
  return facts;
}

}  // namespace testing_support
