/*
 * Collects the embedded resource tables in one process-wide list and searches it by type and id.
 * Registration appends under the same lock that lookups take, and a handle is the address of the
 * table entry itself, so reading its size or bytes needs no lock.
 */
#include "platform/resources.h"

#include <mutex>
#include <vector>

#include "platform/win_error.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const EmbeddedResource*> entries;
};

// Built on first use, so static initialisers can register in whatever order they run.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void RegisterEmbeddedResources(const EmbeddedResource* table, size_t count) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  for (size_t i = 0; i < count; ++i) r.entries.push_back(&table[i]);
}

ResourceHandle FindResource(int id, std::wstring_view type, uint32_t* error) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  bool type_seen = false;
  // The first match in registration order wins when type and id repeat.
  for (const EmbeddedResource* entry : r.entries) {
    if (type != entry->type) continue;
    type_seen = true;
    if (entry->id == id) {
      *error = kErrorSuccess;
      return entry;
    }
  }
  *error = type_seen ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound;
  return nullptr;
}

uint32_t SizeofResource(ResourceHandle resource) {
  return resource ? static_cast<uint32_t>(resource->size) : 0;
}

const void* LoadResource(ResourceHandle resource) { return resource ? resource->data : nullptr; }

}  // namespace platform
