// Calibration records of the first model: EEPROM header, cache files,
// fallback records, the background download and the upload.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "platform_test_util.h"

namespace {

using namespace platform_test;
using vt3::platform::sonix_windows_camera;
using vt3::platform::stream_format;
namespace fs = std::filesystem;

// Computes the 16-byte MD5 digest of a byte vector with Crypto++'s MD5 class, which Crypto++ only
// exposes once CRYPTOPP_ENABLE_NAMESPACE_WEAK is defined before the header. The tests compare it
// with the digest the camera stores in each EEPROM header and puts in each cache file name.
std::vector<uint8_t> md5(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> d(16);
  CryptoPP::Weak::MD5 h;
  h.Update(bytes.data(), bytes.size());
  h.Final(d.data());
  return d;
}

// Writes each digest byte in decimal with no padding or separator, as cache file names expect. For
// example, {0, 1, …, 15} gives "0123456789101112131415", and a digest starting 200, 7, 2, 3, 4
// gives "2007234…". Different digests can therefore give the same text.
std::string digits(const std::vector<uint8_t>& digest) {
  std::string s;
  for (uint8_t b : digest) s += std::to_string(b);
  return s;
}

// Parses protobuf bytes into a ParamentsCalib and records a test failure without aborting if they
// don't parse, so callers still get a (possibly partial) record.
ParamentsCalib decode(const std::vector<uint8_t>& bytes) {
  ParamentsCalib c;
  EXPECT_TRUE(c.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return c;
}

// Serializes a record so two records can be compared as byte strings with EXPECT_EQ, which
// ParamentsCalib itself doesn't support.
std::string encoded(const ParamentsCalib& c) {
  std::string s;
  c.SerializeToString(&s);
  return s;
}

// Reads the whole file as raw bytes; a missing file yields an empty vector rather than an error.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Creates missing parent folders first, so tests can plant cache files before the camera has
// created "paraments".
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets a simulated camera with the dual model's calibration records, a camera object on
// it that is already opened, and a private working directory where the "paraments" cache folder
// appears.
class CalibStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeps requested by the platform layer are only counted in g_virtual_ms, so EEPROM transfers
    // and delays take no real time unless a test sets g_real_us.
    vt3::platform::set_sleep_hook(&counting_sleep);
    sonixsim::camera_config config;
    config.frame_interval_us = 2000;
    sonixsim::attach(config);
    // The expected records for both areas are taken from the simulator, so tests can compare
    // downloads, cache files and digests with them.
    record320 = sonixsim::calibration_record(sonixsim::model::dual, 320);
    record640 = sonixsim::calibration_record(sonixsim::model::dual, 640);
    cam = std::make_unique<sonix_windows_camera>(0x2222, 0x6666);
    ASSERT_EQ(cam->open_device(), 0);
  }
  // Stopping before destroying lets download threads that wait for streaming end. The simulator is
  // detached only after the camera is gone, so no thread touches it afterwards. g_real_us is reset
  // because several tests raise it.
  void TearDown() override {
    if (cam) cam->stop();
    cam.reset();  // waits for its download threads
    sonixsim::detach();
    vt3::platform::set_sleep_hook(nullptr);
    g_real_us = 0;
  }

  // Rebuilds the cache file name the camera should use: prefix, the simulated serial, "_", the
  // decimal digest digits of the record, then ".bin", inside workdir/paraments.
  fs::path cache_path(const char* prefix, const std::vector<uint8_t>& record) const {
    return workdir.path() / "paraments" /
           (std::string(prefix) + sonixsim::default_serial(sonixsim::model::dual) + "_" + digits(md5(record)) + ".bin");
  }

  // Downloads only start reading the EEPROM once streaming runs, so tests that expect a record to
  // arrive call this after get_calib_depth_*.
  void start_streaming(int raw_width, int raw_height) {
    const stream_format none;
    ASSERT_EQ(cam->set_format({static_cast<uint32_t>(raw_width), static_cast<uint32_t>(raw_height), 1}, none,
                              none, none),
              0);
    ASSERT_EQ(cam->start(&frames), 0);
  }

  // Decodes the built-in record for the fixture's product 0x6666. The camera hands this out while
  // its own record is missing, being downloaded or unusable.
  static ParamentsCalib fallback(int width) {
    return decode(sonix_windows_camera::fallback_calibration(0x6666, width));
  }

