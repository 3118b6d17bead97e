#pragma once

// Read-only files and folders only stop a process that honours permission
// bits, and root (as CI runs) passes them by its capabilities. Capabilities
// belong to a thread and are inherited by the threads it starts, so dropping
// the file-access overrides from the test's thread holds the conversion
// thread, and everything it starts, to the bits like any user.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bad_input {

class PermissionBitsHonoured {
public:
    PermissionBitsHonoured() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~PermissionBitsHonoured() {
        if (dropped_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    PermissionBitsHonoured(const PermissionBitsHonoured&) = delete;
    PermissionBitsHonoured& operator=(const PermissionBitsHonoured&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

}  // namespace bad_input
