#pragma once

// The server's JSON binder over nlohmann::ordered_json.
//
// Records describe their fields once, with a free function found by
// argument-dependent lookup:
//
//     struct Config { std::string FrontendModuleName = "zavereve"; std::string TimeZone; };
//     template <class V> void fields(V &v, Config &c) {
//         v("FrontendModuleName", c.FrontendModuleName);
//         v("TimeZone", c.TimeZone);
//     }
//
// Decoding: each member of the object goes to the field whose key equals the
// member's key exactly or, failing that, differs only in letter case; an exact
// member wins over case variants wherever they stand (among variants alone,
// the last in the text wins); unknown members are ignored; fields whose
// members are absent keep their value (that is how defaults are given); a JSON
// null leaves a text, number, bool or record field alone and clears a list,
// map or optional. A member of the wrong type is an error (the members before
// it are already applied).
//
// Encoding: compact, members in field order; maps with their keys sorted; an
// empty optional is null; a field marked json::omitEmpty is left out when it
// is empty, false or zero.
//
// Supported field types: std::string, bool, integers, double/float, std::vector,
// std::map / std::unordered_map with text keys, std::optional, vx::json::Json
// (kept as it is) and records that have a fields() function.

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vx::json {

using Json = nlohmann::ordered_json;

// Field flag for encoding.
enum FieldFlag { none = 0, omitEmpty = 1 };

// Compact text of a JSON value; invalid UTF-8 in texts is replaced, never thrown.
std::string dump(const Json &j);

// Deepest nesting of arrays and objects that parse accepts.
constexpr std::size_t kMaxDepth = 64;

// Parses text; a text nested deeper than kMaxDepth, or one the library
// refuses in any way (also a number beyond the range of a double), is an
// error. On failure returns an error whose message reads like
// "json: invalid literal at line 1, column 3" / "unexpected end of JSON input".
Error parse(const std::string &text, Json &out);

// Case-insensitive (ASCII letter case) equality of two keys.
bool keyFold(const std::string &a, const std::string &b);

namespace detail {

template <class T, class = void>
struct IsRecord : std::false_type {};

struct ProbeVisitor {
    template <class F>
    void operator()(const char *, F &, FieldFlag = none) {}
};

template <class T>
struct IsRecord<T, std::void_t<decltype(fields(std::declval<ProbeVisitor &>(), std::declval<T &>()))>>
    : std::true_type {};

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

const char *kindName(const Json &j);
Error typeError(const Json &j, const std::string &field, const char *want);

template <class T>
const char *typeName() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
    else if constexpr (std::is_floating_point_v<T>) return "number";
    else if constexpr (IsVector<T>::value) return "array";
    else return "object";
}

template <class T> Error decodeInto(const Json &j, T &out, const std::string &field);
template <class T> Json encodeValue(const T &v);
template <class T> bool isEmpty(const T &v);

struct DecodeField {
    const char *name;
    std::function<Error(const Json &, const std::string &)> apply;
};

struct Collector {
    std::vector<DecodeField> list;
    template <class F>
    void operator()(const char *name, F &field, FieldFlag = none) {
        F *p = &field;
        list.push_back({name, [p](const Json &j, const std::string &path) { return decodeInto(j, *p, path); }});
    }
};

struct Encoder {
    Json *out;
    template <class F>
    void operator()(const char *name, F &field, FieldFlag flag = none) {
        if ((flag & omitEmpty) && isEmpty(field)) return;
        (*out)[name] = encodeValue(field);
    }
};

template <class T>
bool isEmpty(const T &v) {
    if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) return v.empty();
    else if constexpr (std::is_arithmetic_v<T>) return v == T{};
    else if constexpr (IsOptional<T>::value) return !v.has_value();
    else if constexpr (std::is_same_v<T, Json>) return v.is_null();
    else return false;
}

