/*
 * Keeps a count of initialisations and the current model for each thread, so nested calls return
 * S_FALSE and another model is refused until the count is zero.
 */
#include "platform/com.h"

namespace platform {
namespace {

struct Apartment {
  int count = 0;
  uint32_t model = 0;
};

thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t coinit) {
  const uint32_t model = coinit & COINIT_APARTMENTTHREADED;
  if (apartment.count > 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
  apartment.model = model;
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (apartment.count > 0) --apartment.count;
}

}  // namespace platform
