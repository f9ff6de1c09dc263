// Frame composition of the simulated second-model camera: the scene seen by
// its depth camera (depth, infrared, raw phase samples) and by its colour
// camera (one JPEG), laid out as the camera sends them.
#include "oskencam_internal.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "kvcommon/raw_phase_frame.h"
#include "kvsim/calib_record.h"
#include "kvsim/tof_encoder.h"

namespace oskensim {

namespace proto = vt3::platform::osken;
namespace layout = kvcommon::rawframe;

namespace {

// Largest image side the camera accepts in a stream record.
constexpr int kMaxSide = 2048;
// The colour camera's full view; otherOffset1 holds its intrinsics.
constexpr int kColourFullWidth = 1920;
constexpr int kColourFullHeight = 1080;
constexpr double kColourFx = 1100.0;
constexpr double kColourFy = 1100.0;
constexpr double kColourCx = 959.5;
constexpr double kColourCy = 539.5;
constexpr int kJpegQuality = 92;
// Sizes whose renderings are kept; a host asking for more starts afresh.
constexpr size_t kKeptSizes = 8;
// The depth camera's focal length at 640x480. The reconstruction library takes
// a second-model focal length outside 336 to 416 (at 640x480) for one of the
// wrong scale and halves or doubles it, so the camera's lies inside.
constexpr double kDepthFocal640 = 380.0;

rgb colour_of(kvsim::SurfaceLabel label) {
  switch (label) {
    case kvsim::SurfaceLabel::Floor: return kFloorColour;
    case kvsim::SurfaceLabel::Side: return kBoxSideColour;
    case kvsim::SurfaceLabel::Top: return kBoxTopColour;
    default: return kNothingColour;
  }
}

// The scene as the colour camera sees it: the renderer always puts the camera
// above the floor origin, so the floor and the box move by the colour
// camera's offset instead. Its orientation is the depth camera's
// (kColourRotation is the identity).
kvsim::BoxScene colour_view(const kvsim::BoxScene& scene) {
  // Colour-camera centre in depth-camera coordinates: -R^T T with R = I.
  const double c[3] = {-kColourTranslation[0], -kColourTranslation[1], -kColourTranslation[2]};
  const double t = scene.tilt_deg * 3.14159265358979323846 / 180.0;
  // Depth-camera axes in floor coordinates (see kvsim/scene.h).
  const double ay[3] = {0.0, -std::cos(t), -std::sin(t)};
  const double az[3] = {0.0, std::sin(t), -std::cos(t)};
  // Colour-camera centre in floor coordinates (the x axes coincide).
  const double px = c[0];
  const double py = c[1] * ay[1] + c[2] * az[1];
  const double pz = scene.camera_height + c[1] * ay[2] + c[2] * az[2];
  kvsim::BoxScene moved = scene;
  moved.offset_x -= px;
  moved.offset_y -= py;
  moved.camera_height = pz;
  return moved;
}

void append_samples(std::vector<uint8_t>& out, const std::vector<uint16_t>& samples) {
  const size_t at = out.size();
  out.resize(at + samples.size() * proto::kImageSampleBytes);
  uint8_t* p = out.data() + at;
  for (uint16_t v : samples) {
    kvcommon::store_le16(v, p);
    p += proto::kImageSampleBytes;
  }
}

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgb_image, int width, int height) {
  std::vector<uint8_t> jpeg;
  tjhandle handle = tjInitCompress();
  if (!handle) return jpeg;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, rgb_image.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_422,
                  kJpegQuality, TJFLAG_ACCURATEDCT) == 0) {
    jpeg.assign(buffer, buffer + size);
  }
  tjFree(buffer);
  tjDestroy(handle);
  return jpeg;
}

}  // namespace

bool record_used(const stream_record& r) {
  return r.stream != 0 && r.width > 0 && r.height > 0 && r.width <= kMaxSide && r.height <= kMaxSide;
}

