#pragma once
// A device that always reports the same model and system version.
#include <utility>

#include "platform/Device.h"

namespace zel {

class FixedDevice final : public Device {
public:
    explicit FixedDevice(DeviceInfo info) : info_(std::move(info)) {}
    DeviceInfo info() const override { return info_; }

private:
    DeviceInfo info_;
};

}  // namespace zel
