// The window kit's process-wide resources: the folder its layouts are looked up in and the skin
// archive held in memory. Start-up sets them in every mode; the windows read them.
//
// Set on the main thread during start-up; read afterwards from the UI thread.
#pragma once

#include <cstddef>
#include <string>

namespace ui {

class WindowKit {
 public:
  // The folder of resource files, with a trailing separator.
  static void SetResourcePath(const std::wstring& path);
  static const std::wstring& resource_path();

  // The zipped skin held in memory (owned by the program's resources); null when there is none.
  static void SetResourceZip(const void* bytes, size_t size);
  static const void* resource_zip();
  static size_t resource_zip_size();
};

}  // namespace ui
