/*
 * Saves the variable's old value, or that it had none, before overwriting it, so that destruction
 * can restore or unset it.
 */
#include "tests/support/ScopedEnv.h"

#include <cstdlib>

namespace zel::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace zel::test
