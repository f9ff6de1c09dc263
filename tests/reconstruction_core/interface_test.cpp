// The interface's calling contract, the calibration record as a value, the
// instance and its simple accessors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core_test_support.h"

namespace {

using kvapi::CalibrationRecord;
using kvapi::Reconstruction;

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte
// offset of its entry in the table of operations.
template <typename F>
std::ptrdiff_t SlotOf(F member) {
  // An Itanium member function pointer is a function word plus an adjustment word.
  static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t), "Itanium member pointer");
  std::uintptr_t words[2];
  // memcpy reads the pointer's bytes without breaking aliasing rules.
  std::memcpy(words, &member, sizeof words);
  // A virtual entry is stored as an odd value because table offsets are multiples of the pointer
  // size, while a plain function address would be aligned.
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual operation";
  // For example, 1 + 16 on a 64-bit build gives slot 2.
  return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

TEST(ReconstructionInterface, OperationsSitInTheirFixedSlots) {
  // The slots follow declaration order and must not move, because callers reach the operations by
  // slot number.
  EXPECT_EQ(SlotOf(&Reconstruction::GetVersion), 0);
  EXPECT_EQ(SlotOf(&Reconstruction::Init), 1);
  EXPECT_EQ(SlotOf(&Reconstruction::DepthToPointCloud), 2);
  EXPECT_EQ(SlotOf(&Reconstruction::RawToIR), 3);
  EXPECT_EQ(SlotOf(&Reconstruction::RawToDepth), 4);
  EXPECT_EQ(SlotOf(&Reconstruction::DepthToColorImage), 5);
  EXPECT_EQ(SlotOf(&Reconstruction::RegisterDepthColor), 6);
  EXPECT_EQ(SlotOf(&Reconstruction::GetIntrinsics), 7);
  EXPECT_EQ(SlotOf(&Reconstruction::GetDistanceRange), 8);
  EXPECT_EQ(SlotOf(&Reconstruction::SetDistanceRange), 9);
  EXPECT_EQ(SlotOf(&Reconstruction::GetDefaultDistanceRange), 10);
  EXPECT_EQ(SlotOf(&Reconstruction::GetColorTable), 11);
  EXPECT_EQ(SlotOf(&Reconstruction::SetFlipMode), 12);
  EXPECT_EQ(SlotOf(&Reconstruction::GetFilterEnabled), 13);
  EXPECT_EQ(SlotOf(&Reconstruction::SetFilterEnabled), 14);
  EXPECT_EQ(SlotOf(&Reconstruction::ApplyFilter), 15);
  EXPECT_EQ(SlotOf(&Reconstruction::SetFilterParams), 16);
  EXPECT_EQ(SlotOf(&Reconstruction::GetFilterParams), 17);
  EXPECT_EQ(SlotOf(&Reconstruction::GetFilterList), 18);
  EXPECT_EQ(SlotOf(&Reconstruction::WriteCalibration), 19);
  EXPECT_EQ(SlotOf(&Reconstruction::Undistort), 20);
}

TEST(ReconstructionInterface, HasNoVirtualDestructorAndNoData) {
  // Without a virtual destructor, no destructor entries occupy the table, so GetVersion takes slot
  // 0.
  EXPECT_FALSE(std::has_virtual_destructor<Reconstruction>::value);
  EXPECT_TRUE(std::is_abstract<Reconstruction>::value);
  EXPECT_EQ(sizeof(Reconstruction), sizeof(void*));  // the table pointer only
}

TEST(ReconstructionInterface, InstanceTableReachesTheImplementation) {
  // A call through the table slot the SDK uses lands in the implementation.
  Reconstruction* r = Reconstruction::CreateInstance();
  using GetVersionFn = void (*)(Reconstruction*, std::string&);
  // The first word of the object is the table address.
  void** table = *reinterpret_cast<void***>(r);
  std::string version = "old text";
  // Calls slot 0 as a plain function with the object as its first argument, the way an Itanium
  // virtual call passes this.
  reinterpret_cast<GetVersionFn>(table[0])(r, version);
  EXPECT_EQ(version, "v1.7.2.0_202302161730");
  using SetRangeFn = void (*)(Reconstruction*, int, int);
  // Slot 9 is SetDistanceRange; the values it stored are read back through an ordinary virtual
  // call.
  reinterpret_cast<SetRangeFn>(table[9])(r, 11, 22);
  int lo = 0, hi = 0;
  r->GetDistanceRange(&lo, &hi);
  EXPECT_EQ(lo, 11);
  EXPECT_EQ(hi, 22);
}

// Byte ranges of the record around the serial text (the record has no padding).
bool SameNumbers(const CalibrationRecord& a, const CalibrationRecord& b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  // Skips serialNumber and assumes it ends where depth begins; the string's bytes hold pointers
  // and cannot be compared.
  const size_t afterSerial = offsetof(CalibrationRecord, depth);
  return std::memcmp(pa, pb, offsetof(CalibrationRecord, serialNumber)) == 0 &&
         std::memcmp(pa + afterSerial, pb + afterSerial, sizeof(CalibrationRecord) - afterSerial) == 0;
}

