#pragma once
// Records declare their fields once, and both readers and the writer use
// that one declaration:
//
//   template <> struct json::Schema<ReadFileInput> {
//       static constexpr std::string_view name = "ReadFileInput";
//       static constexpr auto fields = std::make_tuple(
//           json::required("path", &ReadFileInput::path),
//           json::optional("start_line", &ReadFileInput::start_line));
//   };
//
// A record is read from an object by key or from an array by position. Keys
// match byte for byte; unknown keys are skipped unless the schema sets
// `deny_unknown`. Written directly, members keep declaration order; turned
// into a generic value, they end up in key order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace json {

template <class T>
struct Schema;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// A field keeps a default of its own only for a number, flag or enumeration;
// anything else defaults to its empty value. That keeps a schema's field list
// a compile-time constant: a stored string or map would have to be built by
// code that runs at start-up in every file that includes the schema.
struct EmptyDefault {
    friend constexpr bool operator==(EmptyDefault, EmptyDefault) = default;
};
template <class M>
using DefaultSlot = std::conditional_t<std::is_scalar_v<M>, M, EmptyDefault>;

template <class Owner, class M>
struct Field {
    using owner_type = Owner;
    using member_type = M;

    std::string_view key;
    M Owner::*member;
    Presence presence;
    DefaultSlot<M> default_value{};
    std::array<std::string_view, 2> aliases{};
    std::size_t alias_count = 0;
    bool omit_absent = false;  // an absent optional member is left out, not null
    bool omit_empty = false;   // an empty list or map member is left out

    [[nodiscard]] constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.aliases[f.alias_count++] = other;
        return f;
    }
    [[nodiscard]] constexpr Field omit_if_absent() const {
        static_assert(detail::IsOptional<M>::value, "only optional members can be absent");
        Field f = *this;
        f.omit_absent = true;
        return f;
    }
    [[nodiscard]] constexpr Field omit_if_empty() const {
        static_assert(detail::Emptiable<M>, "only lists and maps can be empty");
        Field f = *this;
        f.omit_empty = true;
        return f;
    }
    [[nodiscard]] constexpr bool matches(std::string_view k) const {
        if (k == key) return true;
        for (std::size_t i = 0; i < alias_count; ++i) {
            if (k == aliases[i]) return true;
        }
        return false;
    }
};

// Absence is an error ("missing field"); null is refused unless the type
// takes null.
template <class Owner, class M>
constexpr Field<Owner, M> required(std::string_view key, M Owner::*member) {
    return Field<Owner, M>{key, member, Presence::Required};
}

// Absence and null both mean no value. In the positional form the element
// must still be there.
template <class Owner, class M>
constexpr Field<Owner, M> optional(std::string_view key, M Owner::*member) {
    static_assert(detail::IsOptional<M>::value, "an optional field needs a std::optional member");
    return Field<Owner, M>{key, member, Presence::Optional};
}

// Absence gives the default (also at the end of a positional array); null is
// refused unless the type takes null.
template <class Owner, class M>
constexpr Field<Owner, M> defaulted(std::string_view key, M Owner::*member) {
    return Field<Owner, M>{key, member, Presence::Defaulted};
}

template <class Owner, class M>
    requires std::is_scalar_v<M>
constexpr Field<Owner, M> defaulted(std::string_view key, M Owner::*member, M default_value) {
    return Field<Owner, M>{key, member, Presence::Defaulted, default_value};
}

template <class T>
concept Record = requires {
    Schema<T>::name;
    Schema<T>::fields;
};

namespace detail {

template <class T>
constexpr bool denies_unknown() {
    if constexpr (requires { Schema<T>::deny_unknown; }) {
        return Schema<T>::deny_unknown;
    } else {
        return false;
    }
}

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

template <class T>
std::string record_expecting() {
    return "struct " + std::string(Schema<T>::name);
}

template <class T>
std::string positional_expecting() {
    constexpr std::size_t n = field_count<T>();
    std::string out = "struct " + std::string(Schema<T>::name) + " with ";
    append_u64(out, n);
    out += n == 1 ? " element" : " elements";
    return out;
}

template <class T>
std::size_t find_field(std::string_view key) {
    std::size_t found = field_count<T>();
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (void)((f.matches(key) ? (found = index, true) : (++index, false)) || ...);
        },
        Schema<T>::fields);
    return found;
}

template <class T>
std::string_view primary_key(std::size_t index) {
    std::string_view out;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (out = f.key, 0) : 0), ...); }, Schema<T>::fields);
    return out;
}