  // Declared first, so it is destroyed last: the cache folder outlives the camera and its threads.
  scoped_workdir workdir;
  std::vector<uint8_t> record320;
  std::vector<uint8_t> record640;
  frame_sink frames;
  calib_sink calibs;
  // Declared last, so it is destroyed before the sinks that its threads call back into.
  std::unique_ptr<sonix_windows_camera> cam;
};

// Building the path also creates the "paraments" folder under the current directory, which the
// check after it relies on.
TEST_F(CalibStorage, CachePathOfTheExample) {
  std::vector<uint8_t> digest(16);
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(cam->build_calib_cache_path("mirel_320_240_ABC_", digest.data()),
            (workdir.path() / "paraments" / "mirel_320_240_ABC_0123456789101112131415.bin").string());
  EXPECT_TRUE(fs::is_directory(workdir.path() / "paraments"));
  // 200 and 7 followed by the bytes 2, 3, 4 run together as "2007234", which shows that there are
  // no separators and no zero padding.
  digest[0] = 200;
  digest[1] = 7;
  const std::string p = cam->build_calib_cache_path("x_", digest.data());
  EXPECT_NE(p.find("x_2007234"), std::string::npos) << p;
}

// Each character that a file name can't hold becomes one underscore, per byte: path separators,
// Windows-reserved characters, control bytes, DEL and every byte from 0x80 up. So the two-byte
// UTF-8 "é" turns into two underscores. Dots are kept, so "../.." only loses its slash.
TEST_F(CalibStorage, SerialCharactersThatCannotBeInAFileName) {
  struct row {
    std::string serial;
    std::string safe;
  };
  for (const row& r : {row{"ABC", "ABC"}, row{"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
                       row{std::string("x\x01y\x1f"), "x_y_"}, row{std::string("del\x7f"), "del_"},
                       row{std::string("hi\x80\xc3\xa9"), "hi___"}, row{"../..", ".._.."}, row{"", ""}}) {
    EXPECT_EQ(sonix_windows_camera::file_name_safe(r.serial), r.safe);
  }
}

TEST_F(CalibStorage, EmptySerialGivesTwoUnderscores) {
  // After this EEPROM write, the expected cache name has nothing between the size prefix's
  // trailing underscore and the digest's underscore.
  sonixsim::eeprom_write(255, {'#'});
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  const fs::path expected = workdir.path() / "paraments" / ("mirel_320_240__" + digits(md5(record320)) + ".bin");
  start_streaming(640, 480);
  ASSERT_TRUE(calibs.wait_for(320, 1));
  EXPECT_TRUE(fs::exists(expected));
}

// A cache file whose contents match the digest in its name is used as it is. The EEPROM data area
// is never read and the loaded flag is set at once.
TEST_F(CalibStorage, ValidCacheReadsNoEepromDataAndStartsNoDownload) {
  write_file(cache_path("mirel_320_240_", record320), record320);
  // Cleared after the file is planted, so the read count below covers only the call being tested.
  sonixsim::clear_bus_log();
  ParamentsCalib out;
  EXPECT_EQ(cam->get_calib_depth_320_240(&out, &calibs), 0);
  EXPECT_EQ(encoded(out), encoded(decode(record320)));
  EXPECT_FALSE(cam->calib_download_busy());
  // Counts only reads of the 320x240 data bytes, from 1024+24 up to but not including 3072; header
  // reads are not counted.
  EXPECT_EQ(eeprom_data_reads(1024), 0u);
  EXPECT_TRUE(cam->calib_320_240_loaded);
  // The file is validated read-only: unchanged afterwards.
  EXPECT_EQ(read_file(cache_path("mirel_320_240_", record320)), record320);

  // A second call hands out the member and only replaces the callback.
  sonixsim::clear_bus_log();
  // The second call must leave the bus untouched: the record already in the member is copied out
  // and only calib_callback is replaced.
  calib_sink other;
  ParamentsCalib again;
  EXPECT_EQ(cam->get_calib_depth_320_240(&again, &other), 0);
  EXPECT_TRUE(sonixsim::bus_log().empty());
  EXPECT_EQ(cam->calib_callback, &other);
  EXPECT_EQ(encoded(again), encoded(out));
}

// A cache file whose bytes no longer match the digest in its name is logged, deleted and replaced
// by the fallback, and a fresh download is queued.
TEST_F(CalibStorage, CorruptCacheIsDeletedAndADownloadStarts) {
  const fs::path path = cache_path("mirel_640_480_", record640);
  std::vector<uint8_t> bad = record640;
  // Flipping one bit of the first byte is enough to change the digest, while the name still
  // carries the old one.
  bad[0] ^= 0x40;
  write_file(path, bad);
  const std::vector<uint8_t> computed = md5(bad);
  const std::vector<uint8_t> stored = md5(record640);
  // Finds the first byte where the two digests differ, since the camera reports only that index
  // and those two bytes in hex.
  int index = 0;
  while (computed[index] == stored[index]) ++index;

  testing::internal::CaptureStdout();
  ParamentsCalib out;
  EXPECT_EQ(cam->get_calib_depth_640_480(&out, &calibs), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  // The expected line repeats the camera's format exactly, including the two spaces before the
  // first %x and the blank line after it.
  char expected[128];
  std::snprintf(expected, sizeof expected, "md5 verification fails: index:%d  %x  != %x \n\n", index, computed[index],
                stored[index]);
  EXPECT_NE(log.find("fun:get_calib_depth_640_480(414) "), std::string::npos) << log;
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(encoded(out), encoded(fallback(640)));
  EXPECT_TRUE(cam->calib_download_busy_640_480);
  EXPECT_TRUE(cam->calib_download_busy());
  // A flip is refused while the download runs.
  EXPECT_EQ(cam->set_flip_ver(1), -1);
  EXPECT_EQ(cam->get_flip_ver_hor_flag(), 0);
}

// A cache file three bytes short is caught by the digest check before parsing, because a truncated
// record might still parse.
TEST_F(CalibStorage, ShortCacheFileFailsTheDigest) {
  const fs::path path = cache_path("mirel_320_240_", record320);
  // Only the file is cut; its name still carries the digest of the full record.
  write_file(path, std::vector<uint8_t>(record320.begin(), record320.end() - 3));
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(encoded(out), encoded(fallback(320)));
}

// Without a cache, the call returns the fallback at once and queues a download. The download waits
// for streaming, reads the record's bytes one at a time, checks them against the header digest,
// writes the cache and calls back exactly once.
TEST_F(CalibStorage, FullDownloadWritesTheCacheAndCallsBackOnce) {
  // Starting values that show afterwards whether the download put the registers back or left its
  // own values.
  sonixsim::set_sensor_register(0x0340, 0x0123);
  sonixsim::set_sensor_register(0x0202, 0x0009);
  ParamentsCalib out;
  EXPECT_EQ(cam->get_calib_depth_320_240(&out, &calibs), 0);
  EXPECT_EQ(encoded(out), encoded(fallback(320)));  // streams with the fallback meanwhile
  EXPECT_TRUE(cam->calib_download_busy_320_240);
  EXPECT_EQ(eeprom_data_reads(1024), 0u);  // the download waits for streaming

  start_streaming(640, 480);
  ASSERT_TRUE(calibs.wait_for(320, 1));
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  {
    std::lock_guard<std::mutex> lock(calibs.m);
    EXPECT_EQ(calibs.calls320, 1);
    EXPECT_EQ(calibs.calls640, 0);
    EXPECT_EQ(encoded(calibs.last320), encoded(decode(record320)));
  }
  EXPECT_EQ(read_file(cache_path("mirel_320_240_", record320)), record320);
  // No temporary files left beside the cache file.
  EXPECT_EQ(std::distance(fs::directory_iterator(workdir.path() / "paraments"), fs::directory_iterator()), 1);
  // Each data byte is read exactly once: no retries and no second pass.
  EXPECT_EQ(eeprom_data_reads(1024), record320.size());
  // The read-out register is restored; the exposure gets its fixed value.
  EXPECT_EQ(sonixsim::sensor_register(0x0340), 0x0123);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 32);
  // Two writes to 0x0340: the first sets 0x0800 for the download, the second puts back 0x0123.
  const auto during = writes_to(0x10, 0x0340);
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0].data, (std::vector<uint8_t>{0x08, 0x00}));
  const auto exposure = writes_to(0x10, 0x0202);
  ASSERT_EQ(exposure.size(), 2u);
  EXPECT_EQ(exposure[0].data, (std::vector<uint8_t>{0x00, 14}));

  // The member now holds the camera's record; no second download.
  ParamentsCalib again;
  cam->get_calib_depth_320_240(&again, &calibs);
  EXPECT_EQ(encoded(again), encoded(decode(record320)));
  EXPECT_FALSE(cam->calib_download_busy());
  // The bus never had two transfers in flight, even though the download thread and streaming
  // shared it.
  EXPECT_EQ(sonixsim::max_concurrent_transfers(), 1);

  // The next camera object finds the cache.
  cam->stop();
  sonixsim::clear_bus_log();
  // A fresh object on the same serial finds the cache file written above and needs no EEPROM
  // reads.
  sonix_windows_camera next(0x2222, 0x6666);
  ParamentsCalib cached;
  next.get_calib_depth_320_240(&cached, nullptr);
  EXPECT_EQ(encoded(cached), encoded(decode(record320)));
  EXPECT_FALSE(next.calib_download_busy());
  EXPECT_EQ(eeprom_data_reads(1024), 0u);
}

