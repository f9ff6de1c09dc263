// The DEPTH, IR and RGBD views drawn without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "fakes.h"
#include "scene_camera.h"
#include "scene_util.h"
#include "views.h"

using namespace boxgauge;

namespace {

// Adds no members of its own to fakes::AppTest; the tests below read state, log, windows,
// frame_rate and the dump helpers without qualification.
class ViewTest : public fakes::AppTest {};

// Tests exact colour equality over the (2r+1) x (2r+1) square centred on p, so the default r = 1
// looks at 3 x 3 pixels; this allows for anti-aliased or rounded line positions. A cv::Point2f
// argument is converted to cv::Point by rounding.
bool has_colour_near(const cv::Mat& img, cv::Point p, const cv::Vec3b& c, int r = 1) {
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const cv::Point q(p.x + dx, p.y + dy);
      // Neighbours off the image are skipped, so a point on the border never reads outside the
      // matrix.
      if (q.inside(cv::Rect(0, 0, img.cols, img.rows)) && img.at<cv::Vec3b>(q) == c) return true;
    }
  return false;
}

// Counts exact matches of c inside area after clipping it to the image; an area wholly outside
// gives 0.
int count_colour(const cv::Mat& img, const cv::Rect& area, const cv::Vec3b& c) {
  int n = 0;
  const cv::Rect a = area & cv::Rect(0, 0, img.cols, img.rows);
  for (int y = a.y; y < a.y + a.height; ++y)
    for (int x = a.x; x < a.x + a.width; ++x) n += img.at<cv::Vec3b>(y, x) == c;
  return n;
}

// A measurement that fails at once (no depth at all).
void load_failing(VolumeMeasurement& vm, int w, int h) {
  // One all-zero buffer serves as both depth and IR. The cast comes before the multiply so the
  // product is formed in size_t, not int.
  std::vector<uint16_t> zeros(static_cast<size_t>(w) * h, 0);
  vm.set_depth_image(zeros.data(), w, h);
  vm.set_ir_image(zeros.data(), w, h);
}

// OpenCV pixels are BGR, so (0, 0, 255) is red and (255, 0, 0) is blue.
const cv::Vec3b kRed(0, 0, 255), kGreen(0, 255, 0), kBlue(255, 0, 0);

}  // namespace

// Min-max stretch: 100 maps to 0, 600 to 255, and 200 to 100 / 500 * 255 = 51. A flat image has no
// range, and the expectation is all zeros.
TEST_F(ViewTest, GreyConversionStretchesMinMax) {
  std::vector<uint16_t> ramp = {100, 200, 300, 400, 500, 600};
  const cv::Mat g = gray_image(ramp.data(), 3, 2);
  ASSERT_EQ(g.type(), CV_8UC1);
  EXPECT_EQ(g.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(g.at<uint8_t>(1, 2), 255);
  EXPECT_EQ(g.at<uint8_t>(0, 1), 51);  // (200 - 100) / 500 * 255
  std::vector<uint16_t> flat(6, 900);
  EXPECT_EQ(cv::countNonZero(gray_image(flat.data(), 3, 2)), 0);
}

// render_ir writes its clamp back into the caller's buffer: every value above 255 becomes 255,
// including the 300 fill and 65535. That leaves a constant image.
TEST_F(ViewTest, IrViewClampsItsBufferInPlace) {
  const int w = 640, h = 480;
  std::vector<uint16_t> ir(w * h, 300);
  ir[0] = 255;
  ir[1] = 256;
  ir[3] = 65535;
  VolumeMeasurement vm;
  load_failing(vm, w, h);
  testing::internal::CaptureStdout();
  const cv::Mat img = render_ir(ir.data(), w, h, vm);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ir[0], 255);
  EXPECT_EQ(ir[1], 255);
  EXPECT_EQ(ir[2], 255);
  EXPECT_EQ(ir[3], 255);
  EXPECT_EQ(ir[100], 255);
  ASSERT_EQ(img.type(), CV_8UC3);
  // All 255 after the clamp: min-max stretch of a constant image is black.
  EXPECT_EQ(img.at<cv::Vec3b>(100, 600), cv::Vec3b(0, 0, 0));
  // Crosshair and labels are always drawn, the figures only on success.
  EXPECT_EQ(img.at<cv::Vec3b>(240, 300), kGreen);
  EXPECT_EQ(img.at<cv::Vec3b>(225, 320), kGreen);
  EXPECT_TRUE(has_colour_near(img, cv::Point(320, 270), kGreen));  // circle bottom
  // Each rectangle covers one label's text; more than 20 red pixels shows the label was drawn even
  // though the measurement failed.
  EXPECT_GT(count_colour(img, cv::Rect(50, 25, 80, 16), kRed), 20);    // "LENGTH: "
  EXPECT_GT(count_colour(img, cv::Rect(320, 25, 60, 16), kRed), 20);   // "WIDTH: "
  EXPECT_GT(count_colour(img, cv::Rect(50, 445, 75, 16), kRed), 20);   // "HEIGHT: "
  // The area just right of "LENGTH: " is where a figure would go, so it must hold no red when
  // nothing was measured.
  EXPECT_EQ(count_colour(img, cv::Rect(136, 25, 60, 16), kRed), 0);    // no figure
  // Blue marks the box's bottom edges. With no measurement there is no outline, so no blue
  // anywhere.
  EXPECT_EQ(count_colour(img, cv::Rect(0, 0, w, h), kBlue), 0);        // no outline
}

