// The tuned registration against its plain form (registration_plain.h): the
// same bytes on both grids for every scene and calibration, and the median of
// the written region against cv::medianBlur of the whole grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "color_support.h"
#include "registration_plain.h"
#include "second_model_record.h"

namespace {

using colortest::kColorHeight;
using colortest::kColorWidth;
using kvapi::CalibrationRecord;
using kvapi::ReconstructionImpl;

// Depth grid size: every scene holds W*H values in row-major order (index i*W+j), and the
// registration calls below start from 640 by 480.
constexpr int W = 640, H = 480;

#ifdef KVAPI_TEST_BUILD
constexpr bool kColorGridViewTest = true;  // this build tests the depth view on the colour grid too
#else
// Passed as the last argument of plainreg::OnColorGrid, so the reference and the tuned code are
// compared in the same mode.
constexpr bool kColorGridViewTest = false;
#endif

struct Scene {
  const char* name;
  std::vector<uint16_t> depth;
};

// Each scene stresses one case: zero holes and borders, near and far bands, isolated patches, a
// single pixel, nothing above the validity threshold, and random noise. The add lambda truncates
// whatever value returns to uint16_t.
std::vector<Scene> Scenes() {
  std::vector<Scene> scenes;
  auto add = [&](const char* name, auto value) {
    std::vector<uint16_t> d(W * H);
    for (int i = 0; i < H; ++i) {
      for (int j = 0; j < W; ++j) d[i * W + j] = static_cast<uint16_t>(value(i, j));
    }
    scenes.push_back({name, std::move(d)});
  };
  // Holes fall where (7i+3j) is a multiple of 97, for example i=0, j=0. Elsewhere depth rises from
  // 800 to 800+1437+319 = 2556 at the last pixel.
  add("tilted floor with holes", [](int i, int j) { return (i * 7 + j * 3) % 97 == 0 ? 0 : 800 + i * 3 + j / 2; });
  add("box on a far floor", [](int i, int j) {
    // The first 6 rows and 9 columns stay empty, so the valid region does not start at the grid
    // origin.
    if (i < 6 || j < 9) return 0;
    return (i > 150 && i < 330 && j > 200 && j < 450) ? 1800 + (i + j) % 7 : 2600 + i / 4;
  });
  add("near range", [](int i, int j) { return 420 + (i * 31 + j * 17) % 160; });
  add("far range", [](int i, int j) { return 6500 + (i * j) % 900; });
  add("a patch in each corner", [](int i, int j) {
    // Only 12 by 15 blocks in the four corners hold depth, which pushes projections against every
    // edge.
    const bool corner = (i < 12 || i >= H - 12) && (j < 15 || j >= W - 15);
    return corner ? 900 + i + j : 0;
  });
  add("one pixel", [](int i, int j) { return i == 240 && j == 320 ? 1000 : 0; });
  add("nothing valid", [](int i, int j) { return (i + j) % 10; });  // all below 10
  cv::Mat noise(H, W, CV_16UC1);
  cv::RNG rng(12);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 4000);
  // Every 13th pixel in row-major order gets k%16, a value from 0 to 15, so some fall just below
  // and some just above 10.
  for (int k = 0; k < W * H; k += 13) noise.at<uint16_t>(k / W, k % W) = static_cast<uint16_t>(k % 16);  // near 10
  // Every 101st pixel from index 5 is set to the largest 16-bit value. This can overwrite pixels
  // set by the previous loop.
  for (int k = 5; k < W * H; k += 101) noise.at<uint16_t>(k / W, k % W) = 65535;
  scenes.push_back({"noise with values around the threshold and at the top",
                    std::vector<uint16_t>(noise.ptr<uint16_t>(), noise.ptr<uint16_t>() + W * H)});
  return scenes;
}

