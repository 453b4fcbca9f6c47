// How far a maintenance operation's reading has got, told to the caller's
// progress callback (when there is one).
#pragma once

#include <cstdint>

#include "tessaly/maintenance.h"

namespace tessaly::maint {

class Progress {
public:
    Progress() = default;
    explicit Progress(const MaintCallbacks *callbacks) : callbacks_(callbacks) {}

    void update(std::uint64_t done, std::uint64_t total) const {
        if (callbacks_ != nullptr && callbacks_->progress != nullptr) callbacks_->progress(callbacks_->context, done, total);
    }

private:
    const MaintCallbacks *callbacks_ = nullptr;
};

} // namespace tessaly::maint
