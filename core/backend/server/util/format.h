#pragma once

// printf-style formatting with the server's verbs, type-safe:
//   %v  a value's ordinary text (an Error's message, a number in decimal, a
//       bool as true/false, a text unchanged, a list of numbers as "[1 2 3]")
//   %s  a text (an Error as its message)   %d  a decimal integer
//   %t  true/false   %q  a quoted text   %x/%X hex   %f/%g  floating point   %%  a percent sign
// Flags, width and precision ("%02d", "%-8s", "%.3f") are understood.
// The format is always a string literal of the program (Format accepts only
// literals): outside text never becomes a format.

#include "util/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vx {

class Format {
public:
    template <std::size_t N>
    constexpr Format(const char (&literal)[N]) : text_(literal) {} // NOLINT: implicit on purpose
    const char *c_str() const { return text_; }

private:
    const char *text_;
};

// One formatting argument, type-erased.
class FmtArg {
public:
    enum class Kind { Text, Int, Uint, Float, Bool, Err, IntList, Nil };

    FmtArg(const std::string &s) : kind_(Kind::Text), text_(s) {}
    FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char *s) : kind_(s ? Kind::Text : Kind::Nil), text_(s ? s : "") {}
    FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
    FmtArg(char c) : kind_(Kind::Int), i_(c) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                            !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                        int> = 0>
    FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                            !std::is_same_v<T, bool>,
                                        int> = 0>
    FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
    FmtArg(double d) : kind_(Kind::Float), f_(d) {}
    FmtArg(float d) : kind_(Kind::Float), f_(d) {}
    FmtArg(const Error &e) : kind_(Kind::Err), text_(e.message()) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    FmtArg(const std::vector<T> &list) : kind_(Kind::IntList) {
        for (T v : list) list_.push_back(static_cast<int64_t>(v));
    }

    Kind kind() const { return kind_; }
    const std::string &text() const { return text_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double f() const { return f_; }
    const std::vector<int64_t> &list() const { return list_; }

private:
    Kind kind_;
    std::string text_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double f_ = 0;
    std::vector<int64_t> list_;
};

std::string formatArgs(const char *format, const FmtArg *args, std::size_t count);

template <class... A>
std::string format(Format fmt, const A &...args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(fmt.c_str(), nullptr, 0);
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        return formatArgs(fmt.c_str(), list, sizeof...(A));
    }
}

// The text with ASCII letters in lower case (other bytes unchanged, whatever
// the locale).
std::string lowerAscii(std::string s);

// An Error whose message is built from a format.
template <class... A>
Error errorf(Format fmt, const A &...args) {
    return Error(format(fmt, args...));
}

} // namespace vx
