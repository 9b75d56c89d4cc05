// WMI's ROOT\CIMV2 namespace for the few objects the diagnosis reads: the Linux implementation of a
// connection through the WMI locator and ExecQuery's first object. Queries are WQL of the form
// "SELECT * FROM <class>"; the classes answered are Win32_Processor (Name, Manufacturer) and
// Win32_BaseBoard (Product, Manufacturer), one object each. machine.json may give each fact
// ("processor"."brand", "processor"."vendor_id", "baseboard_product", "baseboard_vendor");
// otherwise it is read from the real machine: CPUID, /proc/cpuinfo and /sys/class/dmi.
//
// Thread-safe. As on Windows, the caller initialises COM on its thread first (platform/com.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace platform {

inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_NULL = 1;
inline constexpr uint16_t VT_BSTR = 8;

inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);

// One property value: VT_BSTR with its text, or VT_NULL for a property the object has without
// a value.
struct WmiVariant {
  uint16_t vt = VT_EMPTY;
  std::wstring text;
};

// Runs `wql` in `namespace_path` ("ROOT\CIMV2", ASCII case ignored) and reads `property` of the
// first object. S_OK with *value set; WBEM_S_FALSE when the query returns no object;
// WBEM_E_INVALID_NAMESPACE, WBEM_E_INVALID_QUERY or WBEM_E_INVALID_CLASS for what the service
// does not know, WBEM_E_NOT_FOUND for a property the class lacks.
[[nodiscard]] HRESULT WmiQueryFirstObject(std::wstring_view namespace_path, std::wstring_view wql,
                                          std::wstring_view property, WmiVariant* value);

}  // namespace platform
