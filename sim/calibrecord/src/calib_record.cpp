/*
 * Turns a kvapi::CalibrationRecord into the serialized bytes of one ParamentsCalib protobuf
 * message, and computes MD5 digests with Crypto++. encode_calibration fills the message field by
 * field: arrays that carry a count are clamped to 0..256 entries, fixed-size arrays are copied
 * whole, and the colour, rotation and translation groups are added only when they hold a non-zero
 * value. md5 does not depend on the encoder and hashes any byte range.
 */
#include "kvsim/calib_record.h"

#include <algorithm>
#include <string>

// Crypto++ places MD5 in its Weak namespace, which is usable only when this macro is defined
// before the header.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "sim_paraments_calib.pb.h"

namespace kvsim {
namespace {

bool any_nonzero(const float* values, int count) {
  return std::any_of(values, values + count, [](float v) { return v != 0.f; });
}

}  // namespace

std::vector<uint8_t> encode_calibration(const kvapi::CalibrationRecord& rec) {
  kvsim_pb::ParamentsCalib calib;
  auto* matrix = calib.mutable_cameramatrix();
  matrix->set_fx(rec.depth.fx);
  matrix->set_fy(rec.depth.fy);
  matrix->set_cx(rec.depth.cx);
  matrix->set_cy(rec.depth.cy);
  auto* dist = calib.mutable_distcoeffs();
  dist->set_k1(rec.depth.k1);
  dist->set_k2(rec.depth.k2);
  dist->set_p1(rec.depth.p1);
  dist->set_p2(rec.depth.p2);
  dist->set_k3(rec.depth.k3);
  calib.set_globaloffset80(static_cast<int32_t>(rec.globalOffset80));
  calib.set_globaloffset100(static_cast<int32_t>(rec.globalOffset100));
  // A count of 300 writes only the first 256 entries; a negative count writes none.
  const int wiggle80 = std::clamp(rec.wigglingError80Count, 0, 256);
  const int wiggle100 = std::clamp(rec.wigglingError100Count, 0, 256);
  for (int i = 0; i < wiggle80; ++i) calib.add_wigglingerror80(static_cast<int32_t>(rec.wigglingError80[i]));
  for (int i = 0; i < wiggle100; ++i) calib.add_wigglingerror100(static_cast<int32_t>(rec.wigglingError100[i]));
  for (float v : rec.fitting80) calib.add_fitting80(v);
  for (float v : rec.fitting100) calib.add_fitting100(v);
  for (float v : rec.tempOffset80) calib.add_tempoffset80(v);
  for (float v : rec.tempOffset100) calib.add_tempoffset100(v);
  calib.set_serialnumber(rec.serialNumber);
  calib.set_depthoffset(rec.depthOffset);
  for (float v : rec.fittingOffset80) calib.add_fitting80offset(v);
  for (float v : rec.fittingOffset100) calib.add_fitting100offset(v);
  // A zero colour fx leaves otherOffset1 empty instead of writing nine values.
  if (rec.color.fx != 0.f) {
    float colour[kvapi::kColorIntrinsicsValues];
    kvapi::ColorIntrinsicsToList(rec.color, colour);
    for (float v : colour) calib.add_otheroffset1(v);
  }
  // An all-zero group stays an empty repeated field rather than nine zeros; otherOffset3 is
  // handled the same way with its three values.
  if (any_nonzero(rec.otherOffset2, 9)) {
    for (float v : rec.otherOffset2) calib.add_otheroffset2(v);
  }
  if (any_nonzero(rec.otherOffset3, 3)) {
    for (float v : rec.otherOffset3) calib.add_otheroffset3(v);
  }
  const int other4 = std::clamp(rec.otherOffset4Count, 0, 256);
  const int other5 = std::clamp(rec.otherOffset5Count, 0, 256);
  for (int i = 0; i < other4; ++i) calib.add_otheroffset4(rec.otherOffset4[i]);
  for (int i = 0; i < other5; ++i) calib.add_otheroffset5(rec.otherOffset5[i]);
  std::string bytes;
  calib.SerializeToString(&bytes);
  // The serialized bytes are copied unchanged into the returned vector.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::array<uint8_t, 16> md5(const uint8_t* data, size_t length) {
  std::array<uint8_t, 16> digest{};
  CryptoPP::Weak::MD5 hash;
  hash.Update(data, length);
  hash.Final(digest.data());
  return digest;
}

}  // namespace kvsim
