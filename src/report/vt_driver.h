// The VT state through the driver service, for Windows 7 on a processor that supports hardware
// virtualisation: the driver cpuinfo_signed.sys of the store client's component folder is
// registered as the demand-start kernel service "GET_VT" for one query, its device is asked once,
// the answer is stored as the HKLM value VtState, and the service is removed again.
//
// Thread-safe: the record's mutex serialises callers; the query runs at most once per record.
#pragma once

#include <cstdint>
#include <mutex>

namespace report {

// The once-per-process record of the driver query: -2 not queried, -1 no answer, 0 VT off, 1 on.
struct VtDriverState {
  std::mutex mutex;
  int32_t state = -2;
};

// The state after the call (1, 0 or -1). Only the first call queries; later calls, also after a
// failed query, return the stored state. VtState is written only when the device answered.
int32_t CheckVtByDriver(VtDriverState& record);

// Writes the state as the HKLM product-key value VtState (REG_QWORD, sign-extended).
bool SaveVtState(int32_t state);

}  // namespace report
