// The COM apartment of a thread: the Linux implementation of CoInitializeEx and CoUninitialize.
// There are no COM servers on this platform; the apartment state is kept so that callers see the
// results Windows gives (a second initialisation, a change of apartment model).
//
// Thread-safe: the state is per thread.
#pragma once

#include <cstdint>

namespace platform {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

inline bool Succeeded(HRESULT hr) { return hr >= 0; }

// S_OK for the first initialisation of the thread, S_FALSE for a further one of the same model,
// RPC_E_CHANGED_MODE when the thread already has the other model.
[[nodiscard]] HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// Undoes one successful CoInitializeEx of the thread; does nothing without one.
void CoUninitialize();

}  // namespace platform
