// What a caller of the SDK may destroy, compiled one case at a time by
// check_ownership.cmake: case 0 must compile, every other case must not.
//
// The caller owns the context, the configurations, the framesets and the
// point clouds it is handed, and destroys them with delete. The device, the
// device information and the pipeline belong to the context (as the process
// engine belongs to its sensor): a delete of one of them is refused at
// compile time, not left to crash at run time when the context destroys it
// again. Sensors are destroyed by nobody: the device and the camera's frame
// thread go on using the sensor, so its delete is refused too.
#include <memory>

#include "libvantrel3.h"

#ifndef OWNERSHIP_CASE
#error "OWNERSHIP_CASE selects the case"
#endif

#if OWNERSHIP_CASE == 0
// What the caller owns, and the borrowed objects in use.
void destroy_what_the_caller_owns(vt3::context* ctx, vt3::config* cfg, vt3::frameset* frames, vt3::points* cloud) {
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  vt3::device* dev = ctx->query_device(error);
  vt3::pipeline* pipe = vt3::vt3_create_pipeline(ctx, error);
  if (dev != nullptr) {
    dev->get_support_streams(error);
    vt3::sensor* s = dev->get_sensor(error);
    s->set_option(vt3::VT3_OPTION_EXPOSURE, 1000, error);
  }
  if (pipe != nullptr) pipe->stop(error);
  delete cloud;
  delete frames;
  std::unique_ptr<vt3::config> owned_config(cfg);
  std::unique_ptr<vt3::context> owned_context(ctx);
}
#elif OWNERSHIP_CASE == 1
void delete_device(vt3::device* dev) { delete dev; }
#elif OWNERSHIP_CASE == 2
void delete_device_info(vt3::device_info* info) { delete info; }
#elif OWNERSHIP_CASE == 3
void delete_pipeline(vt3::pipeline* pipe) { delete pipe; }
#elif OWNERSHIP_CASE == 4
// The same through a smart pointer.
void keep_pipeline(vt3::pipeline* pipe) { std::unique_ptr<vt3::pipeline> owned(pipe); }
#elif OWNERSHIP_CASE == 5
void delete_process_engine(vt3::process_engine* engine) { delete engine; }
#elif OWNERSHIP_CASE == 6
void delete_sensor(vt3::device* dev) {
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  delete dev->get_sensor(error);
}
#elif OWNERSHIP_CASE == 7
void keep_sensor(vt3::sensor* s) { std::unique_ptr<vt3::sensor> owned(s); }
#endif
