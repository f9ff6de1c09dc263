// Single steps of the measurement on hand-made inputs: the guards against
// degenerate geometry, and the faster forms checked against the plain ones.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "scene_fixture.h"

namespace {

using measure_test::camera_for;

// Reuses RunResult::last_line, so these tests pick the last non-empty line by the same rule as the
// scene tests.
std::string last_line_of(const std::string& out) {
  measure_test::RunResult r;
  r.out = out;
  return r.last_line();
}

// ---- the object follows the size of the images it is given

TEST(ImageSize, OneObjectMeasuresVgaThenQvgaThenVgaAgain) {
  VolumeMeasurement vm;
  vm.set_random_seed(5);
  // The same object measures at 640, 320 and 640 wide, so each load must resize its state, and the
  // second 640 run checks that nothing from the smaller size remains.
  for (int w : {640, 320, 640}) {
    kvsim::BoxScene s;
    s.yaw_deg = 20.0;
    const kvsim::PinholeCamera cam = camera_for(w);
    const auto r = kvsim::render_scene(s, cam);
    measure_test::load(vm, r, cam);
    EXPECT_EQ(vm.width, w);
    // Expects a 4:3 image, for example 320 wide gives 240 rows.
    EXPECT_EQ(vm.height, w * 3 / 4);
    const auto res = measure_test::run_measure(vm);
    ASSERT_TRUE(res.ok) << w << "\n" << res.out;
    // Allows two pixels' worth of length at the top distance of 1250 mm, plus 1 mm; the allowance
    // grows as fx drops at lower resolutions.
    const double tol = 2.0 * 1250.0 / cam.fx + 1.0;
    EXPECT_NEAR(vm.box_length, 400.0, tol) << w;
    EXPECT_NEAR(vm.box_width, 300.0, tol) << w;
    EXPECT_NEAR(vm.box_height, 200.0, 1.0) << w;
    // Every top-plane pixel lies inside the image that was measured.
    for (const cv::Point& p : vm.plane_pixels) {
      // plane_pixels holds the row in x and the column in y, so x is checked against height and y
      // against width.
      ASSERT_LT(p.x, vm.height);
      ASSERT_LT(p.y, vm.width);
    }
  }
}

TEST(ImageSize, BadSetterArgumentsAreRejected) {
  VolumeMeasurement vm;
  const std::vector<uint16_t> img(64 * 64, 1000);
  testing::internal::CaptureStdout();
  // A null buffer, a zero width and a negative height are each expected to be refused with one
  // line of output.
  EXPECT_FALSE(vm.set_depth_image(nullptr, 64, 64));
  EXPECT_FALSE(vm.set_depth_image(img.data(), 0, 64));
  EXPECT_FALSE(vm.set_ir_image(img.data(), 64, -1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "set_depth_image invalid image;\nset_depth_image invalid image;\nset_ir_image invalid image;\n");
  // After the refused calls the object must still have its default 640 x 480 size and no depth
  // data.
  EXPECT_EQ(vm.width, 640);
  EXPECT_EQ(vm.height, 480);
  EXPECT_TRUE(vm.depth_data.empty());
}

TEST(Repeatability, FixedSeedGivesIdenticalRuns) {
  kvsim::BoxScene s;
  s.yaw_deg = 30.0;
  s.tilt_deg = 8.0;
  s.depth_noise_sigma = 4.0;
  s.dropout_fraction = 0.03;
  s.ir_noise_sigma = 25.0;
  measure_test::centre_box_on_axis(s);
  const kvsim::PinholeCamera cam = camera_for(640);
  const auto r = kvsim::render_scene(s, cam);
  VolumeMeasurement a, b;
  a.set_random_seed(77);
  // Two objects with the same seed and the same images must print the same text and give
  // bit-identical sizes.
  b.set_random_seed(77);
  measure_test::load(a, r, cam);
  measure_test::load(b, r, cam);
  const auto ra = measure_test::run_measure(a);
  const auto rb = measure_test::run_measure(b);
  ASSERT_TRUE(ra.ok) << ra.out;
  EXPECT_EQ(ra.out, rb.out);
  EXPECT_EQ(a.box_length, b.box_length);
  EXPECT_EQ(a.box_width, b.box_width);
  EXPECT_EQ(a.box_height, b.box_height);
  // A second run on object a must print the same as its first, so one measure must not change what
  // the next one sees.
  const auto ra2 = measure_test::run_measure(a);
  EXPECT_EQ(ra.out, ra2.out);
}

// ---- plane fit

std::vector<Eigen::Vector3f> grid_on_plane(int count, const Eigen::Vector3f& n, float d) {
  // Points on n.p + d = 0 spread over a 400 mm square around the optical axis.
  std::vector<Eigen::Vector3f> pts;
  for (int k = 0; k < count; ++k) {
    // x takes 10 steps across 400 mm; y takes a new row every 10 points.
    const float x = -200.0f + 400.0f * static_cast<float>(k % 10) / 9.0f;
    // The 0, 3 or 6 mm offset from k % 3 keeps the points off an exact lattice.
    const float y = -200.0f + 400.0f * static_cast<float>(k / 10) / 9.0f + 3.0f * static_cast<float>(k % 3);
    // z is solved from n.p + d = 0, so the z component of n must not be zero.
    const float z = -(d + n.x() * x + n.y() * y) / n.z();
    pts.emplace_back(x, y, z);
  }
  return pts;
}

TEST(PlaneFit, FortyNineCoplanarPointsAreTooFewFiftyFitAtOnce) {
  const Eigen::Vector3f n = Eigen::Vector3f(0.1f, -0.2f, 1.0f).normalized();
  VolumeMeasurement vm;
  vm.set_random_seed(21);
  // residual is passed both ways: its value is printed on failure and replaced by the fit error on
  // success.
  float residual = 7.0f;
  testing::internal::CaptureStdout();
  // 49 points are one short of the 50 the fit needs; it must fail with two lines and leave the
  // normal at zero.
  EXPECT_FALSE(vm.ransacPlaneFitting(grid_on_plane(49, n, -1200.0f), 100, 15.0f, residual, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ransacPlaneFitting  numPoints less than 50;  \nnumPoints  49\n");
  EXPECT_EQ(vm.plane_normal, Eigen::Vector3f::Zero());

  testing::internal::CaptureStdout();
  ASSERT_TRUE(vm.ransacPlaneFitting(grid_on_plane(50, n, -1200.0f), 100, 15.0f, residual, true));
  const std::string out = testing::internal::GetCapturedStdout();
  // Every point is an inlier of the first hypothesis: the search stops there.
  EXPECT_EQ(out.substr(0, out.find('\n')), "ransc times: 0");
  EXPECT_EQ(out.substr(out.find('\n') + 1, 4), "100 ");
  EXPECT_LT(residual, 0.01f);
  EXPECT_NEAR(vm.plane_normal.dot(n), 1.0f, 1e-5);
  EXPECT_NEAR(vm.plane_d, -1200.0f, 0.05f);
  // The fitted normal is expected to be oriented with a positive z component, the same sign as n
  // here.
  EXPECT_GT(vm.plane_normal.z(), 0.0f);
}

TEST(PlaneFit, RefinementSkipsHypothesesTiltedFromThePreviousNormal) {
  const Eigen::Vector3f n = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
  VolumeMeasurement vm;
  vm.set_random_seed(21);
  // Previous normal 30 degrees away (cosine 0.866 < 0.9): nothing qualifies.
  vm.prev_plane_normal = Eigen::Vector3f(0.5f, 0.0f, 0.866f);
  float residual = 4.5f;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.ransacPlaneFitting(grid_on_plane(100, n, -1000.0f), 100, 15.0f, residual, false));
  // The failure prints the residual that was passed in, 4.5, unchanged, before its failure line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 4.5\nransacPlaneFitting failed !!\n");
  // The first fit does not look at the previous normal.
  testing::internal::CaptureStdout();
  // The last argument true marks a first fit, which ignores prev_plane_normal, so the same points
  // fit.
  EXPECT_TRUE(vm.ransacPlaneFitting(grid_on_plane(100, n, -1000.0f), 100, 15.0f, residual, true));
  testing::internal::GetCapturedStdout();
}

TEST(TopFace, SelectionAwayFromTheImageCentreLeavesNothing) {
  VolumeMeasurement vm;  // 640 x 480; the centre cell is (80, 60)
  // Pixels are taken every 4, so a cell is pixel / 4; this block covers cells 10..39 down and
  // 10..49 across, far from the centre cell.
  for (int r = 0; r < 480; r += 4) {
    for (int c = 0; c < 640; c += 4) {
      // A block in the upper left corner only.
      if (r >= 40 && r < 160 && c >= 40 && c < 200) {
        // selected_pixels stores (row, column) as (x, y), and selected_points stays index-paired
        // with it.
        vm.selected_pixels.emplace_back(r, c);
        vm.selected_points.emplace_back(0.0f, 0.0f, 1000.0f);
      }
    }
  }
  // The step is expected to report success but clear every list, so a later step reports the empty
  // outline.
  EXPECT_TRUE(vm.extract_top_face());
  EXPECT_TRUE(vm.selected_pixels.empty());
  EXPECT_TRUE(vm.selected_points.empty());
  EXPECT_TRUE(vm.top_rect_contour_points.empty());
}

TEST(TopFace, CellsOnTheOutlineAreDropped) {
  VolumeMeasurement vm;
  // Cells 70..89 x 50..69 around the centre cell (80, 60).
  for (int r = 200; r < 280; r += 4) {
    for (int c = 280; c < 360; c += 4) {
      vm.selected_pixels.emplace_back(r, c);
      vm.selected_points.emplace_back(static_cast<float>(c), static_cast<float>(r), 1000.0f);
    }
  }
  EXPECT_TRUE(vm.extract_top_face());
  // 20 x 20 cells: the outline holds the 76 border cells, the interior 18 x 18.
  EXPECT_EQ(vm.top_rect_contour_points.size(), 76u);
  EXPECT_EQ(vm.selected_pixels.size(), 18u * 18u);
  ASSERT_EQ(vm.selected_points.size(), vm.selected_pixels.size());
  for (size_t i = 0; i < vm.selected_pixels.size(); ++i) {
    const cv::Point& px = vm.selected_pixels[i];
    // Kept pixels must lie strictly inside the block, between the first and last sampled rows and
    // columns.
    EXPECT_TRUE(px.x > 200 && px.x < 276 && px.y > 280 && px.y < 356);
    // Each point's x was set to its pixel's column, so equality shows that removing cells kept the
    // pairs aligned.
    EXPECT_EQ(vm.selected_points[i].x(), static_cast<float>(px.y));  // pixel and point stay paired
  }
}

// ---- lines and corners

cv::Vec4f line_through(cv::Point2f a, cv::Point2f b) {
  const cv::Point2f d = b - a;
  const float n = std::sqrt(d.dot(d));
  // Gives the (vx, vy, x0, y0) form that cv::fitLine produces, with a unit direction; equal points
  // give a zero-length direction and NaNs.
  return cv::Vec4f(d.x / n, d.y / n, a.x, a.y);
}

TEST(LineIntersection, SquareGivesItsCorners) {
  VolumeMeasurement vm;
  // Edges are listed in order around the square; corner k is expected where line k meets line k +
  // 1, so L0 and L1 meet at (10, 0).
  const std::vector<cv::Vec4f> lines = {line_through({0, 0}, {10, 0}), line_through({10, 0}, {10, 10}),
                                        line_through({10, 10}, {0, 10}), line_through({0, 10}, {0, 0})};
  std::vector<cv::Point2f> corners;
  ASSERT_TRUE(vm.cal_four_lines_intersection(lines, corners));
  ASSERT_EQ(corners.size(), 4u);
  const cv::Point2f expect[4] = {{10, 0}, {10, 10}, {0, 10}, {0, 0}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(corners[k].x, expect[k].x, 1e-4);
    EXPECT_NEAR(corners[k].y, expect[k].y, 1e-4);
  }
}

TEST(LineIntersection, ParallelOrDegenerateLinesFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case must fail with exactly one line, and no corner it leaves behind may be NaN or
  // infinite.
  const std::vector<std::vector<cv::Vec4f>> cases = {
      // Neighbours 0 and 1 parallel.
      {line_through({0, 0}, {10, 0}), line_through({0, 5}, {10, 5}), line_through({10, 10}, {0, 10}),
       line_through({0, 10}, {0, 0})},
      // A line with a zero direction.
      {cv::Vec4f(0, 0, 1, 1), line_through({10, 0}, {10, 10}), line_through({10, 10}, {0, 10}),
       line_through({0, 10}, {0, 0})},
      // A NaN line.
      {cv::Vec4f(nan, nan, nan, nan), line_through({10, 0}, {10, 10}), line_through({10, 10}, {0, 10}),
       line_through({0, 10}, {0, 0})},
  };
  for (const auto& lines : cases) {
    VolumeMeasurement vm;
    std::vector<cv::Point2f> corners;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vm.cal_four_lines_intersection(lines, corners));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cal_four_lines_intersection not equal to 4; \n");
    for (const auto& c : corners) EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y));
  }
}

