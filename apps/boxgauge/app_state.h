// Program-wide state of boxgauge, shared by the frame loop, the views and the
// dump writers. One instance of each, living until the process ends.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "volume_measurement.h"

namespace boxgauge {

// The one box measurement: the loop feeds it, the views read its results.
extern VolumeMeasurement measurement;
// Runs fps_thread from start-up until quit.
extern std::thread fps_worker;
// Last left-button position in the DEPTH or RGBD window; (-1, -1) when none.
extern cv::Point mouse_point;
extern std::string work_dir;
// Empty when the working directory could not be read.
extern std::string dump_dir;
// Why dumps cannot be written (the working directory could not be read, or
// the dump folder could not be made); empty once the folder is there.
extern std::string dump_dir_problem;
// True while the frames-per-second thread is to run.
extern std::atomic<bool> running;
// Set by key 'd'; the next processed frame is dumped.
extern bool save_request;
// Frames shown in the DEPTH view since the last frames-per-second update.
extern std::atomic<int> frame_count;
// Frames shown in the last one-second window.
extern std::atomic<int> fps;
// First number of the file names of the next dump: grows by one with every
// request served, and skips the numbers whose files already exist.
extern int dump_count;
// First parameter sent by keys '0', '1', '2', '3' and 'h'.
extern int filter_test_value;

}  // namespace boxgauge