// Queuing the 640x480 download must not replace or cancel the 320x240 one. Both finish, each
// writes its own cache file and each calls back once.
TEST_F(CalibStorage, DownloadOfBothSizesDoNotCancelEachOther) {
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  cam->get_calib_depth_640_480(&out, &calibs);
  EXPECT_TRUE(cam->calib_download_busy_320_240);
  EXPECT_TRUE(cam->calib_download_busy_640_480);
  start_streaming(640, 480);
  ASSERT_TRUE(calibs.wait_for(320, 1));
  ASSERT_TRUE(calibs.wait_for(640, 1));
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  EXPECT_EQ(read_file(cache_path("mirel_320_240_", record320)), record320);
  EXPECT_EQ(read_file(cache_path("mirel_640_480_", record640)), record640);
  std::lock_guard<std::mutex> lock(calibs.m);
  EXPECT_EQ(encoded(calibs.last640), encoded(decode(record640)));
  EXPECT_EQ(calibs.calls320, 1);
  EXPECT_EQ(calibs.calls640, 1);
}

// A stop during the EEPROM read cancels the download: nothing is cached, no callback is made, and
// the next get queues it again. This differs from a failed download, which
// Md5MismatchCachesNothing shows is not repeated.
TEST_F(CalibStorage, StopInTheMiddleOfADownload) {
  g_real_us = 1000;  // let the test see the download running
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  start_streaming(640, 480);
  // With 1 ms of real sleep per requested sleep, the test can catch the download after 20 data
  // bytes but well before the end.
  ASSERT_TRUE(wait_until([] { return eeprom_data_reads(1024) >= 20; }));
  EXPECT_EQ(cam->stop(), 0);
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  const size_t reads = eeprom_data_reads(1024);
  // Fewer reads than the record has bytes show the download really stopped partway through.
  EXPECT_LT(reads, record320.size());
  EXPECT_FALSE(fs::exists(cache_path("mirel_320_240_", record320)));
  EXPECT_EQ(calibs.calls320, 0);
  // The registers keep their download values: the camera was stopped.
  EXPECT_EQ(sonixsim::sensor_register(0x0340), 0x0800);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 14);
  // The fallback stays until the camera's own record is in: the next call
  // hands it out again and downloads again, and streaming completes it.
  g_real_us = 0;
  // The count for the repeated download starts here, so the later check proves the whole record
  // was read once more in full.
  sonixsim::clear_bus_log();
  ParamentsCalib again;
  cam->get_calib_depth_320_240(&again, &calibs);
  EXPECT_EQ(encoded(again), encoded(fallback(320)));
  EXPECT_TRUE(cam->calib_download_busy_320_240);
  start_streaming(640, 480);
  ASSERT_TRUE(calibs.wait_for(320, 1));
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  EXPECT_EQ(read_file(cache_path("mirel_320_240_", record320)), record320);
  EXPECT_EQ(eeprom_data_reads(1024), record320.size());
  {
    std::lock_guard<std::mutex> lock(calibs.m);
    EXPECT_EQ(calibs.calls320, 1);
    EXPECT_EQ(encoded(calibs.last320), encoded(decode(record320)));
  }
  // From then on the camera's own record, and no further download.
  cam->get_calib_depth_320_240(&again, &calibs);
  // The same call now hands out the record in the member, with no cache lookup and no new
  // download.
  EXPECT_EQ(encoded(again), encoded(decode(record320)));
  EXPECT_FALSE(cam->calib_download_busy());
  EXPECT_EQ(sonixsim::max_concurrent_transfers(), 1);
}

