// Resources embedded in the executable at build time and found by type and id: the Linux
// implementation of FindResourceW, SizeofResource and LoadResource. A program's embedded files are
// registered before its entry point by the source that the build generates for it
// (tolvane_embed_resources in resources/EmbedResources.cmake).
//
// Thread-safe; registration happens during static initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

struct EmbeddedResource {
  const wchar_t* type;  // e.g. L"ZIPRES", L"CUSTOM"
  int id;
  const uint8_t* data;
  size_t size;
};

// Adds the entries of a table that lives as long as the program.
void RegisterEmbeddedResources(const EmbeddedResource* table, size_t count);

using ResourceHandle = const EmbeddedResource*;

// FindResourceW for an integer id. Null with ERROR_RESOURCE_TYPE_NOT_FOUND when no resource has
// the type, ERROR_RESOURCE_NAME_NOT_FOUND when none of that type has the id.
ResourceHandle FindResource(int id, std::wstring_view type, uint32_t* error);

// SizeofResource: the byte count; 0 for a null handle.
uint32_t SizeofResource(ResourceHandle resource);

// LoadResource: the bytes, valid as long as the program; null for a null handle.
const void* LoadResource(ResourceHandle resource);

}  // namespace platform