template <class T>
std::string unknown_field_message(std::string_view key) {
    std::array<std::string_view, field_count<T>()> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, Schema<T>::fields);
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (keys.empty()) return out + "there are no fields";
    return out + "expected " + backtick_list(keys);
}

// Calls fn(field) for the field at a run-time index.
template <class T, class Fn>
bool with_field(std::size_t index, Fn&& fn) {
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { (void)(((i++ == index) ? (ok = fn(f), true) : false) || ...); },
               Schema<T>::fields);
    return ok;
}

template <class F, class Obj>
bool read_field_text(TextReader& r, const F& f, Obj& out) {
    using M = typename F::member_type;
    return Codec<M>::read_text(r, out.*(f.member));
}

template <class F, class Obj>
bool read_field_value(Value&& v, const F& f, Obj& out, ValueCtx& ctx) {
    using M = typename F::member_type;
    return Codec<M>::read_value(std::move(v), out.*(f.member), ctx);
}

// Settles a field that the input did not give. Returns false for a
// required field (and, in the positional form, for an optional one).
template <class F, class Obj>
bool settle_absent(const F& f, Obj& out, bool positional) {
    switch (f.presence) {
        case Presence::Required: return false;
        case Presence::Optional:
            if (positional) return false;
            out.*(f.member) = typename F::member_type{};
            return true;
        case Presence::Defaulted:
            if constexpr (std::is_scalar_v<typename F::member_type>) {
                out.*(f.member) = f.default_value;
            } else {
                out.*(f.member) = typename F::member_type{};
            }
            return true;
    }
    return false;
}

// Settles every field from `from` on that the input did not give. The first
// that cannot be settled is reported through `fail(message)`, which each road
// gives its own way (the text road with the position where the record ended).
template <class T, std::size_t N, class Fail>
bool settle_fields(T& out, const std::array<bool, N>& filled, std::size_t from, bool positional, Fail&& fail) {
    std::size_t i = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
            (void)((([&] {
                        const std::size_t index = i++;
                        if (index < from || filled[index]) return true;
                        if (settle_absent(f, out, positional)) return true;
                        std::string message;
                        if (positional) {
                            message = "invalid length ";
                            append_u64(message, index);
                            message += ", expected " + positional_expecting<T>();
                        } else {
                            message = "missing field `" + std::string(f.key) + "`";
                        }
                        ok = fail(std::move(message));
                        return false;
                    }()) &&
                    ...));
        },
        Schema<T>::fields);
    return ok;
}

template <class T, std::size_t N>
bool settle_text(TextReader& r, T& out, const std::array<bool, N>& filled, std::size_t from, bool positional) {
    const std::size_t consumed = r.offset();
    return settle_fields(out, filled, from, positional,
                         [&](std::string message) { return r.fail_at(std::move(message), consumed); });
}

template <class T, std::size_t N>
bool settle_value(ValueCtx& ctx, T& out, const std::array<bool, N>& filled, std::size_t from, bool positional) {
    return settle_fields(out, filled, from, positional,
                         [&](std::string message) { return ctx.fail(std::move(message)); });
}

