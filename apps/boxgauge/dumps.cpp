#include "dumps.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <kvcommon/byte_order.h>

#include "app_state.h"

namespace boxgauge {

namespace fs = std::filesystem;

std::string get_work_dir(std::string* reason) {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec && reason != nullptr) *reason = ec.message();
  return ec ? std::string() : p.string();
}

std::string dump_dir_for(const std::string& work) { return work + "/dump/"; }

int make_dirs(std::string path, std::string* failure) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const fs::path prefix(path.substr(0, i + 1));
    std::error_code ec;
    if (fs::exists(prefix, ec)) continue;
    if (!fs::create_directory(prefix, ec) || ec) {
      if (failure != nullptr) {
        *failure = "cannot create " + prefix.string() + " (" +
                   (ec ? ec.message() : std::generic_category().message(EEXIST)) + ")";
      }
      return -1;
    }
  }
  return 0;
}

void set_up_dump_folder(AppState& s) {
  std::string reason;
  s.work_dir = get_work_dir(&reason);
  s.dump_dir_problem.clear();
  if (s.work_dir.empty()) {
    s.dump_dir.clear();
    s.dump_dir_problem = "cannot resolve the working folder (" + reason + ")";
    return;
  }
  s.dump_dir = dump_dir_for(s.work_dir);
  make_dirs(s.dump_dir, &s.dump_dir_problem);
}

std::string dump_folder_problem(AppState& s) {
  if (!s.dump_dir_problem.empty() && !s.dump_dir.empty()) {
    s.dump_dir_problem.clear();
    make_dirs(s.dump_dir, &s.dump_dir_problem);
  }
  return s.dump_dir_problem;
}

namespace {

// What follows the number in every dump file name.
constexpr char kAfterNumber = '_';

// The start of every file name of dump n.
std::string numbered(int n) { return std::to_string(n) + kAfterNumber; }

// The number of the dump whose file `name` is: the decimal digits at its
// start, followed by kAfterNumber. None for a name of any other form.
std::optional<long long> dump_number_of(const std::string& name) {
  if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return std::nullopt;
  long long n = 0;
  const char* end = name.data() + name.size();
  const auto [rest, err] = std::from_chars(name.data(), end, n);
  if (err != std::errc() || rest == end || *rest != kAfterNumber) return std::nullopt;
  return n;
}

const char* ending_of(IrDumpFile file) {
  switch (file) {
    case IrDumpFile::kPointCloud:
      return "_cloudpoint.ply";
    case IrDumpFile::kDepth:
      return "_depth.raw";
    case IrDumpFile::kInfrared:
      return "_IR.raw";
  }
  return "";
}

}  // namespace

std::string ir_dump_base(int n, int w, int h) { return numbered(n) + std::to_string(w) + "-" + std::to_string(h); }

std::string rgbd_dump_base(int n, int w, int h, std::time_t t) {
  return numbered(n) + std::to_string(w) + "x" + std::to_string(h) + "-" + std::to_string(static_cast<long long>(t));
}

std::string ir_dump_path(const AppState& s, IrDumpFile file, int w, int h) {
  return s.dump_dir + ir_dump_base(s.dump_count, w, h) + ending_of(file);
}

int first_free_dump_number(const std::string& dir, int from) {
  std::set<long long> taken;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto n = dump_number_of(it->path().filename().string())) taken.insert(*n);
  }
  int n = from;
  while (n < std::numeric_limits<int>::max() && taken.count(n) != 0) ++n;
  return n;
}

DumpClaim::DumpClaim(const std::string& dir, int from) {
  number_ = first_free_dump_number(dir, from);
  if (dir.empty()) return;  // no folder: nothing to claim in
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::string claim = dir + "." + std::to_string(number_) + ".claim";
    const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return;  // claims cannot be made here
    if (fd >= 0) {
      ::close(fd);
      // Held. Taken all the same when another writer's dump under this number
      // was finished, and its claim given back, after the choice above.
      if (first_free_dump_number(dir, number_) == number_) {
        claim_path_ = claim;
        return;
      }
      ::unlink(claim.c_str());
    }
    if (number_ == std::numeric_limits<int>::max()) return;
    number_ = first_free_dump_number(dir, number_ + 1);
  }
}

