/*
 * Checks how a device's model and system version are read from two text files, and what replaces
 * them when a file or value is missing. Each table row writes its files into a fresh temporary
 * folder and passes their paths to LinuxDevice. The fallbacks depend on the running machine, so
 * the expected ones come from uname. A last test uses the default paths.
 */
#include "platform/Device.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace zel {
namespace {

struct DeviceRow {
    const char* name;
    const char* productName;  // nullptr: no such file
    const char* osRelease;    // nullptr: no such file
    std::string model;        // "" here: the kernel machine type
    std::string version;      // "" here: the kernel release
};

TEST(DeviceTest, ModelAndVersionWithTheirFallbacks) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const DeviceRow rows[] = {
        {"dmi and quoted id", "  ThinkPad X1 Carbon \n", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n",
         "ThinkPad X1 Carbon", "12"},
        {"unquoted id", "Virtual Machine\n", "ID=ubuntu\nVERSION_ID=22.04\n", "Virtual Machine",
         "22.04"},
        {"single quotes", "Box\n", "VERSION_ID='39'\n", "Box", "39"},
        {"no dmi file", nullptr, "VERSION_ID=\"12\"\n", "", "12"},
        {"blank dmi file", " \n", "VERSION_ID=\"12\"\n", "", "12"},
        {"no version id", "Box\n", "NAME=Rolling\nVERSION_CODENAME=x\n", "Box", ""},
        {"no os-release", "Box\n", nullptr, "Box", ""},
        {"not a prefix match", "Box\n", "XVERSION_ID=9\n", "Box", ""},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        // A null entry writes nothing, so the path handed over below names a file that does not
        // exist.
        if (row.productName != nullptr) {
            dir.write("product_name", row.productName);
        }
        if (row.osRelease != nullptr) {
            dir.write("os-release", row.osRelease);
        }
        DeviceInfo info = LinuxDevice(dir / "product_name", dir / "os-release").info();
        EXPECT_EQ(info.model, row.model.empty() ? std::string(names.machine) : row.model)
            << row.name;
        EXPECT_EQ(info.systemVersion,
                  row.version.empty() ? std::string(names.release) : row.version)
            << row.name;
    }
}

TEST(DeviceTest, ThisMachineHasBoth) {
    DeviceInfo info = LinuxDevice().info();
    // The values differ between machines, so only their presence can be checked.
    EXPECT_FALSE(info.model.empty());
    EXPECT_FALSE(info.systemVersion.empty());
}

}  // namespace
}  // namespace zel
