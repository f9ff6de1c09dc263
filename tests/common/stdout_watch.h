// Standard output read while it is written. The product prints its log lines
// with printf on whatever thread met the fault (a camera's frame thread among
// them); gtest's CaptureStdout gives the text only when the capture ends, so a
// test cannot wait for a line with it. While a stdout_watch lives, standard
// output goes to a temporary file that the test reads as it grows.
//
// Failures reported while a watch lives are printed into it and lost: keep
// the assertions for after its scope.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvtest {

class stdout_watch {
 public:
  stdout_watch() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file for standard output");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      if (saved_ >= 0) ::close(saved_);
      std::fclose(file_);
      throw std::runtime_error("standard output cannot be redirected");
    }
  }
  ~stdout_watch() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  stdout_watch(const stdout_watch&) = delete;
  stdout_watch& operator=(const stdout_watch&) = delete;

  // Everything printed since the watch began, on any thread.
  const std::string& text() {
    // What other threads left in stdout's buffer; the buffer's lock orders
    // their earlier actions before what the caller does next.
    std::fflush(stdout);
    char chunk[4096];
    for (;;) {
      // pread leaves the file position, which standard output shares, alone.
      const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, static_cast<off_t>(text_.size()));
      if (n <= 0) break;
      text_.append(chunk, static_cast<std::size_t>(n));
    }
    return text_;
  }

  // How often what has been printed (occurrences that do not overlap).
  std::size_t count(const std::string& what) {
    const std::string& all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(what); !what.empty() && at != std::string::npos; at = all.find(what, at + what.size()))
      ++n;
    return n;
  }

  // Waits until what has been printed at least times times; false when
  // timeout_ms pass first.
  bool wait_for(const std::string& what, std::size_t times, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count(what) < times) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

}  // namespace kvtest