// Checks the clamp boundary: 0, 254 and 255 are kept, while 256 and above become 255.
TEST_F(ViewTest, IrClampBoundary) {
  std::vector<uint16_t> ir = {0, 254, 255, 256, 1000, 65535};
  VolumeMeasurement vm;
  load_failing(vm, 3, 2);
  testing::internal::CaptureStdout();
  const cv::Mat img = render_ir(ir.data(), 3, 2, vm);  // overlay positions lie outside: clipped
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ir, (std::vector<uint16_t>{0, 254, 255, 255, 255, 255}));
  // After the clamp the range is 0..255, so the stretch maps values to themselves; index 1 (row 0,
  // column 1) keeps 254 in all three channels.
  EXPECT_EQ(img.at<cv::Vec3b>(0, 1), cv::Vec3b(254, 254, 254));
}

namespace {

// The red text pixels of an IR view image in a band of rows.
std::vector<cv::Point> red_in_rows(const cv::Mat& img, int first_row, int end_row) {
  // The row band is clipped to the image, so a band reaching past either edge is safe.
  std::vector<cv::Point> out;
  for (int y = std::max(first_row, 0); y < std::min(end_row, img.rows); ++y)
    for (int x = 0; x < img.cols; ++x)
      if (img.at<cv::Vec3b>(y, x) == kRed) out.push_back({x, y});
  return out;
}

// Labels drawn alone (failed measurement) and with the figures (the box at
// the same size), and the pixels the figures added.
struct IrOverlay {
  cv::Mat labels_only;
  cv::Mat with_figures;
  VolumeMeasurement vm;
};

// Renders a yawed box scene for a camera of width w and measures it with a fixed random seed, so
// results repeat. Each render_ir call gets its own copy of r.ir because render_ir clamps the
// buffer in place, and r is const. The labels-only image uses the same IR through a failing
// measurement, so the two images differ only by the figures and box outline.
IrOverlay ir_overlay_at(int w) {
  IrOverlay o;
  const kvsim::PinholeCamera cam = kvtest::camera_for(w);
  kvsim::BoxScene b;
  b.yaw_deg = 20.0;
  b.seed = 3;
  const kvsim::RenderedScene r = kvsim::render_scene(b, cam);
  std::vector<uint16_t> ir = r.ir;
  kvtest::set_intrinsics(o.vm, cam);
  o.vm.set_random_seed(77);
  o.vm.set_depth_image(r.depth.data(), r.width, r.height);
  o.vm.set_ir_image(ir.data(), r.width, r.height);
  o.with_figures = render_ir(ir.data(), r.width, r.height, o.vm);
  VolumeMeasurement failing;
  load_failing(failing, r.width, r.height);
  std::vector<uint16_t> ir2 = r.ir;
  o.labels_only = render_ir(ir2.data(), r.width, r.height, failing);
  return o;
}

}  // namespace

