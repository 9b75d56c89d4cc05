/*
 * Moves files into and out of 7z archives through a codec bound at run time. The ArchiveLibrary
 * constructor hashes the codec file, loads it through the same descriptor and fills Api, a table
 * of function pointers that is only read afterwards. Extract takes entries from a codec reader,
 * checks and rewrites their names, and hands them to a codec disk writer. Compress creates the
 * output file and lets WriteArchive fill it. Failures found here go through Fail, while the scoped
 * owners release handles, descriptors and the locale during unwinding.
 */
#include "platform/archive_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/file_digest.h"
#include "platform/paths.h"
#include "platform/text_codec.h"

namespace platform {

// The codec's entry points, bound from the loaded file by name.
struct ArchiveLibrary::Api {
  // Each decltype takes only a signature from libarchive's header, so a slot's type follows the
  // declared function. The constructor binds the slots by name, and adding one here needs a
  // matching bind call there.
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_format_7zip) read_support_format_7zip;
  decltype(&archive_read_open_filename) read_open_filename;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_data_block) read_data_block;
  // This and the other free functions also serve as unique_ptr deleters, so the library must stay
  // loaded until those handles are gone.
  decltype(&archive_read_free) read_free;
  decltype(&archive_write_disk_new) write_disk_new;
  decltype(&archive_write_disk_set_options) write_disk_set_options;
  decltype(&archive_write_header) write_header;
  decltype(&archive_write_data_block) write_data_block;
  decltype(&archive_write_finish_entry) write_finish_entry;
  decltype(&archive_write_close) write_close;
  decltype(&archive_write_free) write_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_errno) error_number;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_symlink_utf8) entry_symlink_utf8;
  decltype(&archive_entry_hardlink_utf8) entry_hardlink_utf8;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_mode) entry_mode;
  decltype(&archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&archive_entry_copy_hardlink) entry_copy_hardlink;
  decltype(&archive_write_new) write_new;
  decltype(&archive_write_set_format_7zip) write_set_format_7zip;
  decltype(&archive_write_open_fd) write_open_fd;
  decltype(&archive_write_data) write_data;
  decltype(&archive_entry_new) entry_new;
  decltype(&archive_entry_free) entry_free;
  decltype(&archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
  decltype(&archive_entry_set_size) entry_set_size;
  decltype(&archive_entry_set_filetype) entry_set_filetype;
  decltype(&archive_entry_set_perm) entry_set_perm;
  decltype(&archive_entry_set_mtime) entry_set_mtime;
};

