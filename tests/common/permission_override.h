// The superuser passes every file permission check (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), so a test that needs a folder the program may not
// write drops those two capabilities in the child it runs the program in.
// They go from the bounding set too, so that they stay dropped across exec
// (root's capabilities are otherwise given back at exec). The child keeps
// its user: it still reaches its own files wherever the tree lies (a build
// under /root, which is closed to other users), while a folder whose mode
// bits deny its owner a write is denied to it.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvtest {

// True when the calling process meets file mode bits from now on (also when
// it never passed them, not being the superuser).
inline bool drop_permission_override() {
  if (geteuid() != 0) return true;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  for (auto& d : data) {
    d.effective &= ~mask;
    d.permitted &= ~mask;
    d.inheritable &= ~mask;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kvtest