template <class T>
bool read_record_text(TextReader& r, T& out) {
    constexpr std::size_t N = field_count<T>();
    std::array<bool, N> filled{};
    const int c = r.peek_nonws();
    if (c == '{') {
        if (!r.enter()) return false;
        bool has = false;
        std::string_view key;
        for (bool first = true;; first = false) {
            if (!r.map_next(has, first, key)) return false;
            if (!has) break;
            const std::size_t index = find_field<T>(key);
            if (index == N) {
                if constexpr (denies_unknown<T>()) {
                    return r.fail_at(unknown_field_message<T>(key), r.key_end());
                }
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            if (filled[index]) {
                return r.fail_at("duplicate field `" + std::string(primary_key<T>(index)) + "`", r.key_end());
            }
            filled[index] = true;
            if (!r.colon()) return false;
            if (!with_field<T>(index, [&](const auto& f) { return read_field_text(r, f, out); })) return false;
        }
        return settle_text(r, out, filled, 0, false);
    }
    if (c == '[') {
        if (!r.enter()) return false;
        bool has = true;
        std::size_t index = 0;
        for (; index < N; ++index) {
            if (!r.seq_next(has, index == 0)) return false;
            if (!has) break;
            filled[index] = true;
            if (!with_field<T>(index, [&](const auto& f) { return read_field_text(r, f, out); })) return false;
        }
        if (!has) return settle_text(r, out, filled, index, true);
        return r.seq_end();
    }
    return r.invalid_type(record_expecting<T>());
}

template <class T>
bool read_record_value(Value&& v, T& out, ValueCtx& ctx) {
    constexpr std::size_t N = field_count<T>();
    std::array<bool, N> filled{};
    if (Object* obj = v.if_object()) {
        for (auto& [key, member] : *obj) {
            const std::size_t index = find_field<T>(key);
            if (index == N) {
                if constexpr (denies_unknown<T>()) return ctx.fail(unknown_field_message<T>(key));
                continue;
            }
            if (filled[index]) return ctx.fail("duplicate field `" + std::string(primary_key<T>(index)) + "`");
            filled[index] = true;
            if (!with_field<T>(index, [&](const auto& f) { return read_field_value(std::move(member), f, out, ctx); })) {
                return false;
            }
        }
        return settle_value(ctx, out, filled, 0, false);
    }
    if (v.is_array()) {
        Array& arr = v.as_array();
        const std::size_t given = arr.size();
        std::size_t index = 0;
        for (; index < N && index < given; ++index) {
            filled[index] = true;
            if (!with_field<T>(index, [&](const auto& f) { return read_field_value(std::move(arr[index]), f, out, ctx); })) {
                return false;
            }
        }
        if (index < N) return settle_value(ctx, out, filled, index, true);
        if (given > N) {
            std::string message = "invalid length ";
            append_u64(message, given);
            return ctx.fail(message + ", expected fewer elements in array");
        }
        return true;
    }
    return ctx.fail(invalid_type(describe(v), record_expecting<T>()));
}

template <class F, class Obj>
bool member_present(const F& f, const Obj& in) {
    using M = typename F::member_type;
    const M& m = in.*(f.member);
    if constexpr (IsOptional<M>::value) {
        if (!m && f.omit_absent) return false;
    }
    if constexpr (Emptiable<M>) {
        if (f.omit_empty && m.empty()) return false;
    }
    return true;
}

// Writes the record with `write_member(f)` writing the value of each field
// present, after its key.
template <class T, class WriteMember>
void write_record_members(Writer& w, const T& in, WriteMember&& write_member) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 if (!member_present(f, in)) return;
                 w.key(f.key);
                 write_member(f);
             }()),
             ...);
        },
        Schema<T>::fields);
    w.end_object();
}

template <class F, class Obj>
void write_field(Writer& w, const F& f, const Obj& in) {
    Codec<typename F::member_type>::write(w, in.*(f.member));
}

template <class T>
void write_record(Writer& w, const T& in) {
    write_record_members(w, in, [&](const auto& f) { write_field(w, f, in); });
}

template <class T>
Value record_to_value(const T& in) {
    std::vector<Member> members;
    members.reserve(field_count<T>());
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 if (!member_present(f, in)) return;
                 using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                 members.emplace_back(std::string(f.key), Codec<M>::to_value(in.*(f.member)));
             }()),
             ...);
        },
        Schema<T>::fields);
    return Value(Object::from_members(std::move(members)));
}

}  // namespace detail

// Each road of a record is a class of its own with its member defined apart,
// so that a header declaring a record can declare the road extern and one
// source file instantiate it (json/record_roads.hpp): a reader or writer the
// program uses is then compiled once, not again in every file that calls it.
// A road left undeclared is compiled where it is used, as any template is. The
// roads are not members of Codec<T> defined apart: g++ 12 gives such
// members of a constrained partial specialisation internal linkage, and the
// one compiled copy would be out of reach of every other file.
template <class T>
struct RecordTextReader {
    static bool read(TextReader& r, T& out);
};

template <class T>
struct RecordValueReader {
    static bool read(Value&& v, T& out, ValueCtx& ctx);
};

template <class T>
struct RecordWriter {
    static void write(Writer& w, const T& in);
};

template <class T>
struct RecordValueWriter {
    static Value to_value(const T& in);
};

template <class T>
bool RecordTextReader<T>::read(TextReader& r, T& out) {
    return detail::read_record_text(r, out);
}

template <class T>
bool RecordValueReader<T>::read(Value&& v, T& out, ValueCtx& ctx) {
    return detail::read_record_value(std::move(v), out, ctx);
}

template <class T>
void RecordWriter<T>::write(Writer& w, const T& in) {
    detail::write_record(w, in);
}

