#include "zorvic/machine_id.h"

#include <cctype>

#include "base/md5.h"
#include "platform/machine_identity.h"

std::string ComputeZorvicDeviceId() {
  const std::string fact = platform::StableMachineFact();
  std::string id = base::Md5Hex(fact.data(), static_cast<uint32_t>(fact.size()));
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}
