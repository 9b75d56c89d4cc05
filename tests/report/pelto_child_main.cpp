// Asks for the device-identity library's id twice, as two reports would, and prints each
// answer on a line of its own.
#include <cstdio>

#include "base/product_paths.h"
#include "report/pelto_client.h"

int main() {
  base::ProductPaths::Instance().Init(L"Tolvane");
  for (int i = 0; i < 2; ++i) std::printf("[%s]\n", report::GetPeltoId().c_str());
  return 0;
}