// The overlay is laid out for 640 x 480; at 320 x 240 (the single-frequency
// camera's only size) every label and figure must still be on the image, each
// figure after its label, in text of a readable size, and the crosshair at the
// image centre.
TEST_F(ViewTest, IrViewOverlayFollowsTheImageSize) {
  testing::internal::CaptureStdout();
  const IrOverlay full = ir_overlay_at(640);
  const IrOverlay quarter = ir_overlay_at(320);
  testing::internal::GetCapturedStdout();
  // A positive height shows the measurement succeeded at both sizes; without it no figures would
  // be drawn and every later check would be meaningless.
  ASSERT_GT(full.vm.box_height, 0.0f);
  ASSERT_GT(quarter.vm.box_height, 0.0f);

  for (const IrOverlay* o : {&full, &quarter}) {
    const int w = o->with_figures.cols, h = o->with_figures.rows;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The crosshair: its circle crosses the horizontal line left and right
    // of the image centre.
    EXPECT_EQ(o->labels_only.at<cv::Vec3b>(h / 2, w / 2 - w / 40), kGreen);
    EXPECT_EQ(o->labels_only.at<cv::Vec3b>(h / 2, w / 2 + w / 40), kGreen);

    // Top band: "LENGTH: " in the left half, "WIDTH: " from the middle on;
    // each figure lies after its label. Bottom band: "HEIGHT: " and its figure.
    const int band = h / 8;
    // Keeps the points whose x lies in the half-open range [x_from, x_to).
    const auto split = [&](const std::vector<cv::Point>& pts, int x_from, int x_to) {
      std::vector<cv::Point> in;
      for (const cv::Point& p : pts)
        if (p.x >= x_from && p.x < x_to) in.push_back(p);
      return in;
    };
    const std::vector<cv::Point> top_labels = red_in_rows(o->labels_only, 0, band);
    const std::vector<cv::Point> bottom_labels = red_in_rows(o->labels_only, h - band, h);
    std::vector<cv::Point> top_all = red_in_rows(o->with_figures, 0, band);
    std::vector<cv::Point> bottom_all = red_in_rows(o->with_figures, h - band, h);
    struct Pair {
      const char* name;
      std::vector<cv::Point> label, with_figure;
    } pairs[] = {
        {"length", split(top_labels, 0, w / 2 - 1), split(top_all, 0, w / 2 - 1)},
        {"width", split(top_labels, w / 2 - 1, w), split(top_all, w / 2 - 1, w)},
        {"height", bottom_labels, bottom_all},
    };
    for (const Pair& p : pairs) {
      SCOPED_TRACE(p.name);
      ASSERT_GT(p.label.size(), 20u) << "label not on the image";
      // The figure must add more than 20 red pixels beyond its label.
      ASSERT_GT(p.with_figure.size(), p.label.size() + 20) << "figure not on the image";
      const cv::Rect label = cv::boundingRect(p.label);
      std::vector<cv::Point> figure;
      // The figure is every red pixel of the full image that the labels-only image lacks. This is
      // a linear search per point, which is fine for a few hundred text pixels.
      for (const cv::Point& q : p.with_figure)
        if (std::find(p.label.begin(), p.label.end(), q) == p.label.end()) figure.push_back(q);
      const cv::Rect fig = cv::boundingRect(figure);
      // The figure may start up to 3 px inside the label's box, since glyph bounds are loose, but
      // no more than w / 40 past it: 16 px at 640 wide, 8 px at 320 wide.
      EXPECT_GE(fig.x, label.x + label.width - 3) << "figure overlaps its label";
      EXPECT_LE(fig.x, label.x + label.width + w / 40) << "figure far from its label";
      EXPECT_LE(fig.x + fig.width, w);
      // Readable: text of this font needs some 9 pixel rows (scaled down with
      // the image, it would be 7).
      EXPECT_GE(label.height, 9);
    }
  }
}