// A download still waiting for streaming must also end on stop. Otherwise the reset below would
// block on its thread.
TEST_F(CalibStorage, StopBeforeStreamingEndsTheWaitingDownload) {
  ParamentsCalib out;
  cam->get_calib_depth_640_480(&out, &calibs);
  EXPECT_TRUE(cam->calib_download_busy());
  cam->stop();
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  cam.reset();  // returns: the thread has ended
  // No 640x480 data byte was ever read: the wait ended before any transfer.
  EXPECT_EQ(eeprom_data_reads(3072), 0u);
}

// One wrong EEPROM data byte makes the computed digest differ from the header's digest. The
// download then logs, caches nothing, doesn't call back and is marked as done, so it is not
// repeated.
TEST_F(CalibStorage, Md5MismatchCachesNothing) {
  // Data starts 24 bytes after the area base, so this flips the lowest bit of data byte 5 in the
  // EEPROM only. record320 keeps the value the header's digest was computed over.
  sonixsim::eeprom_write(1024 + 24 + 5, {static_cast<uint8_t>(record320[5] ^ 1)});
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  testing::internal::CaptureStdout();
  start_streaming(640, 480);
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("fun:download_calib_data(801) md5 verification fails: index:"), std::string::npos) << log;
  // Passes whether the folder was never created or was created but left empty.
  EXPECT_FALSE(fs::exists(workdir.path() / "paraments") && !fs::is_empty(workdir.path() / "paraments"));
  EXPECT_EQ(calibs.calls320, 0);
  // A download that failed (unlike one that was cancelled) is not repeated.
  ParamentsCalib again;
  cam->get_calib_depth_320_240(&again, &calibs);
  EXPECT_EQ(encoded(again), encoded(fallback(320)));
  EXPECT_FALSE(cam->calib_download_busy());
}

