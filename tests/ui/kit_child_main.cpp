// Opens a window over a layout the skin does not hold, for the test that the kit then shows its
// own box and ends the process with exit code 1:
//   kit_child <layout file>
#include <string>

#include "platform/window_kit.h"

namespace {

class Window : public platform::WindowImplBase {
 public:
  explicit Window(std::wstring file) : file_(std::move(file)) {}
  std::wstring GetWindowClassName() const override { return L"kit_child"; }
  std::wstring GetSkinFile() override { return file_; }

 private:
  std::wstring file_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "missing.xml";
  Window window(std::wstring(file.begin(), file.end()));
  window.Create(0, L"kit child", 0, 0);
  return 0;
}
