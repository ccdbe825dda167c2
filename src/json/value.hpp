#pragma once
// The generic JSON value: null, boolean, three number forms, string, array
// and object. Objects keep each key once, in ascending byte order of the key,
// because every writer of a generic value must produce sorted keys and every
// reader of one must visit members in that order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Null {
    friend bool operator==(Null, Null) { return true; }
};

// A map from key to value kept sorted by key (byte order, as std::string
// compares). Small objects dominate, so a sorted vector beats a tree.
class Object {
public:
    Object() = default;
    Object(std::initializer_list<Member> members);

    // Builds an object from members in any order; a repeated key keeps the
    // value that came last. O(n log n) whatever the input order.
    static Object from_members(std::vector<Member>&& members);

    [[nodiscard]] std::size_t size() const { return members_.size(); }
    [[nodiscard]] bool empty() const { return members_.empty(); }
    [[nodiscard]] auto begin() { return members_.begin(); }
    [[nodiscard]] auto end() { return members_.end(); }
    [[nodiscard]] auto begin() const { return members_.begin(); }
    [[nodiscard]] auto end() const { return members_.end(); }

    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Inserts or replaces; returns the stored value.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);

    [[nodiscard]] std::vector<Member>& members() { return members_; }
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }

    friend bool operator==(const Object& a, const Object& b);

    // Members in document order, repeats kept: only for the reader's
    // buffering of untagged choices, never handed out as a generic value.
    static Object buffered(std::vector<Member>&& members);
    [[nodiscard]] bool is_buffered() const { return buffered_; }

private:
    std::vector<Member> members_;
    bool buffered_ = false;
};

class Value {
public:
    using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(Null) {}
    Value(bool b) : v_(b) {}
    // Non-negative integers are always held unsigned, negative ones signed.
    Value(int n) : Value(static_cast<long long>(n)) {}
    Value(long n) : Value(static_cast<long long>(n)) {}
    Value(long long n) {
        if (n < 0) {
            v_ = static_cast<std::int64_t>(n);
        } else {
            v_ = static_cast<std::uint64_t>(n);
        }
    }
    Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
    Value(unsigned long n) : v_(static_cast<std::uint64_t>(n)) {}
    Value(unsigned long long n) : v_(static_cast<std::uint64_t>(n)) {}
    // Non-finite floats have no JSON form: they become null.
    Value(double d);
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
    [[nodiscard]] bool is_number() const {
        return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
    }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

    // Unchecked accessors: call only after checking kind().
    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] double as_f64() const { return std::get<double>(v_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

    // Checked accessors: nullptr when the kind differs.
    [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&v_); }
    [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&v_); }
    [[nodiscard]] Object* if_object() { return std::get_if<Object>(&v_); }

    // Member lookup on an object; nullptr for other kinds or a missing key.
    [[nodiscard]] const Value* find(std::string_view key) const;
    // A string member's text; nullptr when absent, not a string, or this is
    // no object.
    [[nodiscard]] const std::string* find_string(std::string_view key) const;
    // Whether a member is the JSON value true (not merely truthy).
    [[nodiscard]] bool member_is_true(std::string_view key) const;

    [[nodiscard]] const Storage& storage() const { return v_; }
    [[nodiscard]] Storage& storage() { return v_; }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    Storage v_;
};

// An object of `members`, each moved in. A braced list copies every value
// it holds, which for a tool's output is its whole text.
template <class... Members>
    requires(std::same_as<Members, Member> && ...)
Object object_of(Members&&... members) {
    std::vector<Member> all;
    all.reserve(sizeof...(Members));
    (all.push_back(std::move(members)), ...);
    return Object::from_members(std::move(all));
}

}  // namespace json
