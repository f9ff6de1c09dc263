#include "dumps.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "app_state.h"

namespace boxgauge {

namespace fs = std::filesystem;

std::string get_work_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string dump_dir_for(const std::string& work) { return work + "/dump/"; }

int make_dirs(std::string path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const fs::path prefix(path.substr(0, i + 1));
    std::error_code ec;
    if (fs::exists(prefix, ec)) continue;
    if (!fs::create_directory(prefix, ec) || ec) return -1;
  }
  return 0;
}

std::string ir_dump_base(int n, int w, int h) {
  return std::to_string(n) + "_" + std::to_string(w) + "-" + std::to_string(h);
}

std::string rgbd_dump_base(int n, int w, int h, std::time_t t) {
  return std::to_string(n) + "_" + std::to_string(w) + "x" + std::to_string(h) + "-" +
         std::to_string(static_cast<long long>(t));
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

void save_ply(const float* vertices, int w, int h, const std::string& path) {
  std::cout << path << std::endl;
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  file << ply_header(w, h);
  const std::string body = ply_body(vertices, w, h);
  file.write(body.data(), static_cast<std::streamsize>(body.size()));
  file.close();
}

bool save_raw(const std::string& path, const uint16_t* samples, int w, int h) {
  bool written = false;
  if (samples != nullptr && w > 0 && h > 0) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb+")) {
      const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
      written = std::fwrite(samples, 2, count, f) == count;
      std::fflush(f);
      std::fclose(f);
    }
  }
  std::cout << path << std::endl;
  return written;
}

void save_rgbd_files(const std::string& dir, int n, std::time_t t, const uint16_t* depth,
                     const cv::Mat& color, const cv::Mat& masked, int w, int h) {
  const std::string base = dir + rgbd_dump_base(n, w, h, t);
  const std::string depth_path = base + "_depth.raw";
  const std::string rgb_path = base + "_rgb.bmp";
  const std::string rgbd_path = base + "_rgbd_result.bmp";

  if (depth != nullptr && w > 0 && h > 0) {
    if (std::FILE* f = std::fopen(depth_path.c_str(), "wb+")) {
      std::fwrite(depth, 2, static_cast<std::size_t>(w) * static_cast<std::size_t>(h), f);
      std::fflush(f);
      std::fclose(f);
    }
  }
  // imwrite reports a failed write by false or, for some failures, by throwing;
  // either way the dump goes on with the next file.
  auto write_image = [](const std::string& path, const cv::Mat& image) {
    if (image.empty()) return;
    try {
      cv::imwrite(path, image);
    } catch (const cv::Exception&) {
    }
  };
  write_image(rgb_path, color);
  write_image(rgbd_path, masked);

  std::printf("save depth:%s  \n", depth_path.c_str());
  std::printf("save rgb:%s  \n", rgb_path.c_str());
  std::printf("save rgbd:%s  \n", rgbd_path.c_str());
  std::fflush(stdout);
}

void save_rgbd(const uint16_t* depth, const cv::Mat& color, const cv::Mat& masked, int w, int h) {
  save_rgbd_files(dump_dir, dump_count, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                  depth, color, masked, w, h);
}

}  // namespace boxgauge
