// The raw phase frame: the time-of-flight samples a camera delivers and the
// reconstruction library turns into depth (RawToDepth) and infrared
// (RawToIR). Defined once here for the library's depth loops, the SDK's
// first-model frame assembly and configuration, and the simulated cameras,
// so that the simulator can never agree with the product on a mistake.
// Users take the sizes, strides and offsets from the helpers below and the
// roles and sub-image order from its tables, so that a change to the layout
// is made in this file alone, with one exception: a block is 2 x 2 samples
// by the four roles, and the vector form of the depth loops and the infrared
// rows read a block row's two samples as one 32-bit word (they assert the
// block's width).
//
// Frame, for a depth image of w x h pixels:
//
//   sample       unsigned 16-bit word holding a 10-bit phase sample, 0 to
//                1023; 1023 (kSaturatedSample) marks a saturated sample.
//   sub-image    2w x 2h samples, row-major, row stride 2w, 4wh samples.
//                Depth pixel (i, j) owns the 2 x 2 block of samples at rows
//                2i, 2i+1 and columns 2j, 2j+1 of every sub-image.
//   KV_TOF_S     single frequency: one sub-image (4 samples per pixel).
//   KV_TOF_D     dual frequency: four sub-images back to back (16 samples
//                per pixel). Each modulation frequency has a pair of them,
//                A and B, carrying opposite signals around the same level:
//                pair 1 (m_freq1, 80 MHz) and pair 2 (m_freq2, 100 MHz),
//                in the order of kPair1 and kPair2 below.
//   empty rows   sample rows 0 to 3 hold no pixels: depth rows 0 and 1
//                are never computed (kFirstPixelRow).
//   temperature  two words in the first sample row of the frame, of which
//                only the upper 8 bits count (word >> 2): the first model's
//                reading as a high and a low byte, the second model's as
//                whole degrees and 1/256 degrees.
//   infrared     half the sum of each block of the frame's first sub-image.
//
// Sample roles. Within a block the four samples play the roles s0..s3; the
// in-phase difference is s0 - s2, the quadrature difference s1 - s3. Where
// they sit depends on the FlipMode (the sensor read-out may be mirrored):
//
//   FlipMode            s0     s1     s2     s3      (row, column) offsets
//   0 FLIP_NONE        (0,0)  (1,0)  (1,1)  (0,1)
//   1 FLIP_VERTICAL    (1,0)  (0,0)  (0,1)  (1,1)
//   2 FLIP_HORIZONTAL  (0,1)  (1,1)  (1,0)  (0,0)
//   3 FLIP_BOTH        (1,1)  (0,1)  (0,0)  (1,0)
//
// The first model's camera (through its capture library) packs every sample
// into two bytes: sample k of a buffer is (byte 2k << 2) | (byte 2k+1 & 3);
// the other bits of byte 2k+1 are dropped. The single-frequency camera sends
// one whole frame per buffer; the dual-frequency camera one sub-image (a
// "phase sub-frame") per buffer, tagged with a 16-bit phase id whose low
// byte is buffer byte 364 and high byte buffer byte 368 (bytes inside the
// packed samples themselves). Each id names one sub-image (kPhaseSubFrames);
// the high byte names the frequency: 0 for pair 2, 1 for pair 1.
//
// Device types. The SDK's sensors and the second model's camera report 1
// for a single-frequency and 2 for a dual-frequency camera; the first
// sends frames of one sub-image, the second of four, and their raw stream
// profiles are 2w x 2h and 2w x 8h samples. The library's DeviceType (its
// Init argument, kvapi::MIREL 1, kvapi::MIREL_LIKE 2 and kvapi::OSKEN_TOF 4
// in the public header) is a numbering of its own.
//
// Everything here is a compile-time constant: the depth loops read the
// roles and the sub-image order in their innermost loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"