// A square of 200 mm on a plane 1000 mm in front of the default intrinsics.
std::vector<cv::Point2f> square_corners(const VolumeMeasurement& vm, float half) {
  std::vector<cv::Point2f> c;
  const cv::Point3f q[4] = {{-half, -half, 1000}, {half, -half, 1000}, {half, half, 1000}, {-half, half, 1000}};
  // Projects through the object's own intrinsics: u = X / Z * fx + cx and v = Y / Z * fy + cy.
  for (const auto& p : q) c.emplace_back(p.x / p.z * vm.fx + vm.cx, p.y / p.z * vm.fy + vm.cy);
  return c;
}

TEST(CornersTo3d, LiftsCornersOntoThePlane) {
  VolumeMeasurement vm;
  vm.plane_normal = Eigen::Vector3f(0, 0, 1);
  // With d = -1000 the plane n.p + d = 0 is z = 1000.
  vm.plane_d = -1000.0f;
  std::vector<cv::Point3f> pts;
  std::vector<float> len;
  // Half-size 100 gives a 200 mm square, so every edge length must come back as 200 mm and every
  // corner at depth 1000.
  ASSERT_TRUE(vm.corners_to_3d(square_corners(vm, 100.0f), pts, len));
  for (float l : len) EXPECT_NEAR(l, 200.0f, 1e-2);
  for (const auto& p : pts) EXPECT_NEAR(p.z, 1000.0f, 1e-3);
}

