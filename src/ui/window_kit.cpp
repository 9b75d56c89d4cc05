/*
 * Keeps both resources in one function-local static, built on first use. Nothing locks it, so the
 * setters must finish before another thread reads.
 */
#include "ui/window_kit.h"

namespace ui {

namespace {

struct KitState {
  std::wstring resource_path;
  const void* zip = nullptr;
  size_t zip_size = 0;
};

KitState& State() {
  static KitState state;
  return state;
}

}  // namespace

void WindowKit::SetResourcePath(const std::wstring& path) { State().resource_path = path; }

const std::wstring& WindowKit::resource_path() { return State().resource_path; }

void WindowKit::SetResourceZip(const void* bytes, size_t size) {
  State().zip = bytes;
  // A null archive forces size 0, so the two fields agree.
  State().zip_size = bytes ? size : 0;
}

const void* WindowKit::resource_zip() { return State().zip; }

size_t WindowKit::resource_zip_size() { return State().zip_size; }

}  // namespace ui