kvsim::PinholeCamera depth_camera(int width, int height) {
  kvsim::PinholeCamera cam;
  cam.width = width;
  cam.height = height;
  cam.fx = kDepthFocal640 * width / 640.0;
  cam.fy = kDepthFocal640 * width / 640.0;
  cam.cx = (width - 1) / 2.0;
  cam.cy = (height - 1) / 2.0;
  return cam;
}

kvsim::PinholeCamera colour_camera(int width, int height) {
  const double s = double(width) / kColourFullWidth;
  kvsim::PinholeCamera cam;
  cam.width = width;
  cam.height = height;
  cam.fx = kColourFx * s;
  cam.fy = kColourFy * s;
  cam.cx = kColourCx * s;
  cam.cy = kColourCy * s;
  return cam;
}

kvapi::CalibrationRecord factory_calibration(int depth_width, const std::string& serial) {
  const int w = depth_width == 320 ? 320 : 640;
  const int h = w * 3 / 4;
  const kvapi::IntrinsicsRecord depth = kvsim::intrinsics_record(depth_camera(w, h));
  kvapi::CalibrationRecord rec = kvsim::make_neutral_calibration(kvapi::OSKEN_TOF, depth, serial);
  rec.color = kvsim::intrinsics_record(colour_camera(kColourFullWidth, kColourFullHeight));
  std::copy(std::begin(kColourRotation), std::end(kColourRotation), rec.otherOffset2);
  std::copy(std::begin(kColourTranslation), std::end(kColourTranslation), rec.otherOffset3);
  rec.otherOffset4Count = 6;
  std::fill(rec.otherOffset4, rec.otherOffset4 + 6, 0.f);
  return rec;
}

std::vector<uint8_t> encoded_factory_calibration(int depth_width, const std::string& serial) {
  return kvsim::encode_calibration(factory_calibration(depth_width, serial));
}

std::vector<uint16_t> mirrored(const std::vector<uint16_t>& image, int width, int height, uint16_t flips) {
  return kvsim::mirrored(image, width, height, flips & kFlipVerticalBit, flips & kFlipHorizontalBit);
}

std::vector<uint8_t> render_colour(const kvsim::BoxScene& scene, int width, int height) {
  const kvsim::RenderedScene view = kvsim::render_scene(colour_view(scene), colour_camera(width, height));
  std::vector<uint8_t> image(size_t(width) * height * 3);
  for (size_t i = 0; i < view.label.size(); ++i) {
    const rgb c = colour_of(view.label[i]);
    image[3 * i] = c.r;
    image[3 * i + 1] = c.g;
    image[3 * i + 2] = c.b;
  }
  return image;
}

// ---------------------------------------------------------------- composer

const kvsim::RenderedScene& Composer::depth_view(int width, int height) {
  const auto key = std::make_pair(width, height);
  auto it = m_depth_views.find(key);
  if (it == m_depth_views.end() && m_depth_views.size() >= kKeptSizes) m_depth_views.clear();
  if (it == m_depth_views.end())
    it = m_depth_views.emplace(key, kvsim::render_scene(m_scene, depth_camera(width, height))).first;
  return it->second;
}

const std::vector<uint8_t>& Composer::jpeg(int width, int height) {
  const auto key = std::make_pair(width, height);
  auto it = m_jpegs.find(key);
  if (it == m_jpegs.end() && m_jpegs.size() >= kKeptSizes) m_jpegs.clear();
  if (it == m_jpegs.end())
    it = m_jpegs.emplace(key, encode_jpeg(render_colour(m_scene, width, height), width, height)).first;
  return it->second;
}

