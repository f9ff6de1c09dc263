// Frames of every stream, the dump file, colour maps and framesets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "sdk_fakes.h"

using namespace vt3;

TEST(SdkFrames, CreateFramePerStream) {
  struct row {
    vt3_stream stream;
    int width, height;
    std::size_t buffer;
  };
  // Buffer sizes: depth and IR take 2 bytes per pixel (640*480*2 = 614400), RGB 3 (1920*1080*3 =
  // 6220800), raw 8 (1280*3840*8 = 39321600).
  const row rows[] = {
      {VT3_STREAM_DEPTH, 640, 480, 614400},
      {VT3_STREAM_IR, 320, 240, 153600},
      {VT3_STREAM_RGB, 1920, 1080, 6220800},
      {VT3_STREAM_RAW, 1280, 3840, 39321600},  // 8 bytes per profile pixel, 2 used
  };
  for (const row& r : rows) {
    const stream_profile_impl profile(r.stream, r.width, r.height, true);
    std::unique_ptr<frame> f(create_frame(&profile));
    ASSERT_NE(f, nullptr) << r.stream;
    EXPECT_EQ(f->get_stream(), r.stream);
    EXPECT_EQ(f->get_width(), r.width);
    EXPECT_EQ(f->get_height(), r.height);
    EXPECT_NE(f->get_data(), nullptr);
    EXPECT_EQ(frame_buffer_size(f.get()), r.buffer);
    // The frame holds its own profile object, not the caller's.
    EXPECT_NE(f->get_profile(), &profile);
    // The buffer is fully writable (ASan checks the bounds).
    f->get_data()[r.buffer - 1] = 1;
  }
  // Stream 0, out-of-range stream 12 and a null profile all yield no frame.
  const stream_profile_impl none(static_cast<vt3_stream>(0), 640, 480, true);
  EXPECT_EQ(create_frame(&none), nullptr);
  const stream_profile_impl bogus(static_cast<vt3_stream>(12), 640, 480, true);
  EXPECT_EQ(create_frame(&bogus), nullptr);
  EXPECT_EQ(create_frame(nullptr), nullptr);
}

TEST(SdkFrames, ProfileIsAPrivateCopy) {
  stream_profile_impl profile(VT3_STREAM_DEPTH, 320, 240, true);
  vt3_intrinsics in{};
  in.fx = 100.f;
  profile.set_intrinsics(in);
  std::unique_ptr<frame> f(create_frame(&profile));
  // The width and intrinsics are changed after creation. The frame still reports 320 and fx 100,
  // proving they were copied at creation.
  profile.width = 640;
  in.fx = 200.f;
  profile.set_intrinsics(in);
  EXPECT_EQ(f->get_width(), 320);
  EXPECT_EQ(f->get_profile()->get_width(), 320);
  EXPECT_EQ(f->get_profile()->get_intrinsics().fx, 100.f);
}

TEST(SdkFrames, DumpWritesNameSizeAndBytes) {
  vt3test::scoped_temp_dir dir;
  struct row {
    vt3_stream stream;
    int width, height;
    const char* name;
    std::size_t bytes;
  };
  // The file is named prefix-WxH.raw. Bytes written are 2 per pixel for every stream, so the raw
  // file (640*1920*2 = 2457600) is smaller than its 8-byte-per-pixel buffer.
  const row rows[] = {
      {VT3_STREAM_DEPTH, 640, 480, "a-640x480.raw", 614400},
      {VT3_STREAM_RGB, 1920, 1080, "a-1920x1080.raw", 4147200},  // YUYV: two bytes per pixel
      {VT3_STREAM_RAW, 640, 1920, "a-640x1920.raw", 2457600},
  };
  for (const row& r : rows) {
    const stream_profile_impl profile(r.stream, r.width, r.height, true);
    std::unique_ptr<frame> f(create_frame(&profile));
    // The byte pattern i*7+3 varies along the buffer, so a shifted or truncated copy is caught.
    for (std::size_t i = 0; i < frame_buffer_size(f.get()); ++i) f->get_data()[i] = static_cast<uint8_t>(i * 7 + 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f->dump_to_file("a"), 0);
    // A successful dump prints only the announcement line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dump :a \n");
    std::ifstream in(dir.path() / r.name, std::ios::binary);
    ASSERT_TRUE(in.good()) << r.name;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), r.bytes) << r.name;
    // Only the first differing byte is reported, to avoid thousands of failures.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != static_cast<uint8_t>(i * 7 + 3)) {
        ADD_FAILURE() << r.name << " differs at byte " << i;
        break;
      }
    }
  }
}

