#pragma once
// One file finding of the summary a model writes when history is compacted.
// The model's text is read strictly: an unknown key is refused rather than
// skipped, so a summary in the wrong shape is caught instead of silently
// losing what the model meant to keep.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace records {

struct ContextFileFinding {
    std::string path;
    std::vector<std::string> findings;
    friend bool operator==(const ContextFileFinding&, const ContextFileFinding&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::ContextFileFinding> {
    using R = records::ContextFileFinding;
    static constexpr std::string_view name = "ContextFileFinding";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::required("findings", &R::findings));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_CONTEXT_FILE_FINDING_ROADS(mode)   \
    VEZ_TEXT_READER(mode, records::ContextFileFinding) \
    VEZ_WRITER(mode, records::ContextFileFinding)
VEZ_RECORDS_CONTEXT_FILE_FINDING_ROADS(VEZ_ROADS_EXTERN)