// A failed read of data byte 100 ends the download with no cache file and no callback.
TEST_F(CalibStorage, FailedEepromReadsNeverReachTheCache) {
  sonixsim::fault_config faults;
  // 1024 + 24 + 100 is data byte 100 of the 320x240 area.
  faults.failing_eeprom_reads = {static_cast<uint16_t>(1024 + 24 + 100)};
  sonixsim::set_faults(faults);
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  start_streaming(640, 480);
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  EXPECT_FALSE(fs::exists(cache_path("mirel_320_240_", record320)));
  EXPECT_EQ(calibs.calls320, 0);
}

// The header is written to match the bytes (the cache name uses their digest), so only parsing can
// reject the record.
TEST_F(CalibStorage, UndecodableRecordIsNeitherCachedNorUsed) {
  // 0x0A is field 1 as a length-delimited field, and 0x20 claims 32 bytes while only 2 follow, so
  // parsing fails.
  const std::vector<uint8_t> garbage = {0x0A, 0x20, 0x0D, 0x00};  // sub-message longer than the record
  sonixsim::eeprom_write_calibration(1024, garbage);
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  start_streaming(640, 480);
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  EXPECT_FALSE(fs::exists(cache_path("mirel_320_240_", garbage)));
  EXPECT_EQ(calibs.calls320, 0);
  ParamentsCalib again;
  cam->get_calib_depth_320_240(&again, &calibs);
  EXPECT_EQ(encoded(again), encoded(fallback(320)));
}

// The record is written to the EEPROM with a matching header and planted as a cache file under its
// own digest, so the digest check passes and parsing is what fails.
TEST_F(CalibStorage, UndecodableCacheFileFallsBackWhole) {
  // Its digest matches the header, but it does not decode: never half-used.
  std::vector<uint8_t> garbage = record640;
  // Dropping the last byte cuts the final field, which makes the record fail to parse.
  garbage.resize(garbage.size() - 1);
  sonixsim::eeprom_write_calibration(3072, garbage);
  const fs::path path = cache_path("mirel_640_480_", garbage);
  write_file(path, garbage);
  ParamentsCalib out;
  cam->get_calib_depth_640_480(&out, &calibs);
  EXPECT_EQ(encoded(out), encoded(fallback(640)));
  EXPECT_FALSE(fs::exists(path));
}