namespace kvcommon {
namespace rawframe {

// ---------------------------------------------------------------- samples

inline constexpr uint16_t kSaturatedSample = 1023;
// Samples per depth pixel along a row and along a column of a sub-image.
inline constexpr int kBlockSide = 2;
inline constexpr int kSamplesPerBlock = kBlockSide * kBlockSide;
// The first depth row that is computed; the sample rows above it are empty.
inline constexpr int kFirstPixelRow = 2;

// ---------------------------------------------------------------- sub-images

inline constexpr int kSingleSubImages = 1;
inline constexpr int kDualSubImages = 4;

// The two sub-images of one modulation frequency.
struct SubImagePair {
  int a;
  int b;
};
inline constexpr SubImagePair kPair2{0, 1};  // m_freq2, 100 MHz by default
inline constexpr SubImagePair kPair1{2, 3};  // m_freq1, 80 MHz by default

// The pair a dual-frequency sub-image does not belong to.
constexpr SubImagePair OtherPair(int subImage) {
  return (subImage == kPair1.a || subImage == kPair1.b) ? kPair2 : kPair1;
}

// Samples (words) per depth pixel in a single- or dual-frequency frame: 4
// or 16.
constexpr int SamplesPerPixel(bool dualFrequency) {
  return dualFrequency ? kDualSubImages * kSamplesPerBlock : kSingleSubImages * kSamplesPerBlock;
}

// The helpers that the depth loops use are always inlined, also without
// optimisation: the loops' vector form is compiled once per instruction set,
// and a copy of a shared function emitted there might be the one the linker
// keeps for every caller.
//
// Samples of one sub-image and of a whole frame for a depth image of
// width x height.
[[gnu::always_inline]] constexpr size_t SubImageSamples(size_t width, size_t height) {
  return kSamplesPerBlock * width * height;
}
constexpr size_t FrameSamples(bool dualFrequency, size_t width, size_t height) {
  return SamplesPerPixel(dualFrequency) * width * height;
}
// Samples from one sample row of a sub-image to the next (its row stride),
// for depth images `width` pixels wide.
[[gnu::always_inline]] constexpr size_t SubImageStride(size_t width) { return kBlockSide * width; }
// Where the blocks of depth row `row` begin in a sub-image: the index of the
// first sample of their top sample row.
[[gnu::always_inline]] constexpr size_t BlockRowStart(size_t row, size_t width) {
  return kBlockSide * row * SubImageStride(width);
}
// Where the block of depth column `column` begins within a sample row.
[[gnu::always_inline]] constexpr size_t BlockColumnStart(size_t column) { return kBlockSide * column; }

// ---------------------------------------------------------------- roles

// Roles s0..s3 of a block per FlipMode (index 0 to 3), as (row, column)
// offsets inside the block.
inline constexpr int kRoles[4][4][2] = {
    {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
    {{1, 0}, {0, 0}, {0, 1}, {1, 1}},
    {{0, 1}, {1, 1}, {1, 0}, {0, 0}},
    {{1, 1}, {0, 1}, {0, 0}, {1, 0}},
};

// ---------------------------------------------------------------- temperature

// Frame indices of the two temperature words: the high and the low part of
// the reading.
struct TemperatureWords {
  size_t high;
  size_t low;
  // Samples a frame needs to hold both.
  constexpr size_t End() const { return (high > low ? high : low) + 1; }
};
// First model (DeviceType 1 and 2): T = ((high * 256 + low) - 296) / 5.4 + 25.
inline constexpr TemperatureWords kMirelTemperature{188, 190};
// Second model (DeviceType 4): T = high + low / 256 degrees.
inline constexpr TemperatureWords kOskenTemperature{26, 28};
// A temperature word's value is the sample's upper 8 bits.
inline constexpr int kTemperatureShift = 2;

// ---------------------------------------------------------------- sensor modes

// A camera's sensor mode is the size of one sub-image, twice the depth size.
// The wide mode carries 640x480 depth (both models); every other mode
// carries 320x240.
inline constexpr uint32_t kWideModeWidth = kBlockSide * 640;

// ---------------------------------------------------------------- first-model camera

// The capture library's video format code of raw phase data (the format of
// SonixCam_ResolutionInfo); modes of any other format are not used.
inline constexpr uint32_t kCaptureRawFormat = 3;

// Bytes of one packed sample in a camera buffer: one little-endian word.
inline constexpr size_t kPackedSampleBytes = 2;

// A sample from the little-endian 16-bit word of its two bytes: the first
// byte's bits move up by 2, the second byte's low 2 bits come down by 8.
constexpr uint16_t UnpackSampleWord(uint16_t word) {
  return static_cast<uint16_t>(((word << 2) & 0x3fc) | ((word >> 8) & 3));
}
// The word whose two bytes carry a sample (0 to 1023) as the camera packs it.
constexpr uint16_t PackSampleWord(uint16_t sample) {
  return static_cast<uint16_t>(((sample >> 2) & 0xff) | ((sample & 3) << 8));
}

// The sample in the kPackedSampleBytes bytes at packed.
constexpr uint16_t UnpackSample(const uint8_t* packed) { return UnpackSampleWord(load_le16(packed)); }

// Packs a sample (0 to 1023) into its two bytes as the camera does.
inline void PackSample(uint16_t sample, uint8_t* out) { store_le16(PackSampleWord(sample), out); }

// The phase id of a dual-frequency sub-frame: buffer bytes 364 (low) and 368
// (high), a little-endian word whose two bytes lie apart.
inline constexpr size_t kPhaseIdLowByte = 364;
inline constexpr size_t kPhaseIdHighByte = 368;
// Bytes a buffer needs to carry its phase id.
inline constexpr size_t kPhaseIdEnd = (kPhaseIdLowByte > kPhaseIdHighByte ? kPhaseIdLowByte : kPhaseIdHighByte) + 1;

inline uint16_t ReadPhaseId(const uint8_t* buffer) {
  const uint8_t word[2] = {buffer[kPhaseIdLowByte], buffer[kPhaseIdHighByte]};
  return load_le16(word);
}
inline void WritePhaseId(uint16_t id, uint8_t* buffer) {
  uint8_t word[2];
  store_le16(id, word);
  buffer[kPhaseIdLowByte] = word[0];
  buffer[kPhaseIdHighByte] = word[1];
}

// The four phase ids and the sub-image each one fills.
struct PhaseSubFrame {
  uint16_t id;
  int subImage;
};
inline constexpr PhaseSubFrame kPhaseSubFrames[kDualSubImages] = {
    {16, kPair2.a},
    {27, kPair2.b},
    {272, kPair1.a},
    {283, kPair1.b},
};

// Sub-image of a phase id; -1 for any other id.
constexpr int SubImageOfPhaseId(uint16_t id) {
  for (const PhaseSubFrame& p : kPhaseSubFrames) {
    if (p.id == id) return p.subImage;
  }
  return -1;
}
// Phase id of a sub-image (0 to 3).
constexpr uint16_t PhaseIdOfSubImage(int subImage) {
  for (const PhaseSubFrame& p : kPhaseSubFrames) {
    if (p.subImage == subImage) return p.id;
  }
  return 0;
}

// ---------------------------------------------------------------- device types

// What a sensor's get_device_type and the second model's camera report.
inline constexpr int kSingleFrequencyDevice = 1;
inline constexpr int kDualFrequencyDevice = 2;

// ---------------------------------------------------------------- raw stream profile

// The SDK's raw stream profile counts samples. Its width is a sub-image's
// (2w for depth images of w x h); its height is that of the frame's
// sub-images stacked one under the other: 2h for a single-frequency device,
// 8h for a dual-frequency one. A camera is set up for one sub-image, and the
// first model's dual-frequency camera sends one sub-image per buffer. Since
// the profile and a sub-image share their width, the rule that gives the
// profile's rows from a sub-image's also gives its samples.

// Sub-images a raw stream profile stacks for a device type; 0 for a type
// that has none.
constexpr size_t StackedSubImages(int deviceType) {
  return deviceType == kSingleFrequencyDevice ? kSingleSubImages
         : deviceType == kDualFrequencyDevice ? kDualSubImages
                                              : 0;
}
// The raw profile's rows (or samples) for sub-images of subImage rows (or
// samples); 0 for a type without raw profile.
constexpr size_t StackSubImages(int deviceType, size_t subImage) { return StackedSubImages(deviceType) * subImage; }
// The inverse: one sub-image's rows (or samples) of a raw profile of stacked
// rows (or samples); 0 for a type without raw profile.
constexpr size_t UnstackSubImages(int deviceType, size_t stacked) {
  return StackedSubImages(deviceType) == 0 ? 0 : stacked / StackedSubImages(deviceType);
}

}  // namespace rawframe
}  // namespace kvcommon
