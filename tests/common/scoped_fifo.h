// A named pipe (mkfifo) where the code under test looks for a file, for tests
// of code that must never open one: opening a pipe for reading blocks until a
// writer comes.
//
// ReturnsWithin runs a call on a thread of its own and says whether it
// returned in time. A call still blocked in the open when the time is up is
// released by a writer that opens the pipe and closes it again, so the test
// reports the hang instead of hanging itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kvtest {

class ScopedFifo {
 public:
  explicit ScopedFifo(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
  }
  ~ScopedFifo() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ScopedFifo(const ScopedFifo&) = delete;
  ScopedFifo& operator=(const ScopedFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

  template <class Call>
  bool ReturnsWithin(Call call, std::chrono::milliseconds limit) const {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      call();
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool in_time = done;
    // A reader blocked in its open lets a non-blocking writer in; the writer
    // closes at once, so the reader then reads the end of the file.
    while (!done) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    return in_time;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kvtest
