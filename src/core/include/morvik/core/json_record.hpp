// SPDX-License-Identifier: Apache-2.0
#pragma once

// Record codec: turns plain structs into JSON objects and back.
//
// A record lists its fields once, in the order they are written:
//
//     struct Answer {
//         std::string Status;
//         std::string Token;
//         static constexpr auto fields = std::tuple{
//             json::Field{"status", &Answer::Status},
//             json::Field{"token", &Answer::Token, json::OmitEmpty},
//         };
//     };
//
// A type that cannot carry the member (a struct owned by another library) declares the same table
// through a function found by argument-dependent lookup in the type's namespace:
//
//     constexpr auto JsonFields(std::type_identity<Certificate>) { return std::tuple{...}; }
//
// Member types: std::string (UTF-8 text), bool, std::int32_t, float, double, another record,
// std::vector<std::string> and std::vector<record>. `Flat{&Outer::Inner}` writes the keys of an
// embedded record at the level of the outer one.
//
// Encoding writes the keys in table order with no white space. Decoding matches keys without
// regard to ASCII letter case (an exact match wins), ignores unknown keys, leaves fields whose key
// is missing or null at their current (zero) value, and fails the whole message when a value has
// the wrong JSON type or does not fit its field. Text that is not valid UTF-8 and escaped lone
// surrogates ("\ud800") are read as U+FFFD, as common JSON readers do, rather than failing.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "morvik/core/error.hpp"

namespace morvik::core::json {

// What the encoder does with a field whose value is empty text, zero, false or an empty list.
enum class WhenEmpty {
    Write,      // written as it is ("", 0, false, [])
    Omit,       // the key is left out
    WriteNull,  // written as null (lists whose absence the reader must tell from an empty list)
};
inline constexpr WhenEmpty OmitEmpty = WhenEmpty::Omit;
inline constexpr WhenEmpty NullWhenEmpty = WhenEmpty::WriteNull;

template <class Owner, class Member>
struct Field {
    constexpr Field(std::string_view k, Member Owner::*m, WhenEmpty e = WhenEmpty::Write)
        : key(k), member(m), whenEmpty(e) {}

    std::string_view key;
    Member Owner::*member;
    WhenEmpty whenEmpty;
};

// A record member whose own fields are written at the level of the record that holds it.
template <class Owner, class Member>
struct Flat {
    constexpr explicit Flat(Member Owner::*m) : member(m) {}

    Member Owner::*member;
};

namespace detail {

// Never called: gives unqualified lookup of JsonFields a declaration so that ADL finds the real ones.
void JsonFields() = delete;

template <class T>
concept HasFieldsMember = requires {
    T::fields;
};

template <class T>
concept HasFieldsFunction = requires {
    JsonFields(std::type_identity<T>{});
};

}  // namespace detail

// The deepest nesting of objects and arrays that decoding follows, far beyond any record; a deeper
// text fails with an error that IsNestedTooDeep recognises.
inline constexpr std::size_t kMaxDepth = 1000;

// True for the error of a text nested deeper than kMaxDepth (as opposed to a malformed one).
bool IsNestedTooDeep(const Error& error);

template <class T>
concept Record = detail::HasFieldsMember<T> || detail::HasFieldsFunction<T>;

template <Record T>
constexpr auto FieldsOf() {
    if constexpr (detail::HasFieldsMember<T>) {
        return T::fields;
    } else {
        using detail::JsonFields;
        return JsonFields(std::type_identity<T>{});
    }
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsFlat : std::false_type {};
template <class O, class M>
struct IsFlat<Flat<O, M>> : std::true_type {};

// Appends text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view text);
void AppendInt(std::string& out, std::int64_t value);
// Shortest text that reads back as the same float / double. False for infinities and NaN.
bool AppendFloat(std::string& out, float value);
bool AppendDouble(std::string& out, double value);

bool KeysEqualIgnoringCase(std::string_view a, std::string_view b);
std::string_view KindName(const boost::json::value& v);
std::unexpected<Error> WrongType(std::string_view key, std::string_view expected, const boost::json::value& v);
std::unexpected<Error> OutOfRange(std::string_view key, std::string_view type);

// Bytes that are not UTF-8 and escaped lone surrogates become U+FFFD. The error's text leaves
// the input out: a value may hold a document or a password.
Result<boost::json::value> Parse(std::string_view text);

template <class M>
bool IsEmpty(const M& v) {
    if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value) {
        return v.empty();
    } else if constexpr (std::is_same_v<M, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<M>) {
        return v == M{};
    } else {
        return false;  // a nested record always counts as present
    }
}

template <Record T>
VoidResult EncodeObject(std::string& out, const T& rec);

template <class M>
VoidResult EncodeValue(std::string& out, std::string_view key, const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        AppendString(out, v);
    } else if constexpr (std::is_same_v<M, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
        AppendInt(out, v);
    } else if constexpr (std::is_same_v<M, float>) {
        if (!AppendFloat(out, v)) return fail("cannot encode \"" + std::string(key) + "\": not a finite number");
    } else if constexpr (std::is_same_v<M, double>) {
        if (!AppendDouble(out, v)) return fail("cannot encode \"" + std::string(key) + "\": not a finite number");
    } else if constexpr (IsVector<M>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            if (auto r = EncodeValue(out, key, item); !r) return r;
        }
        out += ']';
    } else if constexpr (Record<M>) {
        return EncodeObject(out, v);
    } else {
        static_assert(sizeof(M) == 0, "unsupported member type in a JSON record");
    }
    return {};
}

template <class T>
VoidResult EncodeMembers(std::string& out, const T& rec, bool& first);

