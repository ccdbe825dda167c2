#pragma once
// The records that describe skills, and their JSON forms.
//
// Read and written (stored files):
//   InstallProvenance     ".moradel-provenance.json": pretty or compact text
//                         (json::write_pretty / json::write_compact), read
//                         with json::parse; a generic value inside results.
//   SkillManagementState  ".moradel-skill-management.json", compact text;
//   PersistedSkillState   one skill's entry in it.
// Written only, as generic values inside protocol results:
//   SkillManifest, SkillVersion, SkillSource, the list view of a
//   SkillCatalogEntry, InstallResult, UpdateResult.
//
// Two members are folder paths (the root of a local SkillSource and the
// skill_root of a catalog entry). Linux paths are arbitrary bytes, JSON text
// must be UTF-8, and the JSON writer cannot fail; so the conversions that may
// meet such a path are the functions source_value and list_view_value, which
// refuse a path that is not UTF-8 before anything is built.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/enums.hpp"

namespace records {

// Members carry initializers, even empty ones, so that designated
// initializers may leave them out without a missing-initializer warning.
// Nested variant alternatives carry none: g++ would then take them for not
// default-constructible inside their enclosing record, and the std::variant
// that holds them would lose its default constructor.

enum class SkillRecordError : std::uint8_t {
    PathNotUtf8,  // "path contains invalid UTF-8 characters"
};

std::string_view to_string(SkillRecordError error);

// Where an installed skill came from: the content of its
// ".moradel-provenance.json". Every member is required on reading, and the
// mapping checks types only: which schema versions or checksum forms are
// acceptable is the skills subsystem's decision.
struct InstallProvenance {
    std::string owner{};
    std::string repository{};
    std::string repository_url{};
    std::string requested_ref{};
    std::string commit_sha{};
    std::string skill_path{};
    std::uint64_t installed_at_unix_secs = 0;
    std::string skill_name{};
    SkillManagementScope scope = SkillManagementScope::Global;
    std::string checksum_sha256{};
    std::uint32_t schema_version = 0;
    SkillTrust trust = SkillTrust::NeedsReview;

    friend bool operator==(const InstallProvenance&, const InstallProvenance&) = default;
};

// One skill's entry in the management file. An absent trust or checksum is
// stored as null, so the file always shows all three members.
struct PersistedSkillState {
    bool enabled = true;
    std::optional<SkillTrust> trust{};
    std::optional<std::string> reviewed_checksum{};

    friend bool operator==(const PersistedSkillState&, const PersistedSkillState&) = default;
};

// The management file of one skill root. The map is keyed by skill name and
// kept sorted, so the file lists skills in byte order of their names.
struct SkillManagementState {
    std::uint32_t schema_version = 1;
    std::map<std::string, PersistedSkillState> skills{};

    friend bool operator==(const SkillManagementState&, const SkillManagementState&) = default;
};

// The front matter of SKILL.md as the system keeps it.
struct SkillManifest {
    std::string name{};
    std::string description{};
    std::optional<std::string> license{};
    std::optional<std::string> compatibility{};
    std::map<std::string, std::string> metadata{};
    std::optional<std::string> allowed_tools{};
    std::map<std::string, json::Value> extensions{};

    friend bool operator==(const SkillManifest&, const SkillManifest&) = default;
};

struct SkillVersion {
    std::optional<std::string> manifest{};
    std::optional<std::string> source_revision{};  // the installed commit of a GitHub skill

    friend bool operator==(const SkillVersion&, const SkillVersion&) = default;
};

// Where a discovered skill comes from. In JSON one object whose member
// "kind" names the variant ("local", "git_hub", "built_in") beside the
// variant's own members.
struct SkillSource {
    struct Local {
        std::filesystem::path root;  // the canonical skill folder
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct GitHub {
        std::string repository;  // "owner/repository"
        std::string subdirectory;
        std::string revision;  // the installed commit
        friend bool operator==(const GitHub&, const GitHub&) = default;
    };
    struct BuiltIn {
        std::string package;
        friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
    };

    std::variant<Local, GitHub, BuiltIn> kind;

    friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

// One discovered skill. Its JSON form is not its members but the list view
// (list_view_value): name, description and compatibility come from the
// manifest, and the version is left out.
struct SkillCatalogEntry {
    std::string id{};
    SkillManifest manifest{};
    std::filesystem::path skill_root{};
    SkillVersion version{};
    SkillSource source{};
    SkillManagementScope scope = SkillManagementScope::Global;
    bool enabled = true;
    SkillTrust trust = SkillTrust::NeedsReview;
    SkillCatalogStatus status = SkillCatalogStatus::Active;

    friend bool operator==(const SkillCatalogEntry&, const SkillCatalogEntry&) = default;
};

// The answer of an install, externally tagged by variant name:
// {"Installed": provenance} or {"AlreadyInstalled": {"scope", "source"}}.
struct InstallResult {
    struct Installed {
        InstallProvenance provenance;  // the record that was written
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct AlreadyInstalled {
        SkillManagementScope scope;  // the requested scope
        std::optional<InstallProvenance> source;  // what the existing folder holds, if readable
        friend bool operator==(const AlreadyInstalled&, const AlreadyInstalled&) = default;
    };

    std::variant<Installed, AlreadyInstalled> outcome;

    friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

// The answer of an update, externally tagged by variant name:
// {"Updated": {"previous_commit_sha", "provenance"}} or
// {"AlreadyUpToDate": provenance}.
struct UpdateResult {
    struct Updated {
        std::string previous_commit_sha;
        InstallProvenance provenance;
        friend bool operator==(const Updated&, const Updated&) = default;
    };
    struct AlreadyUpToDate {
        InstallProvenance provenance;  // the installed record, unchanged
        friend bool operator==(const AlreadyUpToDate&, const AlreadyUpToDate&) = default;
    };

    std::variant<Updated, AlreadyUpToDate> outcome;

    friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// The source as a generic value, or PathNotUtf8 for a local root that is
// not UTF-8.
std::expected<json::Value, SkillRecordError> source_value(const SkillSource& source);

// One element of a skill listing: "id", "name", "description", "scope",
// "source", "skill_root", "trust", "enabled", "status", "compatibility"
// (null when the manifest has none). PathNotUtf8 when skill_root or a local
// source root is not UTF-8.
std::expected<json::Value, SkillRecordError> list_view_value(const SkillCatalogEntry& entry);

}  // namespace records

template <>
struct json::Schema<records::InstallProvenance> {
    using R = records::InstallProvenance;
    static constexpr std::string_view name = "InstallProvenance";
    static constexpr auto fields = std::make_tuple(
        json::required("owner", &R::owner),
        json::required("repository", &R::repository),
        json::required("repository_url", &R::repository_url),
        json::required("requested_ref", &R::requested_ref),
        json::required("commit_sha", &R::commit_sha),
        json::required("skill_path", &R::skill_path),
        json::required("installed_at_unix_secs", &R::installed_at_unix_secs),
        json::required("skill_name", &R::skill_name),
        json::required("scope", &R::scope),
        json::required("checksum_sha256", &R::checksum_sha256),
        json::required("schema_version", &R::schema_version),
        json::required("trust", &R::trust));
};

// Entries are lenient on purpose: a missing "enabled" means the user never
// switched the skill off.
template <>
struct json::Schema<records::PersistedSkillState> {
    using R = records::PersistedSkillState;
    static constexpr std::string_view name = "PersistedSkillState";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("enabled", &R::enabled, true),
        json::optional("trust", &R::trust),
        json::optional("reviewed_checksum", &R::reviewed_checksum));
};

template <>
struct json::Schema<records::SkillManagementState> {
    using R = records::SkillManagementState;
    static constexpr std::string_view name = "SkillManagementState";
    static constexpr auto fields = std::make_tuple(
        json::required("schema_version", &R::schema_version),
        json::defaulted("skills", &R::skills));
};

template <>
struct json::Schema<records::SkillManifest> {
    using R = records::SkillManifest;
    static constexpr std::string_view name = "SkillManifest";
    static constexpr auto fields = std::make_tuple(
        json::required("name", &R::name),
        json::required("description", &R::description),
        json::optional("license", &R::license).omit_if_absent(),
        json::optional("compatibility", &R::compatibility).omit_if_absent(),
        json::defaulted("metadata", &R::metadata).omit_if_empty(),
        json::optional("allowed_tools", &R::allowed_tools).omit_if_absent(),
        json::defaulted("extensions", &R::extensions).omit_if_empty());
};

template <>
struct json::Schema<records::SkillVersion> {
    using R = records::SkillVersion;
    static constexpr std::string_view name = "SkillVersion";
    static constexpr auto fields = std::make_tuple(
        json::optional("manifest", &R::manifest),
        json::optional("source_revision", &R::source_revision));
};

template <>
struct json::Schema<records::SkillSource::GitHub> {
    using R = records::SkillSource::GitHub;
    static constexpr std::string_view name = "GitHub";
    static constexpr auto fields = std::make_tuple(
        json::required("repository", &R::repository),
        json::required("subdirectory", &R::subdirectory),
        json::required("revision", &R::revision));
};

template <>
struct json::Schema<records::SkillSource::BuiltIn> {
    using R = records::SkillSource::BuiltIn;
    static constexpr std::string_view name = "BuiltIn";
    static constexpr auto fields = std::make_tuple(json::required("package", &R::package));
};

template <>
struct json::Schema<records::InstallResult::AlreadyInstalled> {
    using R = records::InstallResult::AlreadyInstalled;
    static constexpr std::string_view name = "AlreadyInstalled";
    static constexpr auto fields = std::make_tuple(
        json::required("scope", &R::scope),
        json::optional("source", &R::source));
};

template <>
struct json::Schema<records::UpdateResult::Updated> {
    using R = records::UpdateResult::Updated;
    static constexpr std::string_view name = "Updated";
    static constexpr auto fields = std::make_tuple(
        json::required("previous_commit_sha", &R::previous_commit_sha),
        json::required("provenance", &R::provenance));
};

// The three choices below have no reader: nothing reads them back. The
// record mapping cannot express them (an internally tagged choice, and two
// externally tagged ones whose content is sometimes a bare record), so each
// gets the writing half of a codec.

// Written through this codec, a local root that is not UTF-8 has its bad
// bytes replaced by U+FFFD, so the text stays valid; callers that must
// refuse such a path go through records::source_value.
template <>
struct json::Codec<records::SkillSource> {
    static std::string expecting() { return "internally tagged enum SkillSource"; }
    static void write(json::Writer& w, const records::SkillSource& in);
    static json::Value to_value(const records::SkillSource& in);
};

template <>
struct json::Codec<records::InstallResult> {
    static std::string expecting() { return "enum InstallResult"; }
    static void write(json::Writer& w, const records::InstallResult& in);
    static json::Value to_value(const records::InstallResult& in);
};

template <>
struct json::Codec<records::UpdateResult> {
    static std::string expecting() { return "enum UpdateResult"; }
    static void write(json::Writer& w, const records::UpdateResult& in);
    static json::Value to_value(const records::UpdateResult& in);
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_SKILL_RECORDS_ROADS(mode)                        \
    VEZ_TEXT_READER(mode, records::InstallProvenance)                \
    VEZ_WRITER(mode, records::InstallProvenance)                     \
    VEZ_VALUE_WRITER(mode, records::InstallProvenance)               \
    VEZ_TEXT_READER(mode, records::PersistedSkillState)              \
    VEZ_WRITER(mode, records::PersistedSkillState)                   \
    VEZ_TEXT_READER(mode, records::SkillManagementState)             \
    VEZ_WRITER(mode, records::SkillManagementState)                  \
    VEZ_VALUE_WRITER(mode, records::SkillManifest)                   \
    VEZ_VALUE_WRITER(mode, records::SkillVersion)                    \
    VEZ_VALUE_WRITER(mode, records::SkillSource::GitHub)             \
    VEZ_VALUE_WRITER(mode, records::SkillSource::BuiltIn)            \
    VEZ_WRITER(mode, records::InstallResult::AlreadyInstalled)       \
    VEZ_VALUE_WRITER(mode, records::InstallResult::AlreadyInstalled) \
    VEZ_WRITER(mode, records::UpdateResult::Updated)                 \
    VEZ_VALUE_WRITER(mode, records::UpdateResult::Updated)
VEZ_RECORDS_SKILL_RECORDS_ROADS(VEZ_ROADS_EXTERN)