TEST(CornersTo3d, RayMissingThePlaneFails) {
  struct Case {
    Eigen::Vector3f n;
    float d;
  };
  // Plane through the camera; plane parallel to the ray of the left corners
  // (n.x X + n.z = 0); plane behind the rays (normal pointing towards the camera
  // side for the corners used); NaN plane.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VolumeMeasurement probe;
  const auto corners = square_corners(probe, 100.0f);
  // The left corners' ray has x = -100 / 1000 = -0.1 at unit depth.
  const float x0 = (corners[0].x - probe.cx) / probe.fx;  // -0.1
  // Case 2: (1, 0, 0.1).(-0.1, y, 1) = 0, so the plane is parallel to that ray. Case 3: 0.999 *
  // -0.1 + 0.0447 is below zero, so with d = -1000 the plane can only be met behind the camera.
  const Case cases[] = {
      {Eigen::Vector3f(0, 0, 1), 0.0f},
      {Eigen::Vector3f(1.0f, 0, -x0).normalized(), -1000.0f},
      {Eigen::Vector3f(0.999f, 0, 0.0447f).normalized(), -1000.0f},
      {Eigen::Vector3f(nan, nan, nan), -1000.0f},
  };
  for (const auto& c : cases) {
    VolumeMeasurement vm;
    vm.plane_normal = c.n;
    vm.plane_d = c.d;
    std::vector<cv::Point3f> pts;
    std::vector<float> len;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vm.corners_to_3d(corners, pts, len));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "corners_to_3d ray does not meet the top plane;\n");
  }
}

