#pragma once
// The current device's model name and system version.
#include <string>
#include <utility>

namespace zel {

struct DeviceInfo {
    std::string model;          // DMI product name, else the kernel machine type
    std::string systemVersion;  // os-release VERSION_ID, else the kernel release
};

class Device {
public:
    virtual ~Device() = default;
    virtual DeviceInfo info() const = 0;
};

class LinuxDevice final : public Device {
public:
    DeviceInfo info() const override;
};

class FixedDevice final : public Device {
public:
    explicit FixedDevice(DeviceInfo info) : info_(std::move(info)) {}
    DeviceInfo info() const override { return info_; }

private:
    DeviceInfo info_;
};

}  // namespace zel