DumpClaim::~DumpClaim() {
  if (held()) ::unlink(claim_path_.c_str());
}

namespace {

void say_dump_not_written(const std::string& why) { std::cout << "dump not written: " << why << std::endl; }

}  // namespace

void ask_for_dump(AppState& s, const std::string& no_frame) {
  const std::string problem = dump_folder_problem(s);
  if (!problem.empty()) {
    std::cout << "dump failed: " << problem << std::endl;
  } else if (!no_frame.empty()) {
    say_dump_not_written(no_frame);
  } else {
    s.save_request = true;
  }
}

void give_up_dump(AppState& s, const std::string& why) {
  if (s.save_request) say_dump_not_written(why);
  s.save_request = false;
}

void give_up_dump_at_the_end(AppState& s) { give_up_dump(s, "no frame came before the program ended"); }

DumpPass::DumpPass(AppState& s) : state_(s) {
  if (!s.save_request) return;
  claim_.emplace(s.dump_dir, s.dump_count);
  s.dump_count = claim_->number();
}

void DumpPass::finish() {
  if (state_.save_request) ++state_.dump_count;
  state_.save_request = false;
}

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// A new, empty file beside `path` for its bytes, hidden and named after it
// and this process: ".<name>.<pid>-<n>.part". Made exclusively, so it is this
// writer's alone (a name left by an earlier process of the same id is
// skipped). The descriptor, or -1 with the reason.
int open_part_file(const std::string& path, std::string& part, std::string& reason) {
  static std::atomic<unsigned> next{0};
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string prefix =
      path.substr(0, name_at) + "." + path.substr(name_at) + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    part = prefix + std::to_string(next++) + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  reason = errno_text(errno);
  return -1;
}

// All `size` bytes to `fd`.
WriteResult write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return WriteResult::failed(n < 0 ? errno_text(errno) : "nothing written");
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return WriteResult::done();
}

// Gives the complete file `part` the name `path` unless a file has that name
// already ("File exists"). A hard link does it in one step; a filesystem
// without hard links is asked for a rename that never replaces.
WriteResult give_final_name(const std::string& part, const std::string& path) {
  if (::link(part.c_str(), path.c_str()) == 0) return WriteResult::done();
  // A filesystem without hard links: the exclusive rename instead, and its
  // own reason when it fails too (the name taken, say).
  if (errno == EPERM || errno == EOPNOTSUPP) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return WriteResult::done();
    }
  }
  return WriteResult::failed(errno_text(errno));
}

}  // namespace

WriteResult write_new_file(const std::string& path, const void* data, std::size_t size) {
  std::string part;
  std::string reason;
  const int fd = open_part_file(path, part, reason);
  if (fd < 0) return WriteResult::failed(reason);
  WriteResult result = write_all(fd, data, size);
  if (::close(fd) != 0 && result.written) result = WriteResult::failed(errno_text(errno));
  if (result.written) result = give_final_name(part, path);
  // Complete under its own name, or cut short: the hidden name goes either way.
  ::unlink(part.c_str());
  return result;
}

void report_unwritten(const std::string& path, const std::string& reason) {
  std::cout << "dump failed: cannot write " << path << " (" << reason << ")" << std::endl;
}

std::string ply_header(int w, int h) {
  const long long count = static_cast<long long>(w) * h;
  return "ply\n"
         "\t\t\tformat ascii 1.0\n"
         "\t\t\telement vertex " +
         std::to_string(count) +
         "\n"
         "\t\t\tproperty float x\n"
         "\t\t\tproperty float y\n"
         "\t\t\tproperty float z\n"
         "\t\t\telement face 0\n"
         "\t\t\tproperty list uchar int vertex_index\n"
         "\t\t\tend_header\n";
}

