// Digest and decoding of a calibration record's bytes, for both camera models.
#include "calib-record-bytes.h"

#include <cstdint>  // INT32_MAX

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

namespace vt3 {
namespace platform {

digest_bytes md5_of(const uint8_t* data, size_t size) {
  digest_bytes digest{};
  CryptoPP::Weak::MD5 hash;
  hash.Update(data, size);
  hash.Final(digest.data());
  return digest;
}

bool decode_record(const uint8_t* data, size_t size, ParamentsCalib* out) {
  ParamentsCalib record;
  if (size > static_cast<size_t>(INT32_MAX) || !record.ParseFromArray(data, static_cast<int>(size))) return false;
  out->Swap(&record);
  return true;
}

}  // namespace platform
}  // namespace vt3
