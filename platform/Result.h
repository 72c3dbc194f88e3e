#pragma once
// A value or the reason there is none. Values and failures travel apart: the error text never
// stands where a value belongs.
#include <optional>
#include <string>
#include <utility>

namespace zel {

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static Result failure(std::string error) {
        Result r;
        r.error_ = std::move(error);
        return r;
    }

    explicit operator bool() const { return value_.has_value(); }
    bool ok() const { return value_.has_value(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

// For operations that give no value: success, or an error text.
class [[nodiscard]] Status {
public:
    static Status success() { return Status(); }
    static Status failure(std::string error) {
        Status s;
        s.failed_ = true;
        s.error_ = std::move(error);
        return s;
    }
    explicit operator bool() const { return !failed_; }
    bool ok() const { return !failed_; }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

}  // namespace zel