namespace {

// Cut toward zero to a signed 32-bit int; a value that is not a number gives 0
// and one beyond the int range the nearest limit.
int truncate_to_int(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

void append_int(std::string& out, int v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string ply_body(const float* vertices, int w, int h) {
  std::string out;
  if (w <= 0 || h <= 0) return out;
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t zero_rows = std::min(count, 2 * static_cast<std::size_t>(w));
  out.reserve(count * 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (i < zero_rows || vertices == nullptr) {
      out += "0 0 0\n";
      continue;
    }
    append_int(out, truncate_to_int(vertices[3 * i]));
    out += ' ';
    append_int(out, truncate_to_int(vertices[3 * i + 1]));
    out += ' ';
    append_int(out, truncate_to_int(vertices[3 * i + 2]));
    out += '\n';
  }
  return out;
}

namespace {

// The path of a file written, or the line of report_unwritten. True when
// written.
bool report(const std::string& path, const WriteResult& result) {
  if (!result.written) {
    report_unwritten(path, result.reason);
    return false;
  }
  std::cout << path << std::endl;
  return true;
}

// w * h 16-bit samples, little-endian (the raw format's order) on any host.
WriteResult write_samples(const std::string& path, const uint16_t* samples, int w, int h) {
  if (samples == nullptr || w <= 0 || h <= 0) return WriteResult::failed("no image data");
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<uint8_t> bytes(count * sizeof(uint16_t));
  for (std::size_t i = 0; i < count; ++i) kvcommon::store_le16(samples[i], bytes.data() + 2 * i);
  return write_new_file(path, bytes.data(), bytes.size());
}

// The image encoded by its file name's extension (BMP here), as cv::imwrite
// would write it.
WriteResult write_image(const std::string& path, const cv::Mat& image) {
  if (image.empty()) return WriteResult::failed("no image data");
  std::vector<uchar> bytes;
  try {
    if (!cv::imencode(fs::path(path).extension().string(), image, bytes)) {
      return WriteResult::failed("the image cannot be encoded");
    }
  } catch (const cv::Exception& e) {
    return WriteResult::failed(e.err);
  }
  return write_new_file(path, bytes.data(), bytes.size());
}

}  // namespace

bool save_ply(const float* vertices, int w, int h, const std::string& path) {
  const std::string text = ply_header(w, h) + ply_body(vertices, w, h);
  return report(path, write_new_file(path, text.data(), text.size()));
}

bool save_raw(const std::string& path, const uint16_t* samples, int w, int h) {
  return report(path, write_samples(path, samples, w, h));
}

void save_rgbd_files(const std::string& dir, int n, std::time_t t, const uint16_t* depth,
                     const cv::Mat& color, const cv::Mat& masked, int w, int h) {
  const std::string base = dir + rgbd_dump_base(n, w, h, t);
  const std::string depth_path = base + "_depth.raw";
  const std::string rgb_path = base + "_rgb.bmp";
  const std::string rgbd_path = base + "_rgbd_result.bmp";
  const struct {
    const char* label;
    const std::string& path;
    WriteResult result;
  } files[] = {
      {"depth", depth_path, write_samples(depth_path, depth, w, h)},
      {"rgb", rgb_path, write_image(rgb_path, color)},
      {"rgbd", rgbd_path, write_image(rgbd_path, masked)},
  };
  for (const auto& f : files) {
    if (f.result.written) {
      std::printf("save %s:%s  \n", f.label, f.path.c_str());
      std::fflush(stdout);
    } else {
      report_unwritten(f.path, f.result.reason);
    }
  }
}

void save_rgbd(const AppState& s, const uint16_t* depth, const cv::Mat& color, const cv::Mat& masked, int w,
               int h) {
  save_rgbd_files(s.dump_dir, s.dump_count, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                  depth, color, masked, w, h);
}

}  // namespace boxgauge