TEST(CornersTo3d, OppositeEdgeRatioBoundsAndDegenerateEdges) {
  VolumeMeasurement vm;
  vm.plane_normal = Eigen::Vector3f(0, 0, 1);
  vm.plane_d = -1000.0f;
  auto quad = [&](cv::Point2f a, cv::Point2f b, cv::Point2f c, cv::Point2f d) {
    std::vector<cv::Point2f> q;
    // Maps millimetre coordinates at depth 1000 to pixels, so the 3D quad keeps these sizes.
    for (const auto& p : {a, b, c, d}) q.emplace_back(p.x * vm.fx / 1000.0f + vm.cx, p.y * vm.fy / 1000.0f + vm.cy);
    return q;
  };
  struct Case {
    std::vector<cv::Point2f> corners;
    bool ok;
  };
  // L0 = top edge, L2 = bottom edge of a trapezoid.
  const Case cases[] = {
      {quad({-37.5f, -50}, {37.5f, -50}, {50, 50}, {-50, 50}), true},     // L0/L2 = 0.75
      {quad({-50, -50}, {50, -50}, {37.5f, 50}, {-37.5f, 50}), false},    // 1.33
      {quad({0, 0}, {0, 0}, {0, 0}, {0, 0}), false},                      // zero lengths, NaN ratios
      {quad({-50, -50}, {50, -50}, {50, -50}, {-50, -50}), false},        // zero width
  };
  for (const auto& c : cases) {
    std::vector<cv::Point3f> pts;
    std::vector<float> len;
    testing::internal::CaptureStdout();
    // A ratio of 0.75 must be accepted and 1.33 rejected, so the bounds are not the same on both
    // sides of 1.
    EXPECT_EQ(vm.corners_to_3d(c.corners, pts, len), c.ok);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.ok ? "" : "length and width ratio error;\n");
  }
}