// Every byte value in every position, so that each YUYV pair converts through
// whichever code path OpenCV takes; a new image for every scene, so that
// nothing kept from an earlier call can pass for this one's result.
std::vector<uint8_t> RandomYuyv(uint64_t seed) {
  std::vector<uint8_t> yuyv(static_cast<size_t>(kColorWidth) * kColorHeight * 2);
  // A single-row Mat over the vector's own storage, so fill writes straight into the returned
  // bytes.
  cv::Mat wrap(1, static_cast<int>(yuyv.size()), CV_8UC1, yuyv.data());
  cv::RNG rng(seed);
  rng.fill(wrap, cv::RNG::UNIFORM, 0, 256);
  return yuyv;
}

struct Calibration {
  const char* name;
  CalibrationRecord record;
  int flipMode;
  const char* offsetFile;  // written before Init when not null
};

CalibrationRecord Typical() { return kvtest::TypicalSecondModelRecord("COLORTEST"); }

// Adds tangential distortion to the colour model. It stores a small Rodrigues rotation row-major
// in otherOffset2 and a translation of -43 and 2 in otherOffset3.
CalibrationRecord Tilted() {
  CalibrationRecord r = Typical();
  r.color.p1 = 0.002f;
  r.color.p2 = -0.001f;
  cv::Matx33d rotation;
  cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.03), rotation);
  for (int i = 0; i < 9; ++i) r.otherOffset2[i] = static_cast<float>(rotation.val[i]);
  r.otherOffset3[0] = -43.f;
  r.otherOffset3[1] = 2.f;
  return r;
}

CalibrationRecord WithRecordCorrections() {
  CalibrationRecord r = Typical();
  r.otherOffset4Count = 6;
  // Following the layout given in ExactRecord's comment: three rotation deltas, split 2500, shift
  // -7, and 0.04 pixels per mm.
  const float values[6] = {0.004f, -0.01f, 0.02f, 2500, -7, 0.04f};
  std::copy(values, values + 6, r.otherOffset4);
  return r;
}

CalibrationRecord NoColourIntrinsics() {
  CalibrationRecord r = Typical();
  r.color = kvapi::IntrinsicsRecord();
  return r;
}

// The half scale maps several depth pixels onto one colour pixel. Flip modes 0 to 3 are each used
// once. The offset file ends in 1, which makes its corrections apply.
std::vector<Calibration> Calibrations() {
  return {
      {"exact_three_to_one", colortest::ExactRecord(3), kvapi::FLIP_NONE, nullptr},
      {"collisions_one_to_two", colortest::ExactRecord(0.5), 1, nullptr},
      {"typical_distorted", Typical(), 2, nullptr},
      {"tilted_pose", Tilted(), 3, nullptr},
      {"record_corrections", WithRecordCorrections(), kvapi::FLIP_NONE, nullptr},
      {"no_colour_intrinsics", NoColourIntrinsics(), kvapi::FLIP_NONE, nullptr},
      {"offset_file", Typical(), 1, "x\noffset = {0.01, 0.005, -0.02, 3000, 4, 0.03, 1}\n"},
  };
}

// Lets gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const Calibration& c, std::ostream* os) { *os << c.name; }

class FastEqualsPlain : public ::testing::TestWithParam<Calibration> {};

