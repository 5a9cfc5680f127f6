#pragma once
// What an operation that can fail answers: success (with its value), or the text of what
// went wrong. The text is written to end a log line, as in
// "Glimmerdock: could not save the library index: " + status.error().
//
//   gd::Outcome written = gd::durable::replaceFile(path, bytes);
//   if (!written) log("Glimmerdock: could not save history: " + written.error());
//
// Exceptions stay inside the job that catches them; what crosses a function boundary in
// platform/ and library/ is one of these. (Not called Status: Xlib defines that as a macro.)

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace gd {

class [[nodiscard]] Outcome {
public:
    Outcome() = default;  // success

    static Outcome failure(std::string why) { return Outcome(std::move(why)); }
    // strerror's text for an errno value ("No space left on device").
    static Outcome fromErrno(int err) { return Outcome(std::strerror(err)); }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // Empty on success.
    const std::string& error() const
    {
        static const std::string none;
        return error_ ? *error_ : none;
    }
    // The same failure with `context` before its text; success stays success.
    Outcome prefixed(const std::string& context) const { return ok() ? *this : failure(context + *error_); }

private:
    explicit Outcome(std::string why) : error_(std::move(why)) {}
    std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    // A failure; handing it a successful Outcome is a programming error, answered as a failure.
    Result(Outcome failed) : status_(failed.ok() ? Outcome::failure("no value") : std::move(failed)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Outcome& status() const { return status_; }
    const std::string& error() const { return status_.error(); }
    // Only on success.
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

private:
    std::optional<T> value_;
    Outcome status_;
};

}  // namespace gd
