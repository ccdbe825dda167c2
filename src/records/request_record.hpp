#pragma once
// One model request as the QA budget ledger keeps it. The ledger owns what
// the counts mean; this is the record's JSON form, read from the ledger
// file's text and written back into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/enums.hpp"

namespace records {

struct RequestRecord {
    std::string request_id;
    std::uint64_t estimated_input_tokens = 0;
    RequestRecordState state = RequestRecordState::InFlight;
    // Set only once the provider reported usage.
    std::optional<std::uint64_t> reported_input_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> output_tokens;
    friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

}  // namespace records

// The three usage counts are written as null while unknown: the ledger's
// readers expect every key to be there.
template <>
struct json::Schema<records::RequestRecord> {
    using R = records::RequestRecord;
    static constexpr std::string_view name = "RequestRecord";
    static constexpr auto fields = std::make_tuple(
        json::required("request_id", &R::request_id),
        json::required("estimated_input_tokens", &R::estimated_input_tokens),
        json::required("state", &R::state),
        json::optional("reported_input_tokens", &R::reported_input_tokens),
        json::optional("cached_input_tokens", &R::cached_input_tokens),
        json::optional("output_tokens", &R::output_tokens));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_REQUEST_RECORD_ROADS(mode)    \
    VEZ_TEXT_READER(mode, records::RequestRecord) \
    VEZ_WRITER(mode, records::RequestRecord)
VEZ_RECORDS_REQUEST_RECORD_ROADS(VEZ_ROADS_EXTERN)
