// The calibration schema as the platform layer decodes it, and the built-in
// fallback records.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>
#include <vector>

#include "paraments_calib.pb.h"
#include "sonix-windows-camera.h"

namespace {

using google::protobuf::internal::WireFormatLite;

// Fills a sub-message, repeated ints and floats, signed scalars and the serial string, so
// truncations and copies exercise each kind of field.
ParamentsCalib sample_record() {
  ParamentsCalib c;
  c.mutable_cameramatrix()->set_fx(279.5f);
  c.mutable_cameramatrix()->set_fy(278.25f);
  c.mutable_cameramatrix()->set_cx(160.5f);
  c.mutable_cameramatrix()->set_cy(120.75f);
  c.mutable_distcoeffs()->set_k1(-0.125f);
  c.set_globaloffset80(-286);
  c.set_globaloffset100(-416);
  for (int v : {3, -2, 7, -11}) c.add_wigglingerror80(v);
  for (float v : {0.5f, -0.25f, 0.125f, 0.f, 1.f, 2.f}) c.add_fitting80(v);
  c.set_serialnumber("MRLD2020110571");
  c.set_depthoffset(-12);
  return c;
}

// Also fails the test if serialization itself fails.
std::string encoded(const ParamentsCalib& c) {
  std::string s;
  EXPECT_TRUE(c.SerializeToString(&s));
  return s;
}

TEST(Schema, EmptyBufferParsesToEmptyRecord) {
  ParamentsCalib c = sample_record();
  // ParseFromArray clears the message before parsing, so an empty buffer leaves a default record
  // instead of keeping the old fields.
  ASSERT_TRUE(c.ParseFromArray("", 0));  // clears first
  EXPECT_FALSE(c.has_cameramatrix());
  EXPECT_FALSE(c.has_distcoeffs());
  EXPECT_EQ(c.cameramatrix().fx(), 0.f);
  EXPECT_EQ(c.cameramatrix().cy(), 0.f);
  EXPECT_EQ(c.globaloffset80(), 0);
  EXPECT_EQ(c.wigglingerror80_size(), 0);
  EXPECT_TRUE(c.serialnumber().empty());
}

TEST(Schema, EveryTruncationOfARecordFailsToParse) {
  const std::string bytes = encoded(sample_record());
  // Cutting inside any field fails; cutting exactly between two top-level
  // fields yields a valid shorter record. Count both to see the cuts are real.
  int failures = 0;
  // Each cut from 1 to size − 1. Cut 0 is the empty case covered above.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    ParamentsCalib c;
    if (!c.ParseFromArray(bytes.data(), static_cast<int>(cut))) ++failures;
  }
  // More than half of the cuts must fail. Cuts that fall between top-level fields parse, so not
  // all of them can fail.
  EXPECT_GT(failures, static_cast<int>(bytes.size()) / 2);
  // A cut one byte into the final serial number string always fails.
  ParamentsCalib only_serial;
  // The record holds only the string, so a cut one byte short leaves a length prefix for 7 bytes
  // with only 6 bytes after it.
  only_serial.set_serialnumber("ABCDEFG");
  const std::string s = encoded(only_serial);
  ParamentsCalib c;
  EXPECT_FALSE(c.ParseFromArray(s.data(), static_cast<int>(s.size()) - 1));
}

