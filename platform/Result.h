#pragma once
// A value or the reason there is none. Values and failures travel apart: the error text never
// stands where a value belongs. A failure is a kind (Errc, for the code that decides) and a
// detail text (for the person who reads it); every failure names its kind.
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "platform/Errc.h"

namespace zel {

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // `code` is never Errc::None, the code of a success.
    static Result failure(Errc code, std::string detail) {
        assert(code != Errc::None);
        Result r;
        r.code_ = code;
        r.error_ = std::move(detail);
        return r;
    }

    explicit operator bool() const { return value_.has_value(); }
    bool ok() const { return value_.has_value(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }
    // Errc::None for a value.
    Errc code() const { return code_; }
    // The detail text of a failure; empty for a value.
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    Errc code_ = Errc::None;
    std::string error_;
};

// For operations that give no value: success, or a failure.
class [[nodiscard]] Status {
public:
    static Status success() { return Status(); }
    // `code` is never Errc::None, the code of a success.
    static Status failure(Errc code, std::string detail) {
        assert(code != Errc::None);
        Status s;
        s.failed_ = true;
        s.code_ = code;
        s.error_ = std::move(detail);
        return s;
    }
    explicit operator bool() const { return !failed_; }
    bool ok() const { return !failed_; }
    // Errc::None for a success.
    Errc code() const { return code_; }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    Errc code_ = Errc::None;
    std::string error_;
};

}  // namespace zel