// Calls visit(field) for each entry of the table in order while it returns true. The fold starts
// from `true` so that a one-field table is an ordinary expression too.
template <class Table, class Visit>
void VisitFieldsWhile(const Table& table, Visit&& visit) {
    std::apply([&](const auto&... field) { static_cast<void>((true && ... && visit(field))); }, table);
}

template <class T, class F>
VoidResult EncodeField(std::string& out, const T& rec, const F& field, bool& first) {
    const auto& value = rec.*(field.member);
    if constexpr (IsFlat<F>::value) {
        return EncodeMembers(out, value, first);
    } else {
        const bool empty = IsEmpty(value);
        if (empty && field.whenEmpty == WhenEmpty::Omit) return {};
        if (!first) out += ',';
        first = false;
        AppendString(out, field.key);
        out += ':';
        if (empty && field.whenEmpty == WhenEmpty::WriteNull) {
            out += "null";
            return {};
        }
        return EncodeValue(out, field.key, value);
    }
}

template <class T>
VoidResult EncodeMembers(std::string& out, const T& rec, bool& first) {
    VoidResult result;
    VisitFieldsWhile(FieldsOf<T>(), [&](const auto& field) {
        result = EncodeField(out, rec, field, first);
        return result.has_value();  // stop at the first failure
    });
    return result;
}

template <Record T>
VoidResult EncodeObject(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    if (auto r = EncodeMembers(out, rec, first); !r) return r;
    out += '}';
    return {};
}

template <Record T>
VoidResult DecodeObject(const boost::json::object& obj, T& rec);

template <class M>
VoidResult DecodeValue(std::string_view key, const boost::json::value& v, M& out) {
    if (v.is_null()) {
        if constexpr (IsVector<M>::value) out.clear();
        return {};
    }
    if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) return WrongType(key, "text", v);
        const auto& s = v.get_string();
        out.assign(s.data(), s.size());
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_bool()) return WrongType(key, "boolean", v);
        out = v.get_bool();
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
        if (v.is_int64()) {
            const std::int64_t n = v.get_int64();
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                return OutOfRange(key, "int32");
            out = static_cast<std::int32_t>(n);
        } else if (v.is_uint64()) {
            return OutOfRange(key, "int32");
        } else {
            return WrongType(key, "integer", v);
        }
    } else if constexpr (std::is_floating_point_v<M>) {
        double d = 0;
        if (v.is_double()) {
            d = v.get_double();
        } else if (v.is_int64()) {
            d = static_cast<double>(v.get_int64());
        } else if (v.is_uint64()) {
            d = static_cast<double>(v.get_uint64());
        } else {
            return WrongType(key, "number", v);
        }
        const M narrowed = static_cast<M>(d);
        if (!std::isfinite(narrowed)) return OutOfRange(key, std::is_same_v<M, float> ? "float32" : "float64");
        out = narrowed;
    } else if constexpr (IsVector<M>::value) {
        if (!v.is_array()) return WrongType(key, "list", v);
        const auto& arr = v.get_array();
        M items(arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            if (auto r = DecodeValue(key, arr[i], items[i]); !r) return r;
        }
        out = std::move(items);
    } else if constexpr (Record<M>) {
        if (!v.is_object()) return WrongType(key, "object", v);
        return DecodeObject(v.get_object(), out);
    } else {
        static_assert(sizeof(M) == 0, "unsupported member type in a JSON record");
    }
    return {};
}

template <bool Exact, class T>
Result<bool> AssignKey(T& rec, std::string_view key, const boost::json::value& value);

template <bool Exact, class T, class F>
Result<bool> AssignField(T& rec, const F& field, std::string_view key, const boost::json::value& value) {
    auto& member = rec.*(field.member);
    if constexpr (IsFlat<F>::value) {
        return AssignKey<Exact>(member, key, value);
    } else {
        const bool same = Exact ? field.key == key : KeysEqualIgnoringCase(field.key, key);
        if (!same) return false;
        if (auto r = DecodeValue(field.key, value, member); !r) return std::unexpected(r.error());
        return true;
    }
}

// Finds the field for key (exactly or ignoring case, as asked) and decodes value into it.
// Yields true when a field took the key.
template <bool Exact, class T>
Result<bool> AssignKey(T& rec, std::string_view key, const boost::json::value& value) {
    Result<bool> matched = false;
    VisitFieldsWhile(FieldsOf<T>(), [&](const auto& field) {
        matched = AssignField<Exact>(rec, field, key, value);
        return matched.has_value() && !*matched;  // stop at the taker or at a failure
    });
    return matched;
}

template <Record T>
VoidResult DecodeObject(const boost::json::object& obj, T& rec) {
    for (const auto& member : obj) {
        const std::string_view key(member.key().data(), member.key().size());
        auto exact = AssignKey<true>(rec, key, member.value());
        if (!exact) return std::unexpected(exact.error());
        if (*exact) continue;
        auto folded = AssignKey<false>(rec, key, member.value());
        if (!folded) return std::unexpected(folded.error());
    }
    return {};
}

}  // namespace detail

// The record as one JSON object. Fails only for a float or double that is infinite or NaN.
template <Record T>
Result<std::string> Encode(const T& rec) {
    std::string out;
    if (auto r = detail::EncodeObject(out, rec); !r) return std::unexpected(r.error());
    return out;
}

// Reads one JSON object (or null, which gives the zero record) into a fresh record.
template <Record T>
Result<T> Decode(std::string_view text) {
    auto parsed = detail::Parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    T rec{};
    if (parsed->is_null()) return rec;
    if (!parsed->is_object()) return detail::WrongType("", "object", *parsed);
    if (auto r = detail::DecodeObject(parsed->get_object(), rec); !r) return std::unexpected(r.error());
    return rec;
}

}  // namespace morvik::core::json
