#include "lib/base/grace_period.h"

#include <utility>

namespace base {
namespace {
std::function<void()>& installed() {
  static std::function<void()> wait;
  return wait;
}
}  // namespace

void set_grace_period(std::function<void()> wait_for_readers) { installed() = std::move(wait_for_readers); }

void synchronize() {
  if (installed()) installed()();
}

}  // namespace base
