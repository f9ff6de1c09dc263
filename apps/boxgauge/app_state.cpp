/*
 * Defines namespace-scope variables for the box measurement, mouse point, dump folders and
 * counters; running, frame_count and fps are atomic.
 */
#include "app_state.h"

namespace boxgauge {

VolumeMeasurement measurement;
std::thread fps_worker;
cv::Point mouse_point(-1, -1);
std::string work_dir;
std::string dump_dir;
std::string dump_dir_problem;
std::atomic<bool> running{false};
bool save_request = false;
std::atomic<int> frame_count{0};
std::atomic<int> fps{0};
int dump_count = 0;
int filter_test_value = 50;

}  // namespace boxgauge