const std::vector<uint16_t>& Composer::raw(int width, int height, uint16_t device_type) {
  const auto key = std::make_pair(width, height);
  auto it = m_raws.find(key);
  if (it != m_raws.end()) return it->second;
  if (m_raws.size() >= kKeptSizes) m_raws.clear();
  // The raw record gives one sub-frame: twice the depth size.
  const bool dual = device_type == layout::kDualFrequencyDevice;
  const int w = width / layout::kBlockSide;
  const int h = height / layout::kBlockSide;
  const size_t sub_frame = size_t(width) * height;
  const bool known = (device_type == layout::kSingleFrequencyDevice || dual) && w > 0 && h > 0;
  std::vector<uint16_t> samples(sub_frame * (dual ? layout::kDualSubImages : layout::kSingleSubImages), 0);
  if (known) {
    kvsim::TofEncoderConfig cfg;
    cfg.device_type = kvapi::OSKEN_TOF;
    cfg.stream_mode = dual ? kvapi::KV_TOF_D : kvapi::KV_TOF_S;
    cfg.width = w;
    cfg.height = h;
    const kvsim::PinholeCamera cam = depth_camera(w, h);
    cfg.fx = float(cam.fx);
    cfg.fy = float(cam.fy);
    cfg.cx = float(cam.cx);
    cfg.cy = float(cam.cy);
    const kvsim::RenderedScene& view = depth_view(w, h);
    const kvsim::TofEncoder encoder(cfg);
    // The signal the phases carry: the scene's infrared levels, four times
    // brighter, so that even the dim floor leaves the phase fine enough for
    // whole millimetres.
    std::vector<uint16_t> signal(view.ir.size());
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = uint16_t(std::min(4 * view.ir[i], 2000));
    if (encoder.frame_samples() == samples.size()) samples = encoder.encode(view.depth, signal);
  }
  return m_raws.emplace(key, std::move(samples)).first->second;
}

std::vector<uint8_t> Composer::compose(const frame_inputs& in) {
  std::vector<uint8_t> frame;
  const format& f = in.fmt;
  const bool raw_mode = record_used(f.raw);
  if (raw_mode) {
    append_samples(frame, raw(f.raw.width, f.raw.height, in.device_type));
  } else {
    if (record_used(f.depth)) {
      const kvsim::RenderedScene& v = depth_view(f.depth.width, f.depth.height);
      append_samples(frame, mirrored(v.depth, v.width, v.height, in.flips));
    }
    if (record_used(f.ir)) {
      const kvsim::RenderedScene& v = depth_view(f.ir.width, f.ir.height);
      append_samples(frame, mirrored(v.ir, v.width, v.height, in.flips));
    }
  }
  if (record_used(f.rgb)) {
    int w = f.rgb.width;
    int h = f.rgb.height;
    if (in.fault.jpeg_other_size) {
      const bool asked_720 = w == 1280 && h == 720;
      w = asked_720 ? 960 : 1280;
      h = asked_720 ? 540 : 720;
    }
    std::vector<uint8_t> image = jpeg(w, h);
    image.resize(image.size() - std::min<size_t>(image.size(), in.fault.truncated_jpeg_bytes));
    const uint32_t n = uint32_t(image.size());
    const size_t at = frame.size();
    frame.resize(at + proto::kColourOverheadBytes + n);
    kvcommon::store_le32(in.fault.length_past_frame ? n + 1 : n, frame.data() + at);
    std::copy(image.begin(), image.end(), frame.begin() + long(at + proto::kColourLengthBytes));
    kvcommon::store_le32(in.fault.wrong_trailer ? n + 1 : n, frame.data() + at + proto::kColourLengthBytes + n);
  }
  if (!raw_mode && !record_used(f.depth) && !record_used(f.ir) && !record_used(f.rgb))
    frame.assign(proto::kCarrierFrameBytes, 0);
  frame.resize(frame.size() - std::min<size_t>(frame.size(), in.fault.short_frame_bytes));
  return frame;
}

std::shared_ptr<const std::vector<uint8_t>> Composer::frame(const frame_inputs& in) {
  if (m_frame && in == m_frame_inputs) return m_frame;
  m_frame = std::make_shared<const std::vector<uint8_t>>(compose(in));
  m_frame_inputs = in;
  return m_frame;
}

}  // namespace oskensim