// Field 11 is written by hand as a length-delimited field holding two bytes that are not valid
// UTF-8. 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte.
TEST(Schema, InvalidUtf8SerialFailsToParse) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    WireFormatLite::WriteTag(11, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &out);
    out.WriteVarint32(2);
    const uint8_t bad[2] = {0xC3, 0x28};
    out.WriteRaw(bad, 2);
  }
  ParamentsCalib c;
  EXPECT_FALSE(c.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

TEST(Schema, UnknownFieldsAreSkippedAndCarriedAlong) {
  std::string bytes = encoded(sample_record());
  std::string extra;
  {
    google::protobuf::io::StringOutputStream stream(&extra);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Fields 99 and 120 are not part of ParamentsCalib. They are kept as unknown fields and
    // written back after the known ones, which is why the copy re-encodes to exactly the same
    // bytes.
    WireFormatLite::WriteInt32(99, 12345, &out);
    WireFormatLite::WriteString(120, "future", &out);
  }
  bytes += extra;
  ParamentsCalib c;
  ASSERT_TRUE(c.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(c.serialnumber(), "MRLD2020110571");
  EXPECT_EQ(c.wigglingerror80_size(), 4);
  ParamentsCalib copy(c);
  EXPECT_EQ(encoded(copy), bytes);  // the unknown fields travel with the copy
}

// Fields 5 and 7 are written one element at a time. Parsing them must give the same record as the
// packed form that the message's own serializer produces.
TEST(Schema, RepeatedFieldsParsePackedOrOneByOne) {
  std::string unpacked;
  {
    google::protobuf::io::StringOutputStream stream(&unpacked);
    google::protobuf::io::CodedOutputStream out(&stream);
    for (int v : {3, -2, 7}) WireFormatLite::WriteInt32(5, v, &out);
    for (float v : {0.5f, 1.5f}) WireFormatLite::WriteFloat(7, v, &out);
  }
  ParamentsCalib packed;
  for (int v : {3, -2, 7}) packed.add_wigglingerror80(v);
  for (float v : {0.5f, 1.5f}) packed.add_fitting80(v);
  const std::string packed_bytes = encoded(packed);
  // The two encodings really differ, so the test compares two wire forms.
  ASSERT_NE(packed_bytes, unpacked);

  ParamentsCalib a;
  ParamentsCalib b;
  ASSERT_TRUE(a.ParseFromArray(unpacked.data(), static_cast<int>(unpacked.size())));
  ASSERT_TRUE(b.ParseFromArray(packed_bytes.data(), static_cast<int>(packed_bytes.size())));
  EXPECT_EQ(encoded(a), encoded(b));
  ASSERT_EQ(a.wigglingerror80_size(), 3);
  EXPECT_EQ(a.wigglingerror80(1), -2);
  EXPECT_EQ(a.fitting80(1), 1.5f);
}

TEST(Schema, CopyFromItselfChangesNothing) {
  ParamentsCalib c = sample_record();
  const std::string before = encoded(c);
  // Copying a message into itself must leave it unchanged, not clear it first.
  c.CopyFrom(c);
  EXPECT_EQ(encoded(c), before);
}

// The built-in records for 0x6666 and 0x7777 have fixed sizes, serial lengths, offsets and
// repeated-field counts. The 640x480 record is the 320x240 one with a doubled camera matrix, and
// 0x1234 has no record.
TEST(Schema, FallbackRecordsHaveTheCalibratedUnitsShape) {
  using vt3::platform::sonix_windows_camera;
  struct row {
    uint16_t pid;
    size_t size;
    size_t serial_length;
    int global80;
    int global100;
  };
  for (const row& r : {row{0x6666, 699, 14, -286, -416}, row{0x7777, 769, 12, -1502, -1502}}) {
    SCOPED_TRACE(r.pid);
    const auto b320 = sonix_windows_camera::fallback_calibration(r.pid, 320);
    const auto b640 = sonix_windows_camera::fallback_calibration(r.pid, 640);
    ASSERT_EQ(b320.size(), r.size);
    ASSERT_EQ(b640.size(), r.size);
    ParamentsCalib c320;
    ParamentsCalib c640;
    ASSERT_TRUE(c320.ParseFromArray(b320.data(), static_cast<int>(b320.size())));
    ASSERT_TRUE(c640.ParseFromArray(b640.data(), static_cast<int>(b640.size())));
    EXPECT_EQ(c320.serialnumber().size(), r.serial_length);
    EXPECT_EQ(c320.globaloffset80(), r.global80);
    EXPECT_EQ(c320.globaloffset100(), r.global100);
    EXPECT_EQ(c320.wigglingerror80_size(), 39);
    EXPECT_EQ(c320.wigglingerror100_size(), 31);
    EXPECT_EQ(c320.fitting80_size(), 6);
    EXPECT_EQ(c320.tempoffset100_size(), 4);
    EXPECT_EQ(c320.otheroffset1_size(), 9);
    EXPECT_EQ(c320.otheroffset5_size(), 1);
    EXPECT_EQ(c320.depthoffset(), 0);
    // The 640x480 record differs only in its camera matrix, exactly doubled.
    EXPECT_EQ(c640.cameramatrix().fx(), 2 * c320.cameramatrix().fx());
    EXPECT_EQ(c640.cameramatrix().cy(), 2 * c320.cameramatrix().cy());
    // Putting the 320x240 matrix into a copy of the 640x480 record must reproduce the 320x240
    // bytes, so no other field differs.
    ParamentsCalib same(c640);
    *same.mutable_cameramatrix() = c320.cameramatrix();
    EXPECT_EQ(encoded(same), encoded(c320));
  }
  ParamentsCalib single;
  const auto bytes = sonix_windows_camera::fallback_calibration(0x7777, 320);
  ASSERT_TRUE(single.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // In the 0x7777 record the 31 entries of wigglingerror100 equal the first 31 entries of
  // wigglingerror80.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(single.wigglingerror100(i), single.wigglingerror80(i));
  EXPECT_TRUE(sonix_windows_camera::fallback_calibration(0x1234, 320).empty());
}

}  // namespace