// The header's two length bytes at base + 22 are little-endian. 0xFFFF (blank), 0 and 0x07E9 =
// 2025 are all rejected without a download, since data at base + 24 may hold at most 2024 bytes
// before the 640x480 header at 3072. The flag is still set, so later calls don't check the header
// again.
TEST_F(CalibStorage, BlankOrOversizedHeaderStartsNoDownload) {
  struct row {
    const char* what;
    std::vector<uint8_t> length_bytes;
  };
  // A new camera object for each row, because the loaded flag of an earlier object would skip the
  // header check.
  for (const row& r : {row{"blank", {0xFF, 0xFF}}, row{"zero", {0x00, 0x00}}, row{"past the area", {0xE9, 0x07}}}) {
    SCOPED_TRACE(r.what);
    sonixsim::eeprom_write(1024 + 22, r.length_bytes);
    sonix_windows_camera camera(0x2222, 0x6666);
    sonixsim::clear_bus_log();
    ParamentsCalib out;
    EXPECT_EQ(camera.get_calib_depth_320_240(&out, &calibs), 0);
    EXPECT_EQ(encoded(out), encoded(fallback(320)));
    EXPECT_FALSE(camera.calib_download_busy());
    EXPECT_EQ(eeprom_data_reads(1024), 0u);
    EXPECT_TRUE(camera.calib_320_240_loaded);
  }
  // The largest length that fits is accepted.
  sonixsim::eeprom_write(1024 + 22, {0xE8, 0x07});
  // 0x07E8 = 2024 exactly fills the area, so a download is queued. It is stopped before streaming
  // to end its thread.
  sonix_windows_camera camera(0x2222, 0x6666);
  ParamentsCalib out;
  camera.get_calib_depth_320_240(&out, &calibs);
  EXPECT_TRUE(camera.calib_download_busy());
  camera.stop();
}

// An unreadable header byte gives the fallback with no download.
TEST_F(CalibStorage, UnreadableHeaderStartsNoDownload) {
  sonixsim::fault_config faults;
  // 1024 + 3 lies inside the 16-byte digest at the start of the 320x240 header.
  faults.failing_eeprom_reads = {1024 + 3};
  sonixsim::set_faults(faults);
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  EXPECT_EQ(encoded(out), encoded(fallback(320)));
  EXPECT_FALSE(cam->calib_download_busy());
}

// With no callback, a download still completes and fills the member that the next call hands out.
TEST_F(CalibStorage, MissingCallbackIsSkipped) {
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, nullptr);
  start_streaming(640, 480);
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  ParamentsCalib again;
  cam->get_calib_depth_320_240(&again, nullptr);
  EXPECT_EQ(encoded(again), encoded(decode(record320)));
}

// When getcwd fails, no cache is looked up or written, yet the download still delivers the record.
TEST_F(CalibStorage, WithoutAWorkingDirectoryNothingIsCached) {
  const fs::path gone = workdir.path() / "gone";
  fs::create_directories(gone);
  {
    const kvtest::ScopedCurrentDir in_gone(gone);
    // Removing the current directory makes getcwd fail for the code under test, while the scope
    // guard can still return to the old directory.
    fs::remove(gone);
    testing::internal::CaptureStderr();
    ParamentsCalib out;
    cam->get_calib_depth_320_240(&out, &calibs);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("getcwd error"), std::string::npos);
    EXPECT_EQ(encoded(out), encoded(fallback(320)));
    start_streaming(640, 480);
    ASSERT_TRUE(calibs.wait_for(320, 1));  // the record still arrives
    ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  }
  // Nothing was created under the working directory either, even after a download.
  EXPECT_FALSE(fs::exists(workdir.path() / "paraments"));
}

