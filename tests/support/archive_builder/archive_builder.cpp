/*
 * Packs entries into a 7z archive through libarchive and reads one back into memory. Write7z sets
 * a UTF-8 locale for the calling thread and passes the work to Write, which sends each entry's
 * header and then, for files, its bytes through WriteData. Read7z makes the same locale switch and
 * gives a result only when the whole archive could be read. Both put the thread's former locale
 * back before they return normally.
 */
#include "support/archive_builder/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace testing_support {

namespace {

// Sends a file's bytes, from memory or in pieces of up to 1 MiB from disk. A count from libarchive
// that differs from the one asked for is a failure.
bool WriteData(struct archive* a, const ArchiveEntry& e) {
  if (e.source.empty()) {
    return e.content.empty() || archive_write_data(a, e.content.data(), e.content.size()) ==
                                    static_cast<la_ssize_t>(e.content.size());
  }
  std::ifstream in(e.source, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet it still
    // delivered bytes, so the count decides what is written.
    const std::streamsize n = in.gcount();
    if (n > 0 && archive_write_data(a, buffer.data(), static_cast<size_t>(n)) != n) return false;
  }
  // Reaching the end is the only good way out of the loop. A source that could not be opened skips
  // the loop without end-of-file set, and so returns false here.
  return in.eof();
}

bool Write(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
           const ArchiveOptions& options);

}  // namespace

bool Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
             const ArchiveOptions& options) {
  // The writer turns names into the archive's UTF-16 through the thread's locale.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // uselocale changes the calling thread alone, so other threads keep their locale. If the UTF-8
  // locale cannot be made, the work goes on under the current one.
  const locale_t previous = utf8 ? uselocale(utf8) : nullptr;
  const bool written = Write(path, entries, options);
  if (utf8) {
    // The old locale must be back in place before the new one is freed, since a locale in use must
    // not be freed.
    uselocale(previous);
    freelocale(utf8);
  }
  return written;
}

namespace {

// Builds the archive in the order libarchive needs: format, options, open, entries, close. The
// owning pointers free the handle and the entries on each return, so fail can report and leave
// from anywhere.
bool Write(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
           const ArchiveOptions& options) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   archive_write_free);
  auto fail = [&a](const char* what) {
    std::fprintf(stderr, "Write7z: %s: %s\n", what, archive_error_string(a.get()));
    return false;
  };
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK) return fail("format");
  const std::string coder = "compression=" + options.compression;
  if (archive_write_set_format_option(a.get(), "7zip", "compression",
                                      options.compression.c_str()) != ARCHIVE_OK) {
    return fail(coder.c_str());
  }
  // The level is set for the coders other than "copy", which does not compress. Its result is not
  // checked, so a refused level does not stop the archive.
  if (options.compression != "copy") {
    const std::string level = std::to_string(options.level);
    archive_write_set_format_option(a.get(), "7zip", "compression-level", level.c_str());
  }
  std::filesystem::create_directories(path.parent_path());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return fail("open");
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), e.name.c_str());
    // A fixed time keeps the entries independent of when the archive is built.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::kFile: {
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        std::error_code ec;
        // The size has to be known before the header is written. With the error_code overload a
        // missing source does not throw here; the write then fails later and ends in false.
        const auto size =
            e.source.empty() ? e.content.size() : std::filesystem::file_size(e.source, ec);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        break;
      }
      case ArchiveEntry::Kind::kFolder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink_utf8(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Kind::kCharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    // This sets the permission bits and leaves the file type chosen above as it is.
    archive_entry_set_perm(entry.get(), e.mode);
    // libarchive's codes get lower as they get worse, so a warning is accepted and anything below
    // it ends the write.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) return fail(e.name.c_str());
    if (e.kind == ArchiveEntry::Kind::kFile && !WriteData(a.get(), e)) return fail(e.name.c_str());
  }
  // A 7z archive gets its table of contents at close, so an error here means an unusable file.
  // Closing explicitly makes that error visible, which freeing the handle would not.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close");
  return true;
}

}  // namespace

// Only the path is kept; the source is opened when the archive is written, so it must still exist
// then.
ArchiveEntry FileFrom(const std::string& name, const std::filesystem::path& source,
                      bool executable) {
  ArchiveEntry e;
  e.name = name;
  e.source = source;
  e.mode = executable ? 0755 : 0644;
  return e;
}

// An entry carries just a name and bytes, so a folder shows up as a name with empty content.
std::optional<std::vector<ReadEntry>> Read7z(const std::filesystem::path& archive) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const locale_t previous = utf8 ? uselocale(utf8) : nullptr;
  std::optional<std::vector<ReadEntry>> out;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                  archive_read_free);
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) == ARCHIVE_OK) {
    std::vector<ReadEntry> entries;
    bool whole = true;
    struct archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
      ReadEntry e;
      const char* name = archive_entry_pathname_utf8(entry);
      // libarchive can return null for a name it cannot convert, and a null pointer must not reach
      // std::string.
      e.name = name ? name : "";
      char buffer[1 << 16];
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
        e.content.append(buffer, static_cast<size_t>(n));
      }
      // A read ends with 0 at the end of an entry and with a negative value on an error. After an
      // error the walk continues, but the result is withheld.
      if (n < 0) whole = false;
      entries.push_back(std::move(e));
    }
    // The loop also ends on a damaged header, so the status must be end-of-archive and each entry
    // must have been read cleanly.
    if (whole && status == ARCHIVE_EOF) out = std::move(entries);
  }
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return out;
}

}  // namespace testing_support
