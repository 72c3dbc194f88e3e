#include "platform/Module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

namespace zel {

namespace {

// True when `path` lies inside the folder `dir`.
bool isInside(const std::filesystem::path& path, std::string_view dir) {
    const std::string text = path.string();
    return !dir.empty() && text.size() > dir.size() && text.compare(0, dir.size(), dir) == 0 &&
           text[dir.size()] == '/';
}

}  // namespace

std::filesystem::path moduleDirectory() {
    if (const char* chosen = std::getenv("ZELTOKEN_MODULE_DIR");
        chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return ZEL_MODULE_INSTALL_DIR;
    }
    // A program of the build tree (the tools, the tests) takes the modules built beside it,
    // never an installed copy of another version.
    if (isInside(self, ZEL_BUILD_DIR)) {
        return ZEL_MODULE_BUILD_DIR;
    }
    return (self.parent_path() / ZEL_MODULE_RELATIVE_DIR).lexically_normal();
}

Result<void*> moduleEntry(const std::string& name, const char* symbol) {
    const std::filesystem::path file =
        moduleDirectory() / (ZEL_MODULE_FILE_PREFIX + name + ZEL_MODULE_FILE_SUFFIX);
    // dlerror's text is per thread and only valid until the next call: one caller at a time.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // Never closed: the objects it made live as long as the process.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        // dlerror's text names the file.
        return Result<void*>::failure(Errc::NoModule, "cannot load the module " + name + ": " +
                                                          (why != nullptr ? why : file.string()));
    }
    (void)dlerror();
    void* entry = dlsym(handle, symbol);
    if (entry == nullptr) {
        const char* why = dlerror();
        return Result<void*>::failure(Errc::NoModule, "the module " + name + " (" + file.string() +
                                                          ") has no " + symbol + ": " +
                                                          (why != nullptr ? why : "null entry"));
    }
    return entry;
}

}  // namespace zel
