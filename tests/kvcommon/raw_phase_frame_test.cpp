// The first model's packed samples and phase ids in a camera buffer, against
// the bytes the layout states: sample s is byte 2k = s >> 2 and the low two
// bits of byte 2k+1 = s & 3; the phase id's low byte is byte 364, its high
// byte byte 368.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <kvcommon/raw_phase_frame.h>

namespace {

namespace layout = kvcommon::rawframe;

constexpr uint8_t kSaturatedBytes[2] = {0xFF, 0x03};
static_assert(layout::UnpackSample(kSaturatedBytes) == layout::kSaturatedSample, "a sample is read at compile time");
static_assert(layout::PackSampleWord(layout::kSaturatedSample) == 0x03FF, "and packed");

TEST(RawPhaseFramePacking, EverySampleTravelsInTheStatedBytesAndComesBack) {
  for (uint16_t s = 0; s <= layout::kSaturatedSample; ++s) {
    uint8_t bytes[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    layout::PackSample(s, bytes + 1);
    EXPECT_EQ(bytes[0], 0xA5) << s;
    EXPECT_EQ(bytes[1], s >> 2) << s;
    EXPECT_EQ(bytes[2], s & 3) << s;
    EXPECT_EQ(bytes[3], 0xA5) << s;
    EXPECT_EQ(layout::UnpackSample(bytes + 1), s) << s;
    // The other six bits of the second byte are not the sample's.
    bytes[2] = static_cast<uint8_t>(bytes[2] | 0xFC);
    EXPECT_EQ(layout::UnpackSample(bytes + 1), s) << s;
  }
}

TEST(RawPhaseFramePacking, KnownSamples) {
  struct known {
    uint8_t bytes[2];
    uint16_t sample;
  };
  const known cases[] = {
      {{0x00, 0x00}, 0},    {{0x00, 0x01}, 1},   {{0x00, 0x03}, 3},   {{0x01, 0x00}, 4},
      {{0xFF, 0x03}, 1023}, {{0x80, 0x02}, 514}, {{0xFF, 0xFF}, 1023}, {{0x12, 0xF4}, 72},
  };
  for (const known& c : cases) {
    EXPECT_EQ(layout::UnpackSample(c.bytes), c.sample) << int(c.bytes[0]) << " " << int(c.bytes[1]);
  }
}

TEST(RawPhaseFramePacking, PhaseIdsSitInBytes364And368Only) {
  for (const layout::PhaseSubFrame& p : layout::kPhaseSubFrames) {
    std::vector<uint8_t> buffer(layout::kPhaseIdEnd + 4, 0xA5);
    layout::WritePhaseId(p.id, buffer.data());
    for (size_t i = 0; i < buffer.size(); ++i) {
      const uint8_t want = i == layout::kPhaseIdLowByte    ? static_cast<uint8_t>(p.id & 0xFF)
                           : i == layout::kPhaseIdHighByte ? static_cast<uint8_t>(p.id >> 8)
                                                           : 0xA5;
      EXPECT_EQ(buffer[i], want) << "id " << p.id << ", byte " << i;
    }
    EXPECT_EQ(layout::ReadPhaseId(buffer.data()), p.id);
  }
  // Id 272 (0x0110): pair 1's first sub-image, 0x10 then 0x01.
  std::vector<uint8_t> buffer(layout::kPhaseIdEnd, 0);
  buffer[364] = 0x10;
  buffer[368] = 0x01;
  EXPECT_EQ(layout::ReadPhaseId(buffer.data()), 272);
  EXPECT_EQ(layout::SubImageOfPhaseId(layout::ReadPhaseId(buffer.data())), layout::kPair1.a);
}

// The raw stream profile stacks a frame's sub-images: for 640x480 depth a
// sub-image is 1280x960, the single-frequency profile 1280x960 and the
// dual-frequency one 1280x3840; a camera of another type has none.
TEST(RawStreamProfile, StacksTheSubImagesOfTheDeviceTypeAndBack) {
  struct row {
    int device_type;
    size_t sub_image_rows;
    size_t profile_rows;
  };
  const row rows[] = {
      {layout::kSingleFrequencyDevice, 960, 960}, {layout::kSingleFrequencyDevice, 480, 480},
      {layout::kDualFrequencyDevice, 960, 3840},  {layout::kDualFrequencyDevice, 480, 1920},
      {0, 960, 0},                                {3, 960, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.device_type << ", " << r.sub_image_rows << " rows");
    EXPECT_EQ(layout::StackSubImages(r.device_type, r.sub_image_rows), r.profile_rows);
    EXPECT_EQ(layout::UnstackSubImages(r.device_type, r.profile_rows), r.profile_rows == 0 ? 0 : r.sub_image_rows);
    // Samples follow the rows: the profile and a sub-image share their width.
    EXPECT_EQ(layout::StackSubImages(r.device_type, 1280 * r.sub_image_rows), 1280 * r.profile_rows);
  }
  // The dual-frequency profile holds the whole frame the depth loops read.
  EXPECT_EQ(1280 * layout::StackSubImages(layout::kDualFrequencyDevice, 960), layout::FrameSamples(true, 640, 480));
  EXPECT_EQ(1280 * layout::StackSubImages(layout::kSingleFrequencyDevice, 960), layout::FrameSamples(false, 640, 480));
}

}  // namespace