template <class T>
Value RecordValueWriter<T>::to_value(const T& in) {
    return detail::record_to_value(in);
}

// ---------------------------------------------------------------- fields by member
// A record's field found by the member it maps, so that code which must
// name a field's key takes the declaration's instead of typing it again.

template <class MemberPointer>
struct MemberOf;
template <class Owner, class M>
struct MemberOf<M Owner::*> {
    using owner_type = Owner;
};

// The place of the field that maps `Member` (a pointer to a member of a
// record) in its record's declaration; the number of fields when none does.
template <auto Member>
constexpr std::size_t field_index() {
    using T = typename MemberOf<decltype(Member)>::owner_type;
    std::size_t found = detail::field_count<T>();
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 if constexpr (std::is_same_v<decltype(f.member), decltype(Member)>) {
                     if (f.member == Member) found = index;
                 }
                 ++index;
             }()),
             ...);
        },
        Schema<T>::fields);
    return found;
}

template <auto Member>
constexpr const auto& field_of() {
    using T = typename MemberOf<decltype(Member)>::owner_type;
    constexpr std::size_t index = field_index<Member>();
    static_assert(index < detail::field_count<T>(), "the member is no field of its record");
    return std::get<index>(Schema<T>::fields);
}

// The key of the field that maps `Member`, as its record declares it.
template <auto Member>
inline constexpr std::string_view key_of = field_of<Member>().key;

// Writes a record as its writer does, but for the member under `key`, whose
// value `write_member(w)` writes in its place: a member too large to be
// built in memory first (a generic value, a whole text) goes straight into
// the writer's text.
template <Record T, class WriteMember>
void write_record_with(Writer& w, const T& in, std::string_view key, WriteMember&& write_member) {
    detail::write_record_members(w, in, [&](const auto& f) {
        if (f.key == key) {
            write_member(w);
        } else {
            detail::write_field(w, f, in);
        }
    });
}

template <Record T>
struct Codec<T> {
    static std::string expecting() { return detail::record_expecting<T>(); }
    static bool read_text(TextReader& r, T& out) { return RecordTextReader<T>::read(r, out); }
    static bool read_value(Value&& v, T& out, ValueCtx& ctx) { return RecordValueReader<T>::read(std::move(v), out, ctx); }
    static void write(Writer& w, const T& in) { RecordWriter<T>::write(w, in); }
    static Value to_value(const T& in) { return RecordValueWriter<T>::to_value(in); }
};

// ---------------------------------------------------------------- key order
// A type whose generic value is not built from a record's fields says here
// how to write it as that value would be written (a `write(Writer&, const
// T&)`); see write_in_key_order.
template <class T>
struct KeyOrder;

template <class T>
void write_in_key_order(Writer& w, const T& in);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The fields of a record in byte order of their keys, the order a generic
// object keeps.
template <class T>
const std::array<std::size_t, field_count<T>()>& fields_in_key_order() {
    static const auto order = [] {
        constexpr std::size_t n = field_count<T>();
        std::array<std::string_view, n> keys{};
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, Schema<T>::fields);
        std::array<std::size_t, n> out{};
        std::iota(out.begin(), out.end(), std::size_t{0});
        std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        return out;
    }();
    return order;
}

}  // namespace detail

// Writes `in` exactly as `w.value(json::to_value(in))` writes it, without
// building the generic value first: a record's members in byte order of
// their keys, each written the same way. A large record (a conversation of
// long tool outputs) is then written as it stands instead of being copied
// whole into a tree that is thrown away once written.
template <class T>
void write_in_key_order(Writer& w, const T& in) {
    if constexpr (requires { KeyOrder<T>::write(w, in); }) {
        KeyOrder<T>::write(w, in);
    } else if constexpr (Record<T>) {
        w.begin_object();
        for (const std::size_t index : detail::fields_in_key_order<T>()) {
            (void)detail::with_field<T>(index, [&](const auto& f) {
                if (!detail::member_present(f, in)) return true;
                w.key(f.key);
                write_in_key_order(w, in.*(f.member));
                return true;
            });
        }
        w.end_object();
    } else if constexpr (detail::IsVector<T>::value) {
        w.begin_array();
        for (const auto& item : in) write_in_key_order(w, item);
        w.end_array();
    } else if constexpr (detail::IsOptional<T>::value) {
        if (in) {
            write_in_key_order(w, *in);
        } else {
            w.null();
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(in);
    } else {
        w.value(Codec<T>::to_value(in));
    }
}

}  // namespace json