namespace {

[[noreturn]] void Fail(int code, const std::string& message) { throw ArchiveError(code, message); }

std::string ToLower(std::string text) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The entry's path inside the folder as components; false when it is absolute, names a drive or
// a stream, or climbs above the folder. Both separators count, as on Windows.
bool SplitInside(const std::string& name, std::vector<std::string>* parts) {
  // An empty name is refused too, which also catches entries whose name the codec could not give.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  // The bound is inclusive, so a name ending in a separator gets one last, empty part. For "dir/"
  // the parts are "dir" and "", and only "dir" is kept.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // Any ".." is refused, even in "a/../b", which would end up inside. The remaining parts can
    // thus be joined without resolving them.
    if (part == "..") return false;
    if (part.find(':') != std::string::npos) return false;
    // Empty and "." parts are dropped, so "a//./b" gives a and b, while "./" gives true with no
    // parts at all. Callers must handle that empty result.
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

// Whether a symbolic link at `link_parts` whose target is `target` stays inside the folder.
bool LinkStaysInside(const std::vector<std::string>& link_parts, const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
  // A symbolic link's target is relative to the folder holding the link, so the walk starts from
  // the link's parts without the last one. `link_parts` must not be empty; Extract skips such
  // entries beforehand.
  std::vector<std::string> resolved(link_parts.begin(), link_parts.end() - 1);
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part.find(':') != std::string::npos) return false;
    if (part == "..") {
      // Climbing is allowed only as far as the extraction folder. For a link at a/b/link,
      // "../../x" empties the list and then adds x, but "../../../x" finds it empty at the third
      // step and is refused.
      if (resolved.empty()) return false;
      resolved.pop_back();
    } else if (!part.empty() && part != ".") {
      resolved.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

std::string Join(const std::filesystem::path& folder, const std::vector<std::string>& parts) {
  // The parts come from SplitInside and hold no separators, so each /= appends. An absolute part
  // would replace the whole path instead.
  std::filesystem::path path = folder;
  for (const auto& part : parts) path /= part;
  return path.string();
}

// Switches the calling thread to UTF-8 texts for the codec's name conversions, and back.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    // uselocale changes the calling thread only, so other threads keep their locale. If C.UTF-8
    // cannot be created, the thread's locale simply stays as it was.
    if (locale_) previous_ = ::uselocale(locale_);
  }
  ~Utf8Locale() {
    // The previous locale is put back before the new one is freed, because a locale still in use
    // must not be freed.
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// A descriptor closed when the scope ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    // Covers a failed open (-1) as well as a descriptor that Close has already given up.
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (a write that did not reach the file).
  bool Close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again after another
    // thread may have received it for a new file.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes the 7z archive of `files` to the descriptor `out`.
void WriteArchive(const ArchiveLibrary::Api& api, const std::vector<std::wstring>& files, int out,
                  const ArchiveLimits& limits) {
  // The count is checked before anything is opened or written.
  if (files.size() > limits.max_entries) {
    Fail(kArchiveTooLarge, "more than " + std::to_string(limits.max_entries) + " entries");
  }
  // Declared before the writer, so the UTF-8 locale stays in force until the writer has been
  // freed.
  const Utf8Locale utf8;
  std::unique_ptr<struct archive, decltype(api.write_free)> writer(api.write_new(), api.write_free);
  if (!writer) Fail(kArchiveWriteFailed, "out of memory");
  // Copies the codec's error text into the message before the throw unwinds and frees the writer
  // that owns the text. The codec may have no text, hence the null check.
  auto fail_with = [&api, &writer](int code, const std::string& what) {
    const char* text = api.error_string(writer.get());
    Fail(code, what + (text ? std::string(": ") + text : std::string()));
  };
  // The codec writes to `out` but does not take it over; Compress still has to sync and close it.
  if (api.write_set_format_7zip(writer.get()) != ARCHIVE_OK ||
      api.write_open_fd(writer.get(), out) != ARCHIVE_OK) {
    fail_with(kArchiveWriteFailed, "cannot start the archive");
  }
  std::vector<char> buffer(1 << 16);
  uint64_t bytes = 0;
  for (const std::wstring& file : files) {
    const auto path = ToNative(file);
    if (!path) Fail(kArchiveOpenFailed, "a file to pack is not on a drive");
    const std::string name = path->string();
    // Non-blocking, so that a pipe planted at the name cannot hold the open.
    ScopedFd in(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // The type is checked on the opened descriptor, so the check and the later reads concern the
    // same file even if the name is replaced. O_NOFOLLOW makes the open itself fail when the name
    // is a symbolic link.
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Fail(kArchiveOpenFailed, "not a regular file to pack: " + name);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // Written as a subtraction so that the sum cannot wrap around. With a limit of 100 and 70
    // bytes already counted, 30 are left, so a file of 40 is refused and one of 30 still fits.
    if (size > limits.max_total_bytes - std::min(bytes, limits.max_total_bytes)) {
      Fail(kArchiveTooLarge, "more than " + std::to_string(limits.max_total_bytes) + " bytes");
    }
    bytes += size;
    std::unique_ptr<struct archive_entry, decltype(api.entry_free)> entry(api.entry_new(),
                                                                          api.entry_free);
    if (!entry) Fail(kArchiveWriteFailed, "out of memory");
    // Only the last path component is stored, so the packed entries carry no folders.
    api.entry_set_pathname_utf8(entry.get(), path->filename().string().c_str());
    api.entry_set_filetype(entry.get(), AE_IFREG);
    // The entry gets fixed permissions, whatever the source file's mode is.
    api.entry_set_perm(entry.get(), 0644);
    api.entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    api.entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // libarchive's results go down with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30.
    // Comparing below WARN lets warnings pass and stops at real failures.
    if (api.write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
      fail_with(kArchiveWriteFailed, "cannot add " + name);
    }
    // Exactly the announced size goes in; a file that shrinks meanwhile is an error.
    for (uint64_t left = size; left > 0;) {
      // A file of 100,000 bytes is read as 65,536 and then 34,464. Bytes appended after the size
      // was taken are left out, since `left` stops the loop.
      const ssize_t n = ::read(in.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the announced size was reached, and is treated like a
      // read error.
      if (n <= 0) Fail(kArchiveOpenFailed, "cannot read " + name);
      if (api.write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) != n) {
        fail_with(kArchiveWriteFailed, "cannot pack " + name);
      }
      left -= static_cast<uint64_t>(n);
    }
    if (api.write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      fail_with(kArchiveWriteFailed, "cannot finish " + name);
    }
  }
  // The 7z format writes its compressed streams and header only here.
  if (api.write_close(writer.get()) != ARCHIVE_OK) {
    fail_with(kArchiveWriteFailed, "cannot finish the archive");
  }
}

}  // namespace

ArchiveLibrary::ArchiveLibrary(const std::wstring& path, const std::string& sha256_hex) {
  const auto native = ToNative(path);
  if (!native) Fail(kArchiveLibraryUnusable, "the codec path is not on a drive");
  // O_NOFOLLOW refuses a codec path whose last component is a symbolic link.
  const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) Fail(kArchiveLibraryUnusable, "cannot open the codec: " + native->string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail(kArchiveLibraryUnusable, "the codec is not a regular file");
  }
  const std::string digest = Sha256HexOfDescriptor(fd);
  // An empty digest is refused on its own, as it would otherwise equal an empty expected value.
  // The expected text is lowered first, so upper-case digits are accepted.
  if (digest.empty() || digest != ToLower(sha256_hex)) {
    ::close(fd);
    Fail(kArchiveLibraryUnusable, "the codec's SHA-256 " + digest + " is not the expected one");
  }
  // Loaded through the checked descriptor, so a file swapped in after the check is never loaded.
  const std::string checked = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW resolves the codec's undefined functions here, so a missing dependency fails at load
  // and not in the middle of an extraction. The mapping outlives the descriptor, which can be
  // closed at once.
  handle_ = ::dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle_) {
    // Read once and kept, because dlerror clears its message when called.
    const char* why = ::dlerror();
    Fail(kArchiveLibraryUnusable, std::string("cannot load the codec: ") + (why ? why : ""));
  }
  api_ = std::make_unique<Api>();
  bool complete = true;
  // Looks up one symbol and stores it under the slot's own function type. A missing symbol only
  // clears `complete`, so one check after the last bind covers the whole table.
  auto bind = [this, &complete](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle_, name);
    if (!symbol) complete = false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(api_->read_new, "archive_read_new");
  bind(api_->read_support_format_7zip, "archive_read_support_format_7zip");
  bind(api_->read_open_filename, "archive_read_open_filename");
  bind(api_->read_next_header, "archive_read_next_header");
  bind(api_->read_data_block, "archive_read_data_block");
  bind(api_->read_free, "archive_read_free");
  bind(api_->write_disk_new, "archive_write_disk_new");
  bind(api_->write_disk_set_options, "archive_write_disk_set_options");
  bind(api_->write_header, "archive_write_header");
  bind(api_->write_data_block, "archive_write_data_block");
  bind(api_->write_finish_entry, "archive_write_finish_entry");
  bind(api_->write_close, "archive_write_close");
  bind(api_->write_free, "archive_write_free");
  bind(api_->error_string, "archive_error_string");
  bind(api_->error_number, "archive_errno");
  bind(api_->entry_pathname_utf8, "archive_entry_pathname_utf8");
  bind(api_->entry_symlink_utf8, "archive_entry_symlink_utf8");
  bind(api_->entry_hardlink_utf8, "archive_entry_hardlink_utf8");
  bind(api_->entry_filetype, "archive_entry_filetype");
  bind(api_->entry_mode, "archive_entry_mode");
  bind(api_->entry_copy_pathname, "archive_entry_copy_pathname");
  bind(api_->entry_copy_hardlink, "archive_entry_copy_hardlink");
  bind(api_->write_new, "archive_write_new");
  bind(api_->write_set_format_7zip, "archive_write_set_format_7zip");
  bind(api_->write_open_fd, "archive_write_open_fd");
  bind(api_->write_data, "archive_write_data");
  bind(api_->entry_new, "archive_entry_new");
  bind(api_->entry_free, "archive_entry_free");
  bind(api_->entry_set_pathname_utf8, "archive_entry_set_pathname_utf8");
  bind(api_->entry_set_size, "archive_entry_set_size");
  bind(api_->entry_set_filetype, "archive_entry_set_filetype");
  bind(api_->entry_set_perm, "archive_entry_set_perm");
  bind(api_->entry_set_mtime, "archive_entry_set_mtime");
  // A constructor that throws does not run its own destructor, so the library has to be unloaded
  // by hand here.
  if (!complete) {
    ::dlclose(handle_);
    handle_ = nullptr;
    Fail(kArchiveLibraryUnusable, "the codec lacks an entry point");
  }
}

// Defined in this file because destroying `api_` needs the full definition of Api.
ArchiveLibrary::~ArchiveLibrary() {
  if (handle_) ::dlclose(handle_);
}

void ArchiveExtractor::Extract(const std::wstring& archive, const std::wstring& folder,
                               const ArchiveLimits& limits) const {
  // Each entry passes the same steps in order: read its header, check name, type and links,
  // rewrite the paths to absolute ones, write the header, copy the data, finish. No entry reaches
  // the disk writer before its checks are done.
  const ArchiveLibrary::Api& api = library_.api();
  const auto archive_path = ToNative(archive);
  const auto folder_path = ToNative(folder);
  if (!archive_path) Fail(kArchiveOpenFailed, "the archive path is not on a drive");
  if (!folder_path) Fail(kArchiveWriteFailed, "the folder is not on a drive");
  std::error_code ec;
  // The result is not tested here, because canonical overwrites `ec` and fails itself if the
  // folder does not exist afterwards.
  std::filesystem::create_directories(*folder_path, ec);
  // Without links in the folder's own path, the codec's refusal to write through links covers
  // every link an entry could plant.
  const std::filesystem::path root = std::filesystem::canonical(*folder_path, ec);
  if (ec) Fail(kArchiveWriteFailed, "cannot create the folder " + folder_path->string());

  const Utf8Locale utf8;
  std::unique_ptr<struct archive, decltype(api.read_free)> reader(api.read_new(), api.read_free);
  std::unique_ptr<struct archive, decltype(api.write_free)> writer(api.write_disk_new(),
                                                                   api.write_free);
  if (!reader || !writer) Fail(kArchiveDataError, "out of memory");
  auto fail_with = [&api](struct archive* a, int code, const std::string& what) {
    const char* text = api.error_string(a);
    Fail(code, what + (text ? std::string(": ") + text : std::string()));
  };
  // Only the 7z format is registered, so the reader does not recognise other kinds of archive.
  api.read_support_format_7zip(reader.get());
  if (api.read_open_filename(reader.get(), archive_path->c_str(), 1 << 16) != ARCHIVE_OK) {
    fail_with(reader.get(), kArchiveOpenFailed, "cannot open " + archive_path->string());
  }
  // UNLINK removes an existing file before its replacement is created, so old content is not
  // overwritten in place. Without the PERM flag, entry modes are subject to the umask. The codec's
  // option against absolute paths is left off because the entries are given absolute names below.
  api.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  uint64_t entries = 0;
  // Both counters run over the whole archive, not per entry.
  uint64_t bytes = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail_with(reader.get(), kArchiveDataError, "cannot read an entry");
    // Counted before the entry is examined, so skipped entries count too. With the default limit,
    // entry 100,000 passes and entry 100,001 throws.
    if (++entries > limits.max_entries) {
      Fail(kArchiveTooLarge, "more than " + std::to_string(limits.max_entries) + " entries");
    }

    const char* raw_name = api.entry_pathname_utf8(entry);
    // A name the codec cannot give as UTF-8 becomes empty, which SplitInside refuses.
    const std::string name = raw_name ? raw_name : "";
    std::vector<std::string> parts;
    if (!SplitInside(name, &parts)) Fail(kArchiveUnsafeEntry, "entry outside the folder: " + name);
    // An entry such as "./" stands for the folder itself, which already exists. Reading the next
    // header passes over any data it has.
    if (parts.empty()) continue;
    const unsigned type = api.entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      Fail(kArchiveUnsafeEntry, "entry of a special type: " + name);
    }
    // Refused outright, so an archive cannot place a program that runs with its owner's or group's
    // rights.
    if (api.entry_mode(entry) & (S_ISUID | S_ISGID)) {
      Fail(kArchiveUnsafeEntry, "entry with set-id bits: " + name);
    }
    if (type == AE_IFLNK) {
      const char* target = api.entry_symlink_utf8(entry);
      if (!target || !LinkStaysInside(parts, target)) {
        Fail(kArchiveUnsafeEntry, "link out of the folder: " + name);
      }
    }
    // A hard link names another entry from the top of the archive, not from the link's own folder,
    // so it goes through SplitInside and not LinkStaysInside. It must also name something below
    // the folder, hence the refusal of an empty result.
    if (const char* hardlink = api.entry_hardlink_utf8(entry); hardlink && *hardlink) {
      std::vector<std::string> target_parts;
      if (!SplitInside(hardlink, &target_parts) || target_parts.empty()) {
        Fail(kArchiveUnsafeEntry, "link out of the folder: " + name);
      }
      api.entry_copy_hardlink(entry, Join(root, target_parts).c_str());
    }
    // The absolute name is built from the checked parts, so the outcome depends neither on the
    // current directory nor on how the archive spelled the path.
    api.entry_copy_pathname(entry, Join(root, parts).c_str());

