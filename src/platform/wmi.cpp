/*
 * Answers a small set of WMI queries from machine facts and Linux system files.
 * WmiQueryFirstObject checks the namespace, then the shape of the query, and passes the class and
 * property names to Property, which picks the function that fetches the text. Sources yield UTF-8,
 * converted to wide text only at the end. An unreadable source gives empty text, which reaches the
 * caller as a null value and not as an error.
 */
#include "platform/wmi.h"

#include <cwctype>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/machine_fact.h"
#include "platform/processor.h"
#include "platform/text_codec.h"

namespace platform {

namespace {

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks only must leave here, since substr with npos as its start would throw.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The words of a WQL text, split at blanks.
std::vector<std::wstring_view> Words(std::wstring_view text) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::wstring_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::iswspace(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !std::iswspace(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string FirstCpuinfoValue(const char* key) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    // The key is trimmed because /proc/cpuinfo pads it with tabs before the colon. The entries
    // repeat for each processor; the first match is returned.
    if (colon != std::string::npos && Trim(line.substr(0, colon)) == key) {
      return Trim(line.substr(colon + 1));
    }
  }
  return {};
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return Trim(line);
}

std::string ProcessorName() {
  // Windows reports the brand text without its padding blanks.
  const std::string brand = Trim(ProcessorBrand());
  // A brand given as a machine fact is final even when blank; /proc/cpuinfo is consulted only when
  // no such fact exists.
  if (!brand.empty() || FindMachineFact({"processor", "brand"})) return brand;
  return FirstCpuinfoValue("model name");
}

std::string BaseBoardProduct() {
  if (auto given = FindMachineFact({"baseboard_product"}).As<std::string>()) return *given;
  return FirstLine("/sys/class/dmi/id/board_name");
}

// The property of the class's one object: empty optional for a property the class lacks.
std::optional<std::string> Property(std::wstring_view cls, std::wstring_view property,
                                    HRESULT* hr) {
  *hr = S_OK;
  // An unknown class and an unknown property of a known class both return nothing; *hr tells them
  // apart. An empty text is still a result, with S_OK.
  if (EqualNoCase(cls, L"Win32_Processor")) {
    if (EqualNoCase(property, L"Name")) return ProcessorName();
    if (EqualNoCase(property, L"Manufacturer")) return ProcessorVendorId();
  } else if (EqualNoCase(cls, L"Win32_BaseBoard")) {
    if (EqualNoCase(property, L"Product")) return BaseBoardProduct();
    if (EqualNoCase(property, L"Manufacturer")) return Trim(BaseBoardManufacturer());
  } else {
    *hr = WBEM_E_INVALID_CLASS;
    return std::nullopt;
  }
  *hr = WBEM_E_NOT_FOUND;
  return std::nullopt;
}

}  // namespace

HRESULT WmiQueryFirstObject(std::wstring_view namespace_path, std::wstring_view wql,
                            std::wstring_view property, WmiVariant* value) {
  if (!EqualNoCase(namespace_path, L"ROOT\\CIMV2")) return WBEM_E_INVALID_NAMESPACE;
  const auto words = Words(wql);
  // Exactly four words are accepted, so a column list or a WHERE clause is an invalid query. The
  // class name is not judged until Property sees it.
  if (words.size() != 4 || !EqualNoCase(words[0], L"SELECT") || words[1] != L"*" ||
      !EqualNoCase(words[2], L"FROM")) {
    return WBEM_E_INVALID_QUERY;
  }
  HRESULT hr = S_OK;
  const auto text = Property(words[3], property, &hr);
  // On every failure *value is left as the caller passed it.
  if (!text) return hr;
  value->vt = text->empty() ? VT_NULL : VT_BSTR;
  value->text = text->empty() ? std::wstring() : Utf8ToWideText(*text);
  return S_OK;
}

}  // namespace platform
