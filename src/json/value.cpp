#include "json/value.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace json {

namespace {

bool key_less(const Member& a, const Member& b) { return a.first < b.first; }

// Objects up to this size are sorted by position, without std::stable_sort.
constexpr std::size_t kSmallObject = 32;

auto lower_bound_key(std::vector<Member>& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

Object::Object(std::initializer_list<Member> members) {
    members_.assign(members.begin(), members.end());
    *this = from_members(std::move(members_));
}

Object Object::from_members(std::vector<Member>&& members) {
    Object out;
    out.members_ = std::move(members);
    auto& m = out.members_;
    bool sorted_unique = true;
    for (std::size_t i = 1; i < m.size(); ++i) {
        if (!(m[i - 1].first < m[i].first)) {
            sorted_unique = false;
            break;
        }
    }
    if (sorted_unique) return out;
    // A stable sort keeps document order among equal keys, so the last of a
    // run of repeats is the one to keep.
    if (m.size() <= kSmallObject) {
        // Protocol and journal objects are small; std::stable_sort would
        // allocate a scratch buffer for each and move whole members many
        // times. Sorting positions instead moves each member once; insertion
        // sort is stable (a position only moves past strictly greater keys).
        std::array<std::uint8_t, kSmallObject> order;
        const std::size_t n = m.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto moving = static_cast<std::uint8_t>(i);
            std::size_t j = i;
            while (j > 0 && key_less(m[moving], m[order[j - 1]])) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = moving;
        }
        std::vector<Member> sorted;
        sorted.reserve(n);
        for (std::size_t i = 0; i < n; ++i) sorted.push_back(std::move(m[order[i]]));
        m = std::move(sorted);
    } else {
        std::stable_sort(m.begin(), m.end(), key_less);
    }
    std::size_t write = 0;
    for (std::size_t read = 0; read < m.size(); ++read) {
        if (read + 1 < m.size() && m[read + 1].first == m[read].first) continue;
        if (write != read) m[write] = std::move(m[read]);
        ++write;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(write), m.end());
    return out;
}

Object Object::buffered(std::vector<Member>&& members) {
    Object out;
    out.members_ = std::move(members);
    out.buffered_ = true;
    return out;
}

Value* Object::find(std::string_view key) {
    if (buffered_) {
        // Document order, repeats kept: the last occurrence is the live one.
        for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
            if (it->first == key) return &it->second;
        }
        return nullptr;
    }
    auto it = lower_bound_key(members_, key);
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

const Value* Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

Value& Object::set(std::string key, Value value) {
    auto it = lower_bound_key(members_, key);
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
    auto it = lower_bound_key(members_, key);
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(double d) {
    if (std::isfinite(d)) v_ = d;
}

const Value* Value::find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
}

const std::string* Value::find_string(std::string_view key) const {
    const Value* member = find(key);
    return member != nullptr ? member->if_string() : nullptr;
}

bool Value::member_is_true(std::string_view key) const {
    const Value* member = find(key);
    return member != nullptr && member->is_bool() && member->as_bool();
}

}  // namespace json