// ---- outline corners

TEST(TopCorners, ShortOrEmptyOrBorderOutlinesFail) {
  struct Case {
    std::vector<cv::Point> outline;
    const char* message;
  };
  // Outlines that are empty, have fewer than four points or have four identical points, or that
  // reach cell column 0 or the last column 159, must each fail with their own message.
  const Case cases[] = {
      {{}, "top_rect_contour_points is empty! "},
      {{{10, 10}}, "find_top_corners outline too short;"},
      {{{10, 10}, {11, 10}}, "find_top_corners outline too short;"},
      {{{10, 10}, {11, 10}, {12, 10}}, "find_top_corners outline too short;"},
      {{{10, 10}, {10, 10}, {10, 10}, {10, 10}}, "find_top_corners outline too short;"},
      {{{0, 10}, {5, 10}, {5, 20}, {0, 20}}, "top_rect_contour_points touches the image border;"},
      {{{100, 50}, {159, 50}, {159, 80}, {100, 80}}, "top_rect_contour_points touches the image border;"},
  };
  for (const auto& c : cases) {
    VolumeMeasurement vm;  // 640 x 480: a mask of 160 x 120 cells
    vm.top_rect_contour_points = c.outline;
    std::vector<int> idx;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vm.find_top_corners(idx));
    EXPECT_EQ(last_line_of(testing::internal::GetCapturedStdout()), c.message);
    // The corner index list must stay empty on failure.
    EXPECT_TRUE(idx.empty());
  }
}

// Outline of an axis-aligned rectangle of cells, as cv::findContours gives it.
std::vector<cv::Point> rect_outline(cv::Rect r) {
  // The mask has the 120 x 160 cell grid of a 640 x 480 image; CHAIN_APPROX_NONE keeps every
  // outline cell, so the exact corner cells are present.
  cv::Mat m = cv::Mat::zeros(120, 160, CV_8UC1);
  m(r).setTo(255);
  std::vector<std::vector<cv::Point>> cs;
  cv::findContours(m, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return cs.at(0);
}

TEST(TopCorners, RectangleCornersAreFound) {
  // Covers a wide rectangle, a square and a thin strip only 12 cells high.
  for (const cv::Rect r : {cv::Rect(40, 30, 60, 40), cv::Rect(40, 30, 50, 50), cv::Rect(20, 50, 110, 12)}) {
    VolumeMeasurement vm;
    vm.top_rect_contour_points = rect_outline(r);
    std::vector<int> idx;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vm.find_top_corners(idx));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(idx.size(), 4u);
    std::vector<cv::Point> got;
    for (int i : idx) got.push_back(vm.top_rect_contour_points[i]);
    // Corners are inclusive cells, so the right column is x + width - 1 and the bottom row is y +
    // height - 1.
    const std::vector<cv::Point> want = {r.tl(), {r.x + r.width - 1, r.y}, {r.x + r.width - 1, r.y + r.height - 1},
                                         {r.x, r.y + r.height - 1}};
    for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << r << " " << w;
  }
}

