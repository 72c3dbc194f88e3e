#pragma once
// The current device's model name and system version.
#include <filesystem>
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
    // The files read; tests point them elsewhere.
    explicit LinuxDevice(std::filesystem::path productName = "/sys/class/dmi/id/product_name",
                         std::filesystem::path osRelease = "/etc/os-release")
        : productName_(std::move(productName)), osRelease_(std::move(osRelease)) {}
    DeviceInfo info() const override;

private:
    std::filesystem::path productName_;
    std::filesystem::path osRelease_;
};

}  // namespace zel