TEST_P(FastEqualsPlain, OnBothGridsForEveryScene) {
  const Calibration& c = GetParam();
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  // Must come before Init, which probes offset.txt in the working directory.
  if (c.offsetFile != nullptr) dir.Write("offset.txt", c.offsetFile);
  ReconstructionImpl* impl = colortest::Impl();
  ASSERT_EQ(impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, c.record, W, H), 0);
  impl->SetFlipMode(c.flipMode);

  uint64_t seed = 7;
  for (const Scene& scene : Scenes()) {
    SCOPED_TRACE(scene.name);
    const auto yuyv = RandomYuyv(seed++);
    {
      // The reference is taken from the untouched scene, because the tuned call rewrites the depth
      // buffer it is given.
      const plainreg::Registered plain =
          plainreg::OnDepthGrid(*impl, scene.depth.data(), yuyv.data(), kColorWidth, kColorHeight);
      // A copy, because RegisterOnDepthGrid writes the undistorted depth back through buffer, and
      // that result is compared with plain.depth.
      std::vector<uint16_t> depth = scene.depth;
      uint16_t* buffer = depth.data();
      uint8_t* color = nullptr;
      int width = 640, height = 480;
      ASSERT_TRUE(impl->RegisterOnDepthGrid(&color, &buffer, yuyv.data(), kColorWidth, kColorHeight, &width, &height));
      const std::unique_ptr<uint8_t[]> owned(color);
      EXPECT_EQ(width, plain.width);
      EXPECT_EQ(height, plain.height);
      EXPECT_EQ(0, std::memcmp(color, plain.color.data(), plain.color.size())) << "colour on the depth grid";
      EXPECT_EQ(depth, plain.depth) << "undistorted depth";
    }
    {
      const plainreg::Registered plain = plainreg::OnColorGrid(*impl, scene.depth.data(), yuyv.data(), kColorWidth,
                                                               kColorHeight, kColorGridViewTest);
      // Allocated with new[] because the unique_ptr below takes whatever pointer buffer holds
      // after the call and frees it with delete[].
      uint16_t* buffer = new uint16_t[W * H];
      std::memcpy(buffer, scene.depth.data(), W * H * sizeof(uint16_t));
      uint8_t* color = nullptr;
      int width = 1920, height = 480;
      const bool done =
          impl->RegisterOnColorGrid(&color, &buffer, yuyv.data(), kColorWidth, kColorHeight, &width, &height);
      // Ownership is taken before ASSERT_TRUE, so a failed call that returns early still frees
      // both arrays.
      const std::unique_ptr<uint8_t[]> ownedColor(color);
      const std::unique_ptr<uint16_t[]> ownedDepth(buffer);
      ASSERT_TRUE(done);
      EXPECT_EQ(width, plain.width);
      EXPECT_EQ(height, plain.height);
      EXPECT_EQ(0, std::memcmp(color, plain.color.data(), plain.color.size())) << "undistorted colour";
      EXPECT_EQ(0, std::memcmp(buffer, plain.depth.data(), plain.depth.size() * sizeof(uint16_t)))
          << "depth on the colour grid";
    }
  }
}

// The generator uses the calibration names, which contain only letters and underscores, as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Calibrations, FastEqualsPlain, ::testing::ValuesIn(Calibrations()),
                         [](const ::testing::TestParamInfo<Calibration>& info) { return std::string(info.param.name); });

TEST(MedianOfWrittenRegion, EqualsTheMedianOfTheWholeGrid) {
  // Random values inside the written box, zeros outside; the box in the
  // middle, against each edge and corner, covering everything, one cell
  // wide, and empty.
  constexpr int kCols = 41, kRows = 29;
  // Each Rect is x, y, width, height. For example, {35, 0, 6, 7} ends at column 41 (the right
  // edge) and {0, 23, 9, 6} ends at row 29 (the bottom).
  const cv::Rect boxes[] = {{10, 8, 15, 9},  {0, 0, 6, 5},   {35, 0, 6, 7},   {0, 23, 9, 6}, {30, 20, 11, 9},
                            {0, 10, 41, 3},  {17, 0, 4, 29}, {0, 0, 41, 29},  {20, 14, 1, 1}, {3, 3, 2, 2},
                            {2, 2, 1, 25},   {0, 0, 0, 0}};
  cv::RNG rng(3);
  for (const cv::Rect& box : boxes) {
    cv::Mat grid = cv::Mat::zeros(kRows, kCols, CV_16UC1);
    // Only the box view is filled. An empty box leaves the whole grid zero.
    if (!box.empty()) rng.fill(grid(box), cv::RNG::UNIFORM, 0, 3000);
    cv::Mat expected;
    // A 5 by 5 kernel, one of the two sizes OpenCV accepts for 16-bit input.
    cv::medianBlur(grid, expected, 5);
    cv::Mat out(kRows, kCols, CV_16UC1, cv::Scalar::all(0xABCD));  // stale content must not survive
    ReconstructionImpl::MedianOfWrittenRegion(grid, box, out);
    // The comparison mask is non-zero exactly where a cell differs from the whole-grid median.
    EXPECT_EQ(cv::countNonZero(out != expected), 0) << box;
  }
}

}  // namespace