TEST(TopCorners, RemainingCornerWithEmptyArcsFails) {
  // Three points: the farthest pair are ends of an "edge" and the arcs around
  // the third hold no point at all.
  VolumeMeasurement vm;
  // Points 0 and 1 are the farthest pair and are passed as edge ends, which leaves only point 2 in
  // the arcs.
  vm.top_rect_contour_points = {{10, 10}, {30, 10}, {20, 12}};
  vm.top_rect_corner_points = {{10, 10}, {30, 10}};
  int third = -1, fourth = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.find_remaining_corners(0, 1, third, fourth));
  EXPECT_EQ(last_line_of(testing::internal::GetCapturedStdout()), "find_remaining_corners no fourth corner;");
}

TEST(EdgeLines, DegenerateCoarseEdgeFails) {
  VolumeMeasurement vm;
  // A flat infrared image, so only the checks on the coarse corners can decide the result.
  const std::vector<uint16_t> ir(640 * 480, 100);
  ASSERT_TRUE(vm.set_ir_image(ir.data(), 640, 480));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A repeated corner gives a zero-length edge; a NaN or a coordinate of 1e9 must count as outside
  // the image.
  const std::vector<std::vector<cv::Point2f>> cases = {
      {{100, 100}, {100, 100}, {200, 200}, {100, 200}},
      {{100, 100}, {nan, 100}, {200, 200}, {100, 200}},
      {{100, 100}, {1e9f, 100}, {200, 200}, {100, 200}},
  };
  const char* messages[] = {"refit_edge_lines degenerate coarse edge;",
                            "refit_edge_lines coarse corners outside the image;",
                            "refit_edge_lines coarse corners outside the image;"};
  for (size_t i = 0; i < cases.size(); ++i) {
    vm.coarse_corners = cases[i];
    std::vector<cv::Vec4f> lines;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vm.refit_edge_lines(lines));
    EXPECT_EQ(last_line_of(testing::internal::GetCapturedStdout()), messages[i]);
  }
}

TEST(EdgeLines, LineFitNeedsTenPoints) {
  VolumeMeasurement vm;
  vm.set_random_seed(3);
  std::vector<cv::Point> pts;
  // Nine points on row 7 are one short of the ten the fit needs.
  for (int i = 0; i < 9; ++i) pts.emplace_back(i * 3, 7);
  cv::Vec4f line;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.ransac_fitline(pts, line));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " ransac_fitline points less than 10;\n");
  pts.emplace_back(27, 7);
  ASSERT_TRUE(vm.ransac_fitline(pts, line));
  // The tenth point lets the fit succeed with a horizontal direction, and y0 = 7 places the line
  // on that row.
  EXPECT_NEAR(std::fabs(line[0]), 1.0f, 1e-5);
  EXPECT_NEAR(line[3], 7.0f, 1e-4);
  // All points equal: every hypothesis has a zero direction and no inliers.
  std::vector<cv::Point> same(20, cv::Point(4, 4));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.ransac_fitline(same, line));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ransac_fitline error; \n");
}

// ---- height