// The scene's box measures close to 400 x 300 x 200 within the given tolerances. The outline
// colours are green for the top edges, blue for the bottom edges and red for the verticals, each
// checked at an edge midpoint.
TEST_F(ViewTest, IrViewDrawsTheMeasuredBox) {
  const scene_util::Scene s = scene_util::box_scene();
  std::vector<uint16_t> ir = s.r.ir;
  VolumeMeasurement vm;
  scene_util::load(vm, s, ir.data());
  testing::internal::CaptureStdout();
  const cv::Mat img = render_ir(ir.data(), s.r.width, s.r.height, vm);
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(vm.top_corners_2d.size(), 4u);
  EXPECT_NEAR(vm.box_length, 400.0, 4.0);
  EXPECT_NEAR(vm.box_width, 300.0, 4.0);
  EXPECT_NEAR(vm.box_height, 200.0, 2.0);
  for (int i = 0; i < 4; ++i) {
    // Wrapping 3 to 0 closes the quadrilateral with the edge from corner 3 back to corner 0.
    const int j = (i + 1) % 4;
    const cv::Point2f top_mid = (vm.top_corners_2d[i] + vm.top_corners_2d[j]) * 0.5f;
    const cv::Point2f bottom_mid = (vm.bottom_corners_2d[i] + vm.bottom_corners_2d[j]) * 0.5f;
    const cv::Point2f vertical_mid = (vm.top_corners_2d[i] + vm.bottom_corners_2d[i]) * 0.5f;
    EXPECT_TRUE(has_colour_near(img, top_mid, kGreen)) << "top edge " << i;
    EXPECT_TRUE(has_colour_near(img, bottom_mid, kBlue)) << "bottom edge " << i;
    EXPECT_TRUE(has_colour_near(img, vertical_mid, kRed)) << "vertical edge " << i;
  }
  // The figures are the truncated measurements: the same text drawn on its own
  // lands on red pixels of the view.
  const struct {
    float value;
    cv::Point at;
  } figures[] = {{vm.box_length, {136, 40}}, {vm.box_width, {388, 40}}, {vm.box_height, {130, 460}}};
  for (const auto& f : figures) {
    // Redraws the figure alone with the same font, scale 0.6, thickness 2 and line type 8 on a
    // single-channel mask. Every pixel set in the mask must be red in the view.
    cv::Mat ref = cv::Mat::zeros(img.size(), CV_8UC1);
    cv::putText(ref, std::to_string(static_cast<int>(f.value)), f.at, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255),
                2, 8);
    int drawn = 0, red = 0;
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x)
        if (ref.at<uint8_t>(y, x)) {
          ++drawn;
          red += img.at<cv::Vec3b>(y, x) == kRed;
        }
    EXPECT_GT(drawn, 20);
    EXPECT_EQ(red, drawn) << f.value;
  }
}