// A downloaded record whose cache file cannot be written still arrives; the
// log line names the file and says why it was not written.
TEST_F(CalibStorage, UnwritableCacheSaysWhy) {
  // Each row puts something in the way of the cache file before a new camera starts. The printed
  // reason is the system's error text: a folder with the file's name gives "Is a directory", and a
  // plain file named "paraments" gives "Not a directory".
  struct row {
    const char* what;
    std::function<void()> block;  // what stands in the way
    std::string reason;
  };
  // Computed before the rows run, since every row expects this name in the log line.
  const fs::path path = cache_path("mirel_320_240_", record320);
  const row rows[] = {
      {"a folder with the file's name", [&] { fs::create_directories(path); }, "Is a directory"},
      {"a file with the folder's name",
       [&] { write_file(workdir.path() / "paraments", {}); }, "Not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears whatever the previous row left, so each obstacle is tested on its own.
    fs::remove_all(workdir.path() / "paraments");
    r.block();
    sonix_windows_camera camera(0x2222, 0x6666);
    ASSERT_EQ(camera.open_device(), 0);
    calib_sink received;
    ParamentsCalib out;
    testing::internal::CaptureStdout();
    camera.get_calib_depth_320_240(&out, &received);
    const stream_format none;
    ASSERT_EQ(camera.set_format({640, 480, 1}, none, none, none), 0);
    ASSERT_EQ(camera.start(&frames), 0);
    const bool arrived = received.wait_for(320, 1);
    ASSERT_TRUE(wait_until([&] { return !camera.calib_download_busy(); }));
    camera.stop();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(arrived);
    EXPECT_NE(printed.find("calibration cache file cannot be written: " + path.string() + " (" + r.reason + ")\n"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(fs::is_regular_file(path));
  }
}

// A product with no built-in record gets a cleared record: the "stale" serial is gone, so the
// record serializes to nothing.
TEST_F(CalibStorage, ProductWithoutFallbackGetsAnEmptyRecord) {
  sonix_windows_camera camera(0x2222, 0x1234);
  ParamentsCalib out;
  out.set_serialnumber("stale");
  camera.get_calib_depth_320_240(&out, nullptr);
  EXPECT_EQ(encoded(out), "");
  camera.stop();
}

// An upload writes one byte per bus transfer to the EEPROM at slave 0x50, starting at the area
// base. It writes the 24-byte header (MD5, six fixed bytes, little-endian length) and then the
// data.
TEST_F(CalibStorage, UploadWritesExactBytesAtExactAddresses) {
  std::vector<uint8_t> data(700);
  // A pattern that changes from byte to byte (i * 7 + 3, modulo 256), so a shifted or reordered
  // write shows up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  struct area {
    uint16_t base;
    bool w320;
  };
  for (const area& a : {area{1024, true}, area{3072, false}}) {
    sonixsim::clear_bus_log();
    const uint64_t before = g_virtual_ms;
    const int result = a.w320 ? cam->set_calib_depth_320_240(data.data(), static_cast<uint16_t>(data.size()))
                              : cam->set_calib_depth_640_480(data.data(), static_cast<uint16_t>(data.size()));
    EXPECT_EQ(result, 0);
    // At least 10 ms of requested sleep per byte written: 724 × 10 = 7240.
    EXPECT_GE(g_virtual_ms - before, 7240u);
    const auto log = sonixsim::bus_log();
    // 24 header bytes plus 700 data bytes give 724 transfers.
    ASSERT_EQ(log.size(), 724u);
    std::vector<uint8_t> expected = md5(data);
    // 0xBC, 0x02 is 700 in little-endian order.
    for (uint8_t b : {1, 2, 3, 4, 1, 0, 0xBC, 0x02}) expected.push_back(b);
    expected.insert(expected.end(), data.begin(), data.end());
    for (size_t i = 0; i < log.size(); ++i) {
      ASSERT_TRUE(log[i].write);
      ASSERT_EQ(log[i].slave, 0x50);
      ASSERT_EQ(log[i].address, a.base + i);
      ASSERT_EQ(log[i].data, std::vector<uint8_t>{expected[i]});
    }
    const auto rom = sonixsim::eeprom();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rom.begin() + a.base));
  }
  // The camera object's own record is not changed by an upload.
  EXPECT_FALSE(cam->calib_320_240_loaded);
}