// Lower corners whose side runs off the bottom of the image: every probe step
// is skipped, never reading outside the depth image, and the step fails.
TEST(HeightProbe, SideLeavingTheImageFailsWithoutReadingOutside) {
  VolumeMeasurement vm;
  vm.depth_data.assign(640 * 480, 1000);
  // Steep side: its vanishing point lies far below the image, so every probe
  // step moves down the image by more than half a pixel.
  vm.plane_normal = Eigen::Vector3f(0.0f, 0.9f, 0.436f).normalized();
  // Row 479.0 of 480: one step further down lies below the image.
  const cv::Point3f a(-40.0f, 424.0f, 1000.0f), b(40.0f, 424.0f, 1000.0f);
  // d is chosen so that the plane passes through corner a.
  vm.plane_d = -(vm.plane_normal.dot(Eigen::Vector3f(a.x, a.y, a.z)));
  // Only corners 0 and 1 are probed; the other two entries just fill the four slots.
  vm.top_corners_3d = {a, b, b, a};
  testing::internal::CaptureStdout();
  const bool ok = vm.probe_side_height(0, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok) << out;
  EXPECT_EQ(last_line_of(out), "probe_side_height no side samples;");
  // The earlier height step is expected to report its own failure before the probe does.
  EXPECT_NE(out.find("There are no conditions for calculating height_2;"), std::string::npos);
}

TEST(HeightProbe, MissingLowerCornerFails) {
  VolumeMeasurement vm;
  // Only one corner below row 0: the second lower corner is never set.
  vm.top_corners_2d = {{10, 5}, {20, -3}, {30, -4}, {40, -2}};
  int a = 0, b = 0;
  vm.pick_lower_corners(a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, -1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.probe_side_height(a, b));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "probe_side_height lower corners not found;\n");
}

TEST(HeightProbe, EqualRowsRankTheEarlierCornerFirst) {
  VolumeMeasurement vm;
  // Corners 1 and 2 both fall in row 300 once fractions are dropped; the earlier index must come
  // first even though corner 2 lies 0.7 lower.
  vm.top_corners_2d = {{10, 100.7f}, {20, 300.2f}, {30, 300.9f}, {40, 50}};
  int a = -1, b = -1;
  vm.pick_lower_corners(a, b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// The candidate search as a plain double loop, for comparison.
bool plain_qualifying_height(const std::vector<float>& dists, float d, float& height, int& reports) {
  const int n = static_cast<int>(dists.size());
  // Candidates run from 98% down to just above 85% of the count; for n = 200, i goes 196..171.
  const int lo = static_cast<int>(n * 0.85), hi = static_cast<int>(n * 0.98);
  for (int i = hi; i > lo; --i) {
    const float ref = dists[i];
    // j walks down from i but never to n / 2 or below, so only the upper half of the sorted
    // distances takes part.
    for (int j = i; j > n / 2; --j) {
      // A candidate qualifies when a stretch of more than n / 10 samples stays within 20 mm of it;
      // the result is the middle sample plus d.
      if (ref - dists[j] < 20.0f && i - j > n / 10) {
        height = dists[(i + j) / 2] + d;
        return true;
      }
      // A spread of 20 mm or more reached over more than n / 4 samples counts one report and moves
      // on to the next candidate.
      if (ref - dists[j] >= 20.0f && i - j > n / 4) {
        ++reports;
        break;
      }
    }
  }
  return false;
}

TEST(QualifyingHeight, MatchesThePlainSearch) {
  std::mt19937 rng(4);
  for (int trial = 0; trial < 300; ++trial) {
    // Sample counts of 50 to 449 vary the integer bounds lo, hi, n / 2, n / 10 and n / 4.
    const int n = 50 + static_cast<int>(rng() % 400);
    std::vector<float> dists;
    // Floor samples near 1450 with a share of spread-out side samples and, at
    // times, a wide spread that leaves no candidate.
    std::normal_distribution<float> floor(1450.0f, trial % 3 == 0 ? 40.0f : 3.0f);
    std::uniform_real_distribution<float> side(1260.0f, 1440.0f);
    for (int k = 0; k < n; ++k) dists.push_back(rng() % 4 == 0 ? side(rng) : floor(rng));
    std::sort(dists.begin(), dists.end());
    const float d = -1250.0f;
    float want = -1.0f;
    int reports = 0;
    const bool want_ok = plain_qualifying_height(dists, d, want, reports);
    VolumeMeasurement vm;
    vm.plane_d = d;
    float got = -1.0f;
    testing::internal::CaptureStdout();
    const bool ok = vm.select_qualifying_height(dists, got);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, want_ok) << "trial " << trial;
    if (ok) {
      // The result must match exactly, so the faster search has to pick the same sample index.
      ASSERT_EQ(got, want) << "trial " << trial;
    }
    size_t lines = 0;
    for (size_t p = out.find(" this is no qualifying height ;\n"); p != std::string::npos;
         p = out.find(" this is no qualifying height ;\n", p + 1))
      ++lines;
    // Every report the plain loop counts must show up as exactly one printed line.
    ASSERT_EQ(static_cast<int>(lines), reports) << "trial " << trial;
  }
}

TEST(QualifyingHeight, HundredSamples) {
  // N = 100: candidates 98 down to 86; candidate i qualifies when
  // dists[i] - dists[i - 11] < 20 and gives dists[(2i - 11) / 2] + d.
  std::vector<float> dists(100);
  // Each candidate spans 33 mm over 11 steps, and after 26 steps 78 mm with a gap above 25; so
  // each of the 13 candidates prints one report line.
  for (int k = 0; k < 100; ++k) dists[k] = 1000.0f + 3.0f * k;  // 33 mm over 11 steps: nothing qualifies
  VolumeMeasurement vm;
  vm.plane_d = -800.0f;
  float h = 0.0f;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(vm.select_qualifying_height(dists, h));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13);
  // From index 86 up the values rise by only 0.5 mm per step.
  for (int k = 86; k < 100; ++k) dists[k] = dists[86] + 0.5f * (k - 86);  // flat from 86 up
  // 98 - 11 = 87: inside the flat run, so candidate 98 qualifies at once.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(vm.select_qualifying_height(dists, h));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // (2 * 98 - 11) / 2 = 92 in integer division, the middle of indices 98 and 87.
  EXPECT_FLOAT_EQ(h, dists[(2 * 98 - 11) / 2] - 800.0f);
}