// render_depth paints sampled top-plane pixels and the projected top corners white (255) on the
// greyscale depth.
TEST_F(ViewTest, DepthViewMarksTopPlaneAndCorners) {
  const scene_util::Scene s = scene_util::box_scene();
  VolumeMeasurement vm;
  scene_util::load(vm, s, s.r.ir.data());
  testing::internal::CaptureStdout();
  const cv::Mat img = render_depth(s.r.depth.data(), s.r.width, s.r.height, vm, cv::Point(-1, -1), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(img.type(), CV_8UC1);
  ASSERT_FALSE(vm.plane_pixels.empty());
  for (const cv::Point& p : vm.plane_pixels) {
    // plane_pixels holds the row in x and the column in y: the label index is row * width +
    // column, and at() takes (row, column).
    ASSERT_EQ(s.r.label[p.x * s.r.width + p.y], kvsim::SurfaceLabel::Top) << p;
    ASSERT_EQ(img.at<uint8_t>(p.x, p.y), 255) << p;
  }
  // Sparse: the pixel beside a plane pixel (not itself sampled) keeps the depth's grey.
  const cv::Point p = vm.plane_pixels[vm.plane_pixels.size() / 2];
  EXPECT_LT(img.at<uint8_t>(p.x + 1, p.y + 1), 255);
  // Corners, unlike plane_pixels, are image (x, y) points, rounded to the nearest pixel.
  for (const cv::Point2f& c : vm.top_corners_2d) EXPECT_EQ(img.at<uint8_t>(cv::Point(cvRound(c.x), cvRound(c.y))), 255);
}

// The depth ramps by column, so a read-out would show a value. A mouse point gives a read-out only
// when 0 < x < w and 0 < y < h; each tested point lies on or past an edge, so its image must match
// the no-mouse image exactly.
TEST_F(ViewTest, DepthReadoutOnlyStrictlyInside) {
  const int w = 640, h = 480;
  std::vector<uint16_t> depth(w * h);
  for (int i = 0; i < w * h; ++i) depth[i] = static_cast<uint16_t>(500 + (i % w));
  VolumeMeasurement vm;
  load_failing(vm, w, h);
  testing::internal::CaptureStdout();
  const cv::Mat none = render_depth(depth.data(), w, h, vm, cv::Point(-1, -1), 12);
  for (cv::Point p : {cv::Point(0, 0), cv::Point(0, 100), cv::Point(100, 0), cv::Point(640, 100), cv::Point(100, 480)}) {
    const cv::Mat m = render_depth(depth.data(), w, h, vm, p, 12);
    EXPECT_EQ(cv::norm(m, none, cv::NORM_INF), 0.0) << p;
  }
  // At (639, 100) the text starts at x = 480 - 10 = 470 (the height less 10).
  const cv::Mat at_edge = render_depth(depth.data(), w, h, vm, cv::Point(639, 100), 12);
  testing::internal::GetCapturedStdout();
  cv::Mat diff;
  // The pixels that differ from the no-mouse image are the read-out's text and dot.
  cv::absdiff(at_edge, none, diff);
  std::vector<cv::Point> changed;
  cv::findNonZero(diff, changed);
  ASSERT_FALSE(changed.empty());
  const cv::Rect box = cv::boundingRect(changed);
  EXPECT_GE(box.x, 470);
  EXPECT_LE(box.x, 486);  // the text starts with a blank
  // The dot is drawn around the mouse point; the pixel 3 columns left of it is white.
  EXPECT_EQ(at_edge.at<uint8_t>(100, 639 - 3), 255);  // the dot's left edge
}

// The caption "640x480 fps:25" is drawn in grey level 0 with FONT_HERSHEY_COMPLEX at scale 1 and
// thickness 2.
TEST_F(ViewTest, DepthCaptionIsCentred) {
  const int w = 640, h = 480;
  // White except one pixel, so the caption's grey level 0 stands out.
  std::vector<uint16_t> depth(w * h, 2000);
  // The single zero is in the bottom-right pixel, outside the 40-row caption band, so it cannot be
  // mistaken for caption text.
  depth[w * h - 1] = 0;
  VolumeMeasurement vm;
  load_failing(vm, w, h);
  testing::internal::CaptureStdout();
  const cv::Mat img = render_depth(depth.data(), w, h, vm, cv::Point(-1, -1), 25);
  testing::internal::GetCapturedStdout();
  cv::Mat dark = img(cv::Rect(0, 0, w, 40)) == 0;
  std::vector<cv::Point> pts;
  cv::findNonZero(dark, pts);
  ASSERT_FALSE(pts.empty());
  const cv::Rect box = cv::boundingRect(pts);
  int baseline = 0;
  const cv::Size sz = cv::getTextSize("640x480 fps:25", cv::FONT_HERSHEY_COMPLEX, 1.0, 2, &baseline);
  // Horizontally centred within 4 px, and as wide as OpenCV's measured text within 6 px.
  EXPECT_NEAR(box.x + box.width / 2.0, w / 2.0, 4.0);
  EXPECT_NEAR(box.width, sz.width, 6.0);
}

// The composite is three w-wide panels separated by two 40-px strips, 3w + 80 wide in all. The
// first strip is (204, 0, 0) in BGR and the second is green. The third panel is the masked image
// mp.
TEST_F(ViewTest, RgbdPanelsStripsAndMask) {
  const int w = 640, h = 480;
  std::vector<uint16_t> depth(w * h, 500);
  depth[10 * w + 20] = 10;
  depth[10 * w + 21] = 11;
  std::vector<uint8_t> color(w * h * 3);
  // Colours cycle through 1..251 and are never zero, so any black pixel in mp comes from the mask.
  for (size_t i = 0; i < color.size(); ++i) color[i] = static_cast<uint8_t>(1 + i % 251);
  cv::Mat cp, mp;
  const cv::Mat img = render_rgbd(depth.data(), color.data(), w, h, cv::Point(-1, -1), cp, mp);
  ASSERT_EQ(img.size(), cv::Size(3 * w + 80, h));
  EXPECT_EQ(img.at<cv::Vec3b>(400, w + 5), cv::Vec3b(204, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(400, 2 * w + 40 + 5), cv::Vec3b(0, 255, 0));
  // Depth 10 is blacked out in the mask, while depth 11 keeps the colour.
  EXPECT_EQ(mp.at<cv::Vec3b>(10, 20), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(mp.at<cv::Vec3b>(10, 21), cp.at<cv::Vec3b>(10, 21));
  EXPECT_EQ(img.at<cv::Vec3b>(10, 2 * w + 80 + 21), cp.at<cv::Vec3b>(10, 21));
  // The saved panels carry no overlay: the colour panel is the camera's image.
  EXPECT_EQ(cp.data, color.data());
  EXPECT_EQ(cp.at<cv::Vec3b>(h / 2, w / 2)[0], color[(h / 2 * w + w / 2) * 3]);
  // Centre read-outs in all three panels.
  for (int x0 : {0, w + 40, 2 * w + 80}) EXPECT_TRUE(has_colour_near(img, cv::Point(x0 + w / 2 + 30, h / 2 - 8), kRed, 8));
}

TEST_F(ViewTest, RgbdMouseReadoutSkipsStripsAndFirstColumns) {
  const int w = 640, h = 480;
  std::vector<uint16_t> depth(w * h, 500);
  std::vector<uint8_t> color(w * h * 3, 40);
  cv::Mat cp, mp;
  const cv::Mat none = render_rgbd(depth.data(), color.data(), w, h, cv::Point(-1, -1), cp, mp);
  // 650 and 1340 lie in the strips. 680, 1360 and 0 are column 0 of a panel, which, like the depth
  // view's x > 0 rule, gives no read-out.
  for (int x : {680, 1360, 650, 0, 1340}) {
    const cv::Mat m = render_rgbd(depth.data(), color.data(), w, h, cv::Point(x, 100), cp, mp);
    EXPECT_EQ(cv::norm(m, none, cv::NORM_INF), 0.0) << x;
  }
  // 681 and 1361 are column 1 of the second and third panels, and 3w + 79 is the last column of
  // the third panel; each of them draws a read-out.
  for (int x : {681, 1361, 5, 3 * w + 80 - 1}) {
    const cv::Mat m = render_rgbd(depth.data(), color.data(), w, h, cv::Point(x, 100), cp, mp);
    EXPECT_GT(cv::norm(m, none, cv::NORM_INF), 0.0) << x;
  }
  const cv::Mat out_of_rows = render_rgbd(depth.data(), color.data(), w, h, cv::Point(5, h), cp, mp);
  EXPECT_EQ(cv::norm(out_of_rows, none, cv::NORM_INF), 0.0);
}

// Events follow OpenCV's codes: 1 is left button down, 0 is mouse move, 2 is right button down and
// 4 is left button up. Flag 1 means the left button is held.
TEST_F(ViewTest, MouseCallback) {
  testing::internal::CaptureStdout();
  on_mouse(1, 5, 6, 0, &state.mouse_point);
  EXPECT_EQ(state.mouse_point, cv::Point(5, 6));
  on_mouse(0, 7, 8, 0, &state.mouse_point);  // move without the button
  EXPECT_EQ(state.mouse_point, cv::Point(5, 6));
  on_mouse(0, 9, 10, 1, &state.mouse_point);  // drag
  EXPECT_EQ(state.mouse_point, cv::Point(9, 10));
  on_mouse(2, 1, 1, 0, &state.mouse_point);  // right button: nothing
  EXPECT_EQ(state.mouse_point, cv::Point(9, 10));
  on_mouse(4, 3, 3, 0, &state.mouse_point);
  // Releasing the left button resets the point to (-1, -1) and prints nothing, as the captured
  // output shows.
  EXPECT_EQ(state.mouse_point, cv::Point(-1, -1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x:5 y:6\nx:9 y:10\n");
}

// A click in the DEPTH or RGBD window reaches the state that the views read.
TEST_F(ViewTest, ClicksInTheViewsMoveTheStatesMousePoint) {
  const int w = 64, h = 48;
  std::vector<uint16_t> depth(w * h, 800);
  std::vector<uint8_t> color(w * h * 3, 9);
  load_failing(state.measurement, w, h);
  testing::internal::CaptureStdout();
  show_depth(state, depth.data(), w, h, "DEPTH");
  show_rgbd(state, depth.data(), color.data(), w, h);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  for (const char* title : {"DEPTH", "RGBD"}) {
    ASSERT_EQ(windows.mouse.count(title), 1u) << title;
    // The handler and userdata were registered by show_depth and show_rgbd. Calling the handler
    // with that userdata must reach state.mouse_point.
    const auto [handler, userdata] = windows.mouse.at(title);
    handler(cv::EVENT_LBUTTONDOWN, 7, 9, 0, userdata);
    EXPECT_EQ(state.mouse_point, cv::Point(7, 9)) << title;
    handler(cv::EVENT_LBUTTONUP, 7, 9, 0, userdata);
    EXPECT_EQ(state.mouse_point, cv::Point(-1, -1)) << title;
  }
  // One line per window, printed only on button down.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x:7 y:9\nx:7 y:9\n");
}

// With save_request set and dump_count 4, the views write raw dumps named from the count and the
// size.
TEST_F(ViewTest, ShowDumpsAndOpensWindows) {
  const int w = 320, h = 240;
  std::vector<uint16_t> depth(w * h, 800), ir(w * h, 400);
  load_failing(state.measurement, w, h);
  state.save_request = true;
  state.dump_count = 4;
  testing::internal::CaptureStdout();
  show_depth(state, depth.data(), w, h, "DEPTH");
  show_ir(state, ir.data(), w, h, "IR");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame_rate.frame_count.load(), 1);
  // 320 * 240 samples * 2 bytes = 153600.
  EXPECT_EQ(std::filesystem::file_size(dump("4_320-240_depth.raw")), 153600u);
  // The IR dump holds the samples before the view clamps them.
  std::ifstream in(dump("4_320-240_IR.raw"), std::ios::binary);
  uint16_t first = 0;
  // Reads the first sample in host byte order.
  in.read(reinterpret_cast<char*>(&first), 2);
  EXPECT_EQ(first, 400);
  EXPECT_EQ(ir[0], 255);
  EXPECT_NE(out.find(dump("4_320-240_depth.raw").string() + "\n"), std::string::npos);
  // Only the DEPTH window gets a mouse callback here; both windows are resized to the frame size.
  EXPECT_EQ(fakes::matching(log, "mouse"), std::vector<std::string>{"mouse DEPTH"});
  EXPECT_EQ(fakes::matching(log, "resize"), (std::vector<std::string>{"resize DEPTH 320x240", "resize IR 320x240"}));
  ASSERT_EQ(windows.shown.size(), 2u);
  // The depth view is single-channel and the IR view is BGR.
  EXPECT_EQ(windows.shown[0].second.type(), CV_8UC1);
  EXPECT_EQ(windows.shown[1].second.type(), CV_8UC3);
  EXPECT_TRUE(state.save_request);  // the views never clear it
}

TEST_F(ViewTest, RgbdHandlerAlignsAndShowsHalfSize) {
  fakes::Engine engine(log);
  const int w = 64, h = 48;
  engine.make_aligned = [&]() {
    auto* fs = new fakes::FrameSet;
    fs->depth = std::make_unique<fakes::DepthFrame>(w, h, std::vector<uint16_t>(w * h, 600));
    fs->rgb = std::make_unique<fakes::RgbFrame>(w, h, std::vector<uint8_t>(w * h * 3, 90));
    return fs;
  };
  fakes::DepthFrame d(w, h, std::vector<uint16_t>(w * h, 1));
  fakes::RgbFrame c(w, h, std::vector<uint8_t>(w * h * 3, 1));
  // A null depth or colour frame makes on_rgbd_frame return without touching the engine or any
  // window, so the log stays empty.
  on_rgbd_frame(state, nullptr, &c, &engine);
  on_rgbd_frame(state, &d, nullptr, &engine);
  EXPECT_TRUE(log.empty());
  state.save_request = true;
  state.dump_count = 2;
  testing::internal::CaptureStdout();
  on_rgbd_frame(state, &d, &c, &engine);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fakes::matching(log, "align"), std::vector<std::string>{"align 640x480"});
  // Half of the (3 * 64 + 80) x 48 composite is 136 x 24.
  EXPECT_EQ(fakes::matching(log, "resize"), std::vector<std::string>{"resize RGBD 136x24"});
  EXPECT_NE(out.find("save rgb:" + dump("2_64x48-").string()), std::string::npos);
  int files = 0;
  // All three dump files share the "2_64x48-" prefix.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "dump")) {
    EXPECT_EQ(e.path().filename().string().rfind("2_64x48-", 0), 0u);
    ++files;
  }
  EXPECT_EQ(files, 3);
}