TEST(CalibrationRecordValue, DefaultRecordCopiesBackAsZero) {
  CalibrationRecord zero;
  // Everything from depth onward is zeroed, which is what the defaults are expected to equal.
  std::memset(static_cast<void*>(&zero.depth), 0, sizeof(CalibrationRecord) - offsetof(CalibrationRecord, depth));
  CalibrationRecord a;
  // Copy construction, then assignment back, both through the record's own copy operations.
  CalibrationRecord b(a);
  a = b;
  EXPECT_TRUE(SameNumbers(a, zero));
  EXPECT_TRUE(a.serialNumber.empty());
  EXPECT_EQ(a.otherOffset5[255], 0.f);
}

TEST(CalibrationRecordValue, CopyAssignmentCopiesEveryFieldAndLeavesTheSource) {
  CalibrationRecord src = kvtest::CleanCalibration();
  src.serialNumber = "ABCDEFGHIJ0123456789";  // beyond the short-string buffer
  src.wigglingError80Count = 2;
  src.wigglingError80[200] = 3.5f;  // beyond the count: copied all the same
  src.otherOffset5[255] = -1.f;
  src.depthOffset = -12;
  CalibrationRecord dst;
  dst.serialNumber = "X";
  dst = src;
  EXPECT_EQ(dst.serialNumber, "ABCDEFGHIJ0123456789");
  EXPECT_TRUE(SameNumbers(dst, src));
  EXPECT_EQ(src.serialNumber, "ABCDEFGHIJ0123456789");
  // Distinct buffers show that the string was copied in depth.
  EXPECT_NE(dst.serialNumber.data(), src.serialNumber.data());

  CalibrationRecord& alias = dst;
  dst = alias;  // self-assignment
  EXPECT_EQ(dst.serialNumber, "ABCDEFGHIJ0123456789");
  EXPECT_TRUE(SameNumbers(dst, src));
}

TEST(ReconstructionInstance, CreateInstanceReturnsOneConstructedInstance) {
  auto* a = Reconstruction::CreateInstance();
  auto* b = Reconstruction::CreateInstance();
  // CreateInstance returns the same object each time.
  EXPECT_EQ(a, b);
  EXPECT_NE(dynamic_cast<kvapi::ReconstructionImpl*>(a), nullptr);
  int lo = -1, hi = -1;
  a->GetDistanceRange(&lo, &hi);
  // Before any Init: range 0 to 7500, filter on, 640x480 and scale 1.
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 7500);
  bool on = false;
  a->GetFilterEnabled(&on);
  EXPECT_TRUE(on);
  const auto& impl = kvtest::Impl();
  EXPECT_FALSE(impl.m_initialised);
  EXPECT_EQ(impl.m_rayX, nullptr);
  EXPECT_EQ(impl.m_tableWidth, 0);
  EXPECT_EQ(impl.m_width, 640);
  EXPECT_EQ(impl.m_height, 480);
  EXPECT_EQ(impl.m_scale, 1);
}

TEST(ReconstructionAccessors, DistanceRangesAreStoredUnchecked) {
  auto* r = Reconstruction::CreateInstance();
  int lo = -1, hi = -1;
  r->SetDistanceRange(100, 2000);
  r->GetDistanceRange(&lo, &hi);
  EXPECT_EQ(lo, 100);
  EXPECT_EQ(hi, 2000);
  r->GetDefaultDistanceRange(&lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 7500);
  r->SetDistanceRange(3000, 1000);  // crossed: kept as given
  r->GetDistanceRange(&lo, &hi);
  EXPECT_EQ(lo, 3000);
  EXPECT_EQ(hi, 1000);
}

TEST(ReconstructionAccessors, FlipAndFilterWordsAreStoredUnchecked) {
  auto* r = Reconstruction::CreateInstance();
  r->SetFlipMode(7);
  // m_flipMode is atomic, and 7 is stored as given.
  EXPECT_EQ(kvtest::Impl().m_flipMode.load(), 7);
  r->SetFilterEnabled(false);
  bool on = true;
  r->GetFilterEnabled(&on);
  EXPECT_FALSE(on);
}

TEST(ReconstructionAccessors, GetVersionReplacesTheText) {
  std::string version = "something long that must disappear";
  Reconstruction::CreateInstance()->GetVersion(version);
  EXPECT_EQ(version, "v1.7.2.0_202302161730");
}

TEST(ReconstructionAccessors, GetIntrinsicsReadsTheArgumentRecord) {
  CalibrationRecord c = kvtest::CleanCalibration();
  c.depth.reserved0 = 5;
  c.depth.k1 = 0.25f;
  c.depth.width = 320;
  c.color.fx = 900.f;
  c.color.width = 1280;
  c.color.height = 720;
  c.color.reserved1 = 9;
  kvapi::IntrinsicsRecord depth, color;
  Reconstruction::CreateInstance()->GetIntrinsics(&depth, &color, c);
  // Reserved fields come out 0 even though the record holds 5 and 9.
  EXPECT_EQ(depth.reserved0, 0);
  EXPECT_EQ(depth.k1, 0.25f);
  EXPECT_EQ(depth.fx, 560.f);
  EXPECT_EQ(depth.width, 640);  // m_width, not the record's
  EXPECT_EQ(depth.height, 480);
  EXPECT_EQ(color.reserved1, 0);
  EXPECT_EQ(color.fx, 900.f);
  // The colour size comes from the record itself.
  EXPECT_EQ(color.width, 1280);
  EXPECT_EQ(color.height, 720);
}

}  // namespace
