/*
 * sleep_ms hands each wait to the hook stored by set_sleep_hook, or else blocks the calling
 * thread.
 */
#include "platform_sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vt3 {
namespace platform {
namespace {
std::atomic<sleep_hook> g_hook{nullptr};
}  // namespace

void set_sleep_hook(sleep_hook hook) { g_hook.store(hook); }

void sleep_ms(uint32_t milliseconds) {
  // The hook is loaded once per call.
  if (sleep_hook hook = g_hook.load()) {
    hook(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
}  // namespace vt3
