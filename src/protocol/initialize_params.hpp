#pragma once
// The parameters of "initialize": who the front end is and which folders the
// agent works in and stores under.
//
// Each record is read from the request's `params` value with
// protocol::read_params<P>, which turns a reading failure into the method's
// own refusal text (ParamsInfo<P>::invalid). Reading checks JSON types only;
// what the values mean is judged by the dispatcher and the subsystems it
// calls.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change. None
// of these records is ever written.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"

namespace protocol {

struct InitializeParams {
    std::string client_name;
    std::string client_version;
    std::optional<std::string> workspace_root;
    std::optional<std::string> storage_root;  // none: the dispatcher picks the default root
    std::optional<std::string> qa_budget_storage_root;
    friend bool operator==(const InitializeParams&, const InitializeParams&) = default;
};

template <>
struct ParamsInfo<InitializeParams> {
    static constexpr std::string_view invalid = "Invalid initialize params: {}";
};

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

// The last field is defaulted so that a four-element array reads; the two
// before it are optional, so a shorter array is refused.
template <>
struct json::Schema<protocol::InitializeParams> {
    using T = protocol::InitializeParams;
    static constexpr std::string_view name = "InitializeParams";
    static constexpr auto fields = std::make_tuple(
        json::required("client_name", &T::client_name),
        json::required("client_version", &T::client_version),
        json::optional("workspace_root", &T::workspace_root),
        json::optional("storage_root", &T::storage_root),
        json::defaulted("qa_budget_storage_root", &T::qa_budget_storage_root));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_INITIALIZE_PARAMS_ROADS(mode)     \
    VEZ_VALUE_READER(mode, protocol::InitializeParams)
VEZ_PROTOCOL_INITIALIZE_PARAMS_ROADS(VEZ_ROADS_EXTERN)