template <class T>
Error decodeInto(const Json &j, T &out, const std::string &field) {
    if constexpr (std::is_same_v<T, Json>) {
        out = j;
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        if (!out) out.emplace();
        return decodeInto(j, *out, field);
    } else {
        if (j.is_null()) {
            if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
            return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!j.is_string()) return typeError(j, field, "string");
            out = j.template get_ref<const std::string &>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!j.is_boolean()) return typeError(j, field, "bool");
            out = j.template get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (j.is_number_unsigned()) {
                uint64_t v = j.template get<uint64_t>();
                if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(j, field, typeName<T>());
                out = static_cast<T>(v);
            } else if (j.is_number_integer()) {
                int64_t v = j.template get<int64_t>();
                if constexpr (std::is_signed_v<T>) {
                    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                        return typeError(j, field, typeName<T>());
                } else {
                    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
                        return typeError(j, field, typeName<T>());
                }
                out = static_cast<T>(v);
            } else {
                return typeError(j, field, typeName<T>());
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!j.is_number()) return typeError(j, field, "number");
            out = j.template get<T>();
        } else if constexpr (IsVector<T>::value) {
            if (!j.is_array()) return typeError(j, field, "array");
            T result;
            result.reserve(j.size());
            std::size_t i = 0;
            for (const auto &el : j) {
                typename T::value_type item{};
                if (Error e = decodeInto(el, item, field + "[" + std::to_string(i++) + "]")) return e;
                result.push_back(std::move(item));
            }
            out = std::move(result);
        } else if constexpr (IsMap<T>::value) {
            if (!j.is_object()) return typeError(j, field, "object");
            for (auto it = j.begin(); it != j.end(); ++it) {
                typename T::mapped_type item{};
                if (Error e = decodeInto(it.value(), item, field.empty() ? it.key() : field + "." + it.key()))
                    return e;
                out[it.key()] = std::move(item);
            }
        } else {
            static_assert(IsRecord<T>::value, "type has no fields() description");
            if (!j.is_object()) return typeError(j, field, "object");
            Collector c;
            fields(c, out);
            for (auto it = j.begin(); it != j.end(); ++it) {
                const DecodeField *target = nullptr;
                for (const auto &f : c.list)
                    if (it.key() == f.name) { target = &f; break; }
                if (!target) {
                    for (const auto &f : c.list)
                        if (keyFold(it.key(), f.name)) { target = &f; break; }
                    // A member spelt exactly like the field, wherever it
                    // stands, is the one bound; this variant is ignored.
                    if (target && j.contains(target->name)) continue;
                }
                if (!target) continue;
                if (Error e = target->apply(it.value(), field.empty() ? target->name : field + "." + target->name))
                    return e;
            }
        }
        return {};
    }
}

template <class T>
Json encodeValue(const T &v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (IsOptional<T>::value) {
        return v ? encodeValue(*v) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return Json(v);
    } else if constexpr (std::is_integral_v<T>) {
        return Json(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers are written without a fraction ("1", not "1.0").
        double d = static_cast<double>(v);
        if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -1e15 && d < 1e15)
            return Json(static_cast<int64_t>(d));
        return Json(d);
    } else if constexpr (IsVector<T>::value) {
        Json a = Json::array();
        for (const auto &el : v) a.push_back(encodeValue(el));
        return a;
    } else if constexpr (IsMap<T>::value) {
        std::map<std::string, const typename T::mapped_type *> sorted;
        for (const auto &kv : v) sorted[kv.first] = &kv.second;
        Json o = Json::object();
        for (const auto &kv : sorted) o[kv.first] = encodeValue(*kv.second);
        return o;
    } else {
        static_assert(IsRecord<T>::value, "type has no fields() description");
        Json o = Json::object();
        Encoder e{&o};
        fields(e, const_cast<T &>(v));
        return o;
    }
}

} // namespace detail

// Binds a parsed value onto `out` (see the rules above).
template <class T>
Error decodeValue(const Json &j, T &out) {
    return detail::decodeInto(j, out, "");
}

// Parses `text` and binds it onto `out`.
template <class T>
Error decode(const std::string &text, T &out) {
    Json j;
    if (Error e = parse(text, j)) return e;
    return decodeValue(j, out);
}

template <class T>
Json toJson(const T &value) {
    return detail::encodeValue(value);
}

// Compact text of a value, members in field order.
template <class T>
std::string encode(const T &value) {
    return dump(toJson(value));
}

} // namespace vx::json
