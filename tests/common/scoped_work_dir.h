// Working directories for tests: every save and restore of the current
// directory goes through here.
//
// ScopedCurrentDir makes a given directory the working directory for the life
// of the object and restores the previous one afterwards, also when the test
// leaves early or the directory has gone meanwhile.
//
// ScopedTempDir makes a fresh, empty temporary directory and removes it
// afterwards, leaving the working directory alone.
//
// ScopedWorkDir makes a fresh, empty temporary directory the working directory
// for the life of the object; the previous working directory is restored and
// the temporary one removed afterwards. Tests that make the libraries write
// files (the calibration text file, caches, dumps) run inside one, so parallel
// test processes never share files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_contents.h"

namespace kvtest {

class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// A fresh, empty temporary directory for the life of the object, removed with
// everything in it afterwards; the working directory stays where it is.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "kvtest") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedWorkDir {
 public:
  explicit ScopedWorkDir(const std::string& prefix = "kvtest") : dir_(prefix), path_(dir_.path()) {
    inside_.emplace(path_);
  }
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // What the code under test left here: the number of entries, and a file's
  // content byte for byte (empty when it cannot be read).
  size_t EntryCount() const {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(path_); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }
  std::string Read(const std::string& name) const { return file_contents(path_ / name); }

 private:
  // Destroyed in reverse: back in the previous directory before this one is
  // removed.
  ScopedTempDir dir_;
  std::filesystem::path path_;
  std::optional<ScopedCurrentDir> inside_;
};

}  // namespace kvtest