    if (api.write_header(writer.get(), entry) < ARCHIVE_WARN) {
      fail_with(writer.get(), kArchiveWriteFailed, "cannot write " + name);
    }
    const void* block = nullptr;
    size_t size = 0;
    // Blocks carry their own position, because a sparse file may leave gaps between them.
    la_int64_t offset = 0;
    for (;;) {
      const int r = api.read_data_block(reader.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) fail_with(reader.get(), kArchiveDataError, "cannot decode " + name);
      bytes += size;
      // Counts the bytes actually decoded, not the size an entry announces, and tests them before
      // the write. The block that crosses the limit is therefore not written.
      if (bytes > limits.max_total_bytes) {
        Fail(kArchiveTooLarge, "more than " + std::to_string(limits.max_total_bytes) + " bytes");
      }
      if (api.write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        fail_with(writer.get(), kArchiveWriteFailed, "cannot write " + name);
      }
    }
    if (api.write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      fail_with(writer.get(), kArchiveWriteFailed, "cannot finish " + name);
    }
  }
  // The disk writer puts off some attributes, such as folder times, until it is closed, so
  // failures can still appear here.
  if (api.write_close(writer.get()) != ARCHIVE_OK) {
    fail_with(writer.get(), kArchiveWriteFailed, "cannot finish the folder");
  }
}

void ArchiveCompressor::Compress(const std::vector<std::wstring>& files,
                                 const std::wstring& archive, const ArchiveLimits& limits) const {
  const auto archive_path = ToNative(archive);
  if (!archive_path) Fail(kArchiveWriteFailed, "the archive path is not on a drive");
  const std::string name = archive_path->string();
  // O_EXCL makes an existing file fail the open. That happens before the try block, so the
  // clean-up below only removes a file created by this call.
  ScopedFd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR));
  if (out.get() < 0) Fail(kArchiveWriteFailed, "cannot create " + name);
  try {
    WriteArchive(library_.api(), files, out.get(), limits);
  } catch (...) {
    // WriteArchive has already unwound at this point, so its writer no longer uses the descriptor.
    out.Close();
    ::unlink(name.c_str());
    throw;
  }
  // Disk errors may show up only at the sync or the close, so both must succeed before the archive
  // counts as written. If the sync fails, Close is skipped and the destructor closes the
  // descriptor.
  if (::fsync(out.get()) != 0 || !out.Close()) {
    ::unlink(name.c_str());
    Fail(kArchiveWriteFailed, "cannot write " + name);
  }
}

}  // namespace platform