// ---- top face interior

TEST(TopFace, FilledInteriorMatchesPointPolygonTest) {
  std::mt19937 rng(9);
  // A 40 x 30 cell grid, small enough to compare every cell against every contour.
  const cv::Size grid(40, 30);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  int compared = 0;
  for (int trial = 0; trial < 200; ++trial) {
    cv::Mat mask = cv::Mat::zeros(grid, CV_8UC1);
    // Random blobs: rectangles, rotated rectangles and noise, cleaned like the top face.
    for (int k = 0; k < 4; ++k) {
      // Centres lie anywhere in the grid, sides are 3..27 by 3..22 cells and angles 0..179
      // degrees.
      const cv::RotatedRect rr(cv::Point2f(rng() % 40, rng() % 30), cv::Size2f(3 + rng() % 25, 3 + rng() % 20),
                               static_cast<float>(rng() % 180));
      cv::Point2f v[4];
      rr.points(v);
      std::vector<cv::Point> poly;
      for (const auto& p : v) poly.emplace_back(cvRound(p.x), cvRound(p.y));
      cv::fillConvexPoly(mask, poly, 255);
    }
    // 60 random cells are set or cleared, to give holes and specks before cleaning.
    for (int k = 0; k < 60; ++k) mask.at<uint8_t>(rng() % 30, rng() % 40) = (rng() % 2) ? 255 : 0;
    // Opening then closing with a 3 x 3 kernel cleans the mask the same way as the top face.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const auto& c : contours) {
      const cv::Mat inside = contour_strict_interior(c, grid);
      for (int y = 0; y < grid.height; ++y) {
        for (int x = 0; x < grid.width; ++x) {
          // pointPolygonTest returns a value above 0 only strictly inside, so cells on the contour
          // itself must be left out.
          const bool want = cv::pointPolygonTest(c, cv::Point2f(float(x), float(y)), false) > 0;
          ASSERT_EQ(inside.at<uint8_t>(y, x) != 0, want) << "trial " << trial << " cell " << x << "," << y;
        }
      }
      ++compared;
    }
  }
  // More than 200 contours over 200 trials ensures the comparison actually ran on many shapes.
  EXPECT_GT(compared, 200);
}

}  // namespace