// A dump that cannot be written answers -1 and says which file and why.
TEST(SdkFrames, DumpReportsFailureWithItsReason) {
  vt3test::scoped_temp_dir dir;
  const stream_profile_impl profile(VT3_STREAM_IR, 320, 240, true);
  std::unique_ptr<frame> f(create_frame(&profile));
  // A directory already standing at the target name makes the open fail.
  std::filesystem::create_directory(dir.path() / "taken-320x240.raw");
  struct row {
    const char* prefix;
    const char* ends;  // the failure line's end
  };
  std::vector<row> rows = {
      {"no-such-folder/x", "frame dump cannot be written: no-such-folder/x-320x240.raw (No such file or directory)\n"},
      {"taken", "frame dump cannot be written: taken-320x240.raw (Is a directory)\n"},
  };
#ifdef __linux__
  // A full device: the open succeeds, the write does not.
  if (std::ifstream("/dev/full").good()) {
    // The symlink to /dev/full lets the open succeed while the write fails.
    std::filesystem::create_symlink("/dev/full", dir.path() / "full-320x240.raw");
    rows.push_back({"full", "frame dump cannot be written: full-320x240.raw (No space left on device)\n"});
  }
#endif
  for (const row& r : rows) {
    SCOPED_TRACE(r.prefix);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f->dump_to_file(r.prefix), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind at position 0 is a starts-with check: the announcement line is followed by an error
    // line tagged with the source file name.
    EXPECT_EQ(printed.rfind("dump :" + std::string(r.prefix) + " \nvt3_error   frames.cpp ", 0), 0u) << printed;
    const std::string ends = r.ends;
    ASSERT_GE(printed.size(), ends.size()) << printed;
    // The tail carries the file name and the system's reason text.
    EXPECT_EQ(printed.substr(printed.size() - ends.size()), ends) << printed;
  }
  testing::internal::CaptureStdout();
  // A null prefix returns -1 and prints nothing, not even the announcement.
  EXPECT_EQ(f->dump_to_file(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SdkFrames, ApplyColormapIsMadeOnceAndOwnedByTheFrame) {
  const stream_profile_impl profile(VT3_STREAM_DEPTH, 320, 240, true);
  std::unique_ptr<frame> f(create_frame(&profile));
  auto* depth = dynamic_cast<depth_frame*>(f.get());
  ASSERT_NE(depth, nullptr);
  auto* samples = reinterpret_cast<uint16_t*>(depth->get_data());
  for (int i = 0; i < 320 * 240; ++i) samples[i] = static_cast<uint16_t>(500 + i % 3000);
  // Null samples yield no image.
  EXPECT_EQ(depth->apply_colormap(nullptr, 320, 240), nullptr);
  uint8_t* first = depth->apply_colormap(samples, 320, 240);
  ASSERT_NE(first, nullptr);
  // The same image for any later arguments.
  std::vector<uint16_t> other(16, 0);
  // A later call with different data returns the same pointer, so the map is built once and
  // cached.
  EXPECT_EQ(depth->apply_colormap(other.data(), 4, 4), first);
  // A zero depth is black, any valid depth is not (the ramp's ends are coloured).
  samples[0] = 0;
  // A separate 2x1 frame is used because the first frame's map is already cached and would ignore
  // the zeroed sample.
  const stream_profile_impl small(VT3_STREAM_DEPTH, 2, 1, true);
  std::unique_ptr<frame> g(create_frame(&small));
  auto* d2 = dynamic_cast<depth_frame*>(g.get());
  uint16_t two[2] = {0, 1000};
  uint8_t* img = d2->apply_colormap(two, 2, 1);
  ASSERT_NE(img, nullptr);
  // Bytes 0 to 2 are the RGB of the zero-depth pixel; bytes 3 to 5 belong to depth 1000.
  EXPECT_EQ(img[0] + img[1] + img[2], 0);
  EXPECT_GT(img[3] + img[4] + img[5], 0);
}

TEST(SdkFrameset, OwnsAndFreesItsFrames) {
  auto* set = new frameset_impl();
  EXPECT_EQ(set->get_depth_frame(), nullptr);
  const stream_profile_impl depth_profile(VT3_STREAM_DEPTH, 320, 240, true);
  frame* depth = create_frame(&depth_profile);
  // put files the frame under its own stream, so only the depth slot is filled.
  set->put(depth);
  EXPECT_EQ(set->get_depth_frame(), depth);
  EXPECT_EQ(set->get_rgb_frame(), nullptr);
  EXPECT_EQ(set->get_ir_frame(), nullptr);
  EXPECT_EQ(set->get_raw_frame(), nullptr);
  // Replacing a stream's frame frees the old one; every frame dies with the set
  // (the leak checker of the address-sanitizer build verifies both).
  set->put(create_frame(&depth_profile));
  const stream_profile_impl ir_profile(VT3_STREAM_IR, 320, 240, true);
  set->put(create_frame(&ir_profile));
  static_cast<depth_frame*>(set->get_depth_frame())->apply_colormap(
      reinterpret_cast<uint16_t*>(set->get_depth_frame()->get_data()), 320, 240);
  // Deleting through the frameset interface must free the implementation along with its frames and
  // the cached colour map.
  frameset* as_interface = set;
  delete as_interface;
}
