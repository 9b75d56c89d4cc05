// The security-software probe: a number whose decimal digits flag which of five known security
// products are installed, computed from the antivirus products Security Center lists and stored
// as the machine-wide HKLM value SecuritySoftwareType. Only the store client's process
// (executable name containing "TolvaneStore") computes it, once per process, in the background;
// every process reads the stored value for its reports.
//
// Thread-safe: GetSecuritySoftwareType may be called from every reporting thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace report {

// Display-name fragment to weight: "桌盾" 1, "360" 10, "金山" 100, "瑞星" 1000, "火绒" 10000.
extern const std::unordered_map<std::wstring, int32_t> SecuritySoftwareTable;

// The sum over the names: each name adds the weight of the first fragment it contains (rows in
// the table's order), and each weight counts once.
int32_t SecuritySoftwareSum(const std::vector<std::wstring>& names);

// Computes the sum of the listed products and writes SecuritySoftwareType (0 included).
void ComputeSecuritySoftwareType();

// The stored value, kept for the rest of the process once read; 0 while none is stored (read
// again at the next call). In the store client the first call also starts the computation.
int32_t GetSecuritySoftwareType();

}  // namespace report