// Uploads that would not fit in the area, that are empty, or that have no data pointer are refused
// before any bus traffic, and the refusal is printed.
TEST_F(CalibStorage, UploadThatDoesNotFitIsRefused) {
  std::vector<uint8_t> data(2025, 0x11);
  sonixsim::clear_bus_log();
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam->set_calib_depth_320_240(data.data(), static_cast<uint16_t>(data.size())), -1);
  EXPECT_EQ(cam->set_calib_depth_640_480(data.data(), static_cast<uint16_t>(data.size())), -1);
  // A length of zero is refused even though the pointer is valid.
  EXPECT_EQ(cam->set_calib_depth_640_480(data.data(), 0), -1);
  EXPECT_EQ(cam->set_calib_depth_640_480(nullptr, 10), -1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sonixsim::bus_log().empty());
  EXPECT_NE(log.find("does not fit"), std::string::npos);
  // 2024 bytes fill the 320x240 area up to the 640x480 header.
  data.resize(2024);
  EXPECT_EQ(cam->set_calib_depth_320_240(data.data(), static_cast<uint16_t>(data.size())), 0);
  const auto log2 = sonixsim::bus_log();
  // 24 + 2024 = 2048 writes, and the last one lands at 1024 + 2047 = 3071, just before the 640x480
  // header at 3072.
  ASSERT_EQ(log2.size(), 2048u);
  EXPECT_EQ(log2.back().address, 3071);
}

// An upload writes a header whose digest differs from any existing cache file, so the next object
// downloads the new bytes and delivers them unchanged.
TEST_F(CalibStorage, UploadedRecordIsDownloadedByTheNextCameraObject) {
  ParamentsCalib mine = decode(record320);
  mine.set_serialnumber("UPLOADED-1");
  mine.set_depthoffset(7);
  const std::string bytes = encoded(mine);
  cam->set_calib_depth_320_240(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
  // A new object, since the fixture's cam keeps nothing from the upload.
  sonix_windows_camera next(0x2222, 0x6666);
  ASSERT_EQ(next.open_device(), 0);  // as its sensor does first: the modes are listed
  ParamentsCalib out;
  next.get_calib_depth_320_240(&out, &calibs);
  ASSERT_TRUE(next.calib_download_busy());
  const stream_format none;
  ASSERT_EQ(next.set_format({640, 480, 1}, none, none, none), 0);
  ASSERT_EQ(next.start(&frames), 0);
  ASSERT_TRUE(calibs.wait_for(320, 1));
  EXPECT_EQ(encoded(calibs.last320), bytes);
  next.stop();
}

// The download shares the bus with the application's thread: exposure and
// flips, stop and start, all while the EEPROM is read byte by byte.
TEST_F(CalibStorage, DownloadRunsAlongsideTheApplication) {
  // Real sleeps of 500 µs and transfers of 30 µs each make the download take long enough to
  // overlap the loop below.
  g_real_us = 500;
  sonixsim::fault_config faults;
  // A bus transfer time that lets the application's register accesses and the download's EEPROM
  // reads try to run at the same time.
  faults.transfer_time_us = 30;
  sonixsim::set_faults(faults);
  ParamentsCalib out;
  cam->get_calib_depth_320_240(&out, &calibs);
  cam->get_calib_depth_640_480(&out, &calibs);
  start_streaming(640, 480);
  ASSERT_TRUE(wait_until([] { return eeprom_data_reads(1024) > 10; }));
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    cam->set_exposure(static_cast<uint16_t>(10 + i));
    uint16_t e = 0;
    cam->get_exposure(&e);
    // Vertical flips are refused while any download is busy. Counting the refusals proves that the
    // loop really overlapped the download.
    if (cam->set_flip_ver(i & 1) == -1) ++refused;
    cam->set_flip_hor((i >> 1) & 1);
    ParamentsCalib copy;
    cam->get_calib_depth_320_240(&copy, &calibs);
  }
  EXPECT_GT(refused, 0);
  cam->stop();
  ASSERT_TRUE(wait_until([&] { return !cam->calib_download_busy(); }));
  start_streaming(640, 480);
  ASSERT_TRUE(frames.wait_for_count(frames.count() + 3));
  cam->stop();
  // Even with application calls, stop and restart all mixed in, the bus never carried two
  // transfers at once.
  EXPECT_EQ(sonixsim::max_concurrent_transfers(), 1);
}

}  // namespace
