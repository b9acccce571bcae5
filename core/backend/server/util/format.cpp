/*
 * Renders a printf-like format string against an array of kind-tagged arguments. formatArgs walks
 * the format once, reads flags, width and precision, then picks a renderer from the verb and the
 * argument's kind. A numeric verb given a kind it cannot render falls back to the argument's plain
 * text. Mismatches between format and arguments do not fail the call; they appear in the output as
 * "%!" marks.
 */
#include "util/format.h"

#include <cstdio>
#include <string>

namespace vx {
namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. The loop variable must
// be unsigned, or those bytes could compare as below 0x20 and be escaped.
std::string quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string shortestDouble(double d) {
    char buf[64];
    // Raises the precision until the text reads back as the same double; 17 significant digits are
    // enough for any finite one. 0.1 stops at the first pass with "0.1". NaN never equals itself,
    // so it runs all passes and keeps the last text.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

// Text of an argument under %v (and %s / %d when the kinds differ).
std::string plain(const FmtArg &a) {
    switch (a.kind()) {
    case FmtArg::Kind::Text:
    case FmtArg::Kind::Err: return a.text();
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return shortestDouble(a.f());
    case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::IntList: {
        std::string out = "[";
        for (std::size_t i = 0; i < a.list().size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(a.list()[i]);
        }
        return out + "]";
    }
    }
    return {};
}

// Pads `s` to the conversion's field width ("-" left-aligns).
std::string pad(const std::string &s, const std::string &flags, int width) {
    // Width counts bytes, not characters, and is only a minimum: longer text is returned whole.
    if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
    std::string fill(static_cast<std::size_t>(width) - s.size(), ' ');
    return flags.find('-') != std::string::npos ? s + fill : fill + s;
}


// Takes magnitude and sign apart, so the lowest 64-bit integer needs no special case, and a
// negative value in hex prints as a minus and its magnitude: -255 under %x gives "-ff".
std::string formatInt(uint64_t mag, bool neg, char verb, const std::string &flags, int width, int precision) {
    const unsigned base = verb == 'd' ? 10 : verb == 'o' ? 8 : 16;
    const char *digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string num;
    // The body runs before the test so that zero still yields one digit.
    do {
        num.insert(num.begin(), digits[mag % base]);
        mag /= base;
    } while (mag);
    // Precision is a minimum digit count: 5 under "%.3d" becomes "005".
    if (precision >= 0 && static_cast<int>(num.size()) < precision)
        num.insert(0, static_cast<std::size_t>(precision) - num.size(), '0');
    std::string sign = neg ? "-" : flags.find('+') != std::string::npos ? "+" : "";
    const bool left = flags.find('-') != std::string::npos;
    // Zeros go between sign and digits, which is why the sign is joined only afterwards: -5 under
    // "%04d" has fill 4 - 2 = 2 and gives "-005". Left alignment or an explicit precision turns
    // this off.
    if (!left && flags.find('0') != std::string::npos && precision < 0) {
        int fill = width - static_cast<int>(sign.size() + num.size());
        if (fill > 0) num.insert(0, static_cast<std::size_t>(fill), '0');
    }
    return pad(sign + num, flags, width);
}

std::string formatFloat(double d, char verb, const std::string &flags, int width, int precision) {
    const int prec = precision >= 0 ? precision : 6;
    const bool left = flags.find('-') != std::string::npos;
    const bool zero = !left && flags.find('0') != std::string::npos;
    const bool plus = flags.find('+') != std::string::npos;
    // printf reads a negative "*" width as left alignment, so the format strings below need no "-"
    // variants.
    const int w = left ? -width : width;
    char buf[512];
    if (verb == 'e') {
        if (plus) std::snprintf(buf, sizeof buf, zero ? "%+0*.*e" : "%+*.*e", w, prec, d);
        else std::snprintf(buf, sizeof buf, zero ? "%0*.*e" : "%*.*e", w, prec, d);
    } else if (verb == 'g') {
        // Without a precision, %g prints the shortest text that reads back as the same value, not
        // printf's default of six significant digits.
        if (precision < 0) return pad(shortestDouble(d), flags, width);
        if (plus) std::snprintf(buf, sizeof buf, zero ? "%+0*.*g" : "%+*.*g", w, prec, d);
        else std::snprintf(buf, sizeof buf, zero ? "%0*.*g" : "%*.*g", w, prec, d);
    } else {
        if (plus) std::snprintf(buf, sizeof buf, zero ? "%+0*.*f" : "%+*.*f", w, prec, d);
        else std::snprintf(buf, sizeof buf, zero ? "%0*.*f" : "%*.*f", w, prec, d);
    }
    return buf;
}

} // namespace

// `args` must hold `count` entries and may be null when `count` is 0. Arguments are consumed
// strictly in order.
std::string formatArgs(const char *format, const FmtArg *args, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        // Leading zeros are taken here as flags, so "%02d" gives flags "0" and width 2.
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '0' || *p == '#') flags += *p++;
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        // -1 means no precision was given; a bare "." means 0.
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        const char verb = *p;
        // A format ending inside a conversion must leave the loop here, because the loop's ++p
        // would step past the terminator.
        if (!verb) {
            out += "%!(NOVERB)";
            break;
        }
        if (next >= count) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg &a = args[next++];
        switch (verb) {
        case 'd':
        case 'x':
        case 'X':
        case 'o':
            if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Bool || a.kind() == FmtArg::Kind::Uint) {
                const bool neg = a.kind() != FmtArg::Kind::Uint && a.i() < 0;
                // Negating in unsigned arithmetic is defined even for the lowest int64_t, where
                // negating the signed value would overflow.
                const uint64_t mag = a.kind() == FmtArg::Kind::Uint ? a.u()
                                     : neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i());
                out += formatInt(mag, neg, verb, flags, width, precision);
            } else {
                out += pad(plain(a), flags, width);
            }
            break;
        case 'f':
        case 'e':
        case 'g':
            if (a.kind() == FmtArg::Kind::Float || a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) {
                double d = a.kind() == FmtArg::Kind::Float ? a.f()
                           : a.kind() == FmtArg::Kind::Int ? static_cast<double>(a.i())
                                                           : static_cast<double>(a.u());
                out += formatFloat(d, verb, flags, width, precision);
            } else {
                out += pad(plain(a), flags, width);
            }
            break;
        // Quoting comes before padding, so the fill stays outside the quotes.
        case 'q': out += pad(quote(plain(a)), flags, width); break;
        case 's':
        case 'v':
        case 't':
        default: {
            std::string s = plain(a);
            // Precision shortens text only under %s, and counts bytes.
            if (precision >= 0 && verb == 's' && static_cast<int>(s.size()) > precision)
                s.resize(static_cast<std::size_t>(precision));
            out += pad(s, flags, width);
        }
        }
    }
    // Arguments left over are listed at the end: format "a" with the single argument 1 gives
    // "a%!(EXTRA 1)".
    if (next < count) {
        out += "%!(EXTRA";
        for (; next < count; ++next) out += " " + plain(args[next]);
        out += ")";
    }
    return out;
}

std::string lowerAscii(std::string s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace vx
