/*
 * Turns skill sources, catalog entries and the results of installing or updating a skill into
 * JSON. Sources and catalog entries have checked entry points that refuse a path that is not UTF-8
 * before any conversion starts. The codecs further down cannot report an error; they pick the
 * output by the variant alternative held, tagging a source with a `kind` member and wrapping a
 * result in an object whose single key names the outcome.
 */
#include "records/skill_records.hpp"

#include <utility>

#include "json/utf8.hpp"

namespace records {
namespace {

// Tests the path's native bytes as they stand, so nothing is converted or replaced before the
// verdict.
bool is_utf8_path(const std::filesystem::path& path) { return json::is_valid_utf8(path.native()); }

// Only a local source is examined, through its root; the other kinds pass as they are.
bool source_paths_are_utf8(const SkillSource& source) {
    const auto* local = std::get_if<SkillSource::Local>(&source.kind);
    return local == nullptr || is_utf8_path(local->root);
}

// The list view of a catalog entry, assembled from the entry once its paths
// are known to be UTF-8.
struct CatalogListItem {
    std::string id;
    std::string name;
    std::string description;
    SkillManagementScope scope = SkillManagementScope::Global;
    SkillSource source;
    // Holds text rather than a path, copied from the native bytes, which is why the UTF-8 check
    // has to come before the item is built.
    std::string skill_root;
    SkillTrust trust = SkillTrust::NeedsReview;
    bool enabled = true;
    SkillCatalogStatus status = SkillCatalogStatus::Active;
    std::optional<std::string> compatibility;
};

}  // namespace
}  // namespace records

// A specialization must stand in a namespace enclosing the template and come before the first use
// that would instantiate it, so namespace records is closed here and reopened before
// list_view_value.
template <>
struct json::Schema<records::CatalogListItem> {
    using R = records::CatalogListItem;
    // This is the catalog entry's name, not that of the local struct that carries the view.
    static constexpr std::string_view name = "SkillCatalogEntry";
    // `compatibility` is not marked omit_if_absent, so its key stays in the view when the manifest
    // gives none.
    static constexpr auto fields = std::make_tuple(
        json::required("id", &R::id),
        json::required("name", &R::name),
        json::required("description", &R::description),
        json::required("scope", &R::scope),
        json::required("source", &R::source),
        json::required("skill_root", &R::skill_root),
        json::required("trust", &R::trust),
        json::required("enabled", &R::enabled),
        json::required("status", &R::status),
        json::optional("compatibility", &R::compatibility));
};

namespace records {

std::string_view to_string(SkillRecordError error) {
    switch (error) {
        case SkillRecordError::PathNotUtf8: return "path contains invalid UTF-8 characters";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new enumerator has no message.
    return "path contains invalid UTF-8 characters";
}

std::expected<json::Value, SkillRecordError> source_value(const SkillSource& source) {
    // The check must come first: the codec converts a local root lossily, so a bad path would
    // otherwise come back altered instead of as an error.
    if (!source_paths_are_utf8(source)) return std::unexpected(SkillRecordError::PathNotUtf8);
    return json::to_value(source);
}

std::expected<json::Value, SkillRecordError> list_view_value(const SkillCatalogEntry& entry) {
    // Both the entry's own root and the root inside a local source must pass; one bad path refuses
    // the whole entry, with no partial view.
    if (!is_utf8_path(entry.skill_root) || !source_paths_are_utf8(entry.source)) {
        return std::unexpected(SkillRecordError::PathNotUtf8);
    }
    // Flattens the entry: name, description and compatibility are lifted out of the manifest to
    // stand beside the entry's own fields.
    const CatalogListItem item{
        .id = entry.id,
        .name = entry.manifest.name,
        .description = entry.manifest.description,
        .scope = entry.scope,
        .source = entry.source,
        .skill_root = entry.skill_root.native(),
        .trust = entry.trust,
        .enabled = entry.enabled,
        .status = entry.status,
        .compatibility = entry.manifest.compatibility,
    };
    return json::to_value(item);
}

}  // namespace records

namespace {

// Merges several lambdas into one visitor by inheriting their call operators. std::visit needs a
// match for every alternative, so adding one to a variant stops the build until each visitor here
// handles it.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The views refer to string literals, so they stay valid after the source is gone.
std::string_view source_kind(const records::SkillSource& source) {
    return std::visit(Overloaded{
                          [](const records::SkillSource::Local&) { return std::string_view("local"); },
                          [](const records::SkillSource::GitHub&) { return std::string_view("git_hub"); },
                          [](const records::SkillSource::BuiltIn&) { return std::string_view("built_in"); },
                      },
                      source.kind);
}

}  // namespace

// Builds the members of the held alternative first, then adds the tag. A local source with root
// /skills/a becomes {"kind":"local","root":"/skills/a"}.
json::Value json::Codec<records::SkillSource>::to_value(const records::SkillSource& in) {
    json::Value out = std::visit(
        Overloaded{
            [](const records::SkillSource::Local& local) {
                // There is no error to return from here, so invalid bytes are converted lossily;
                // callers that must refuse them go through source_value or list_view_value.
                return json::Value(json::Object{{"root", json::to_utf8_lossy(local.root.native())}});
            },
            [](const records::SkillSource::GitHub& github) { return json::to_value(github); },
            [](const records::SkillSource::BuiltIn& builtin) { return json::to_value(builtin); },
        },
        in.kind);
    // Relies on each branch above having produced an object.
    out.as_object().set("kind", json::Value(source_kind(in)));
    return out;
}

// A source only ever travels inside a generic value, whose keys are in byte
// order, so the text written here takes that order too.
void json::Codec<records::SkillSource>::write(json::Writer& w, const records::SkillSource& in) {
    w.value(to_value(in));
}

// Writes the object piece by piece, without building a generic value; the key has to be written
// before its value.
void json::Codec<records::InstallResult>::write(json::Writer& w, const records::InstallResult& in) {
    w.begin_object();
    std::visit(Overloaded{
                   [&](const records::InstallResult::Installed& installed) {
                       w.key("Installed");
                       // The provenance sits directly under the key, with no level for the
                       // Installed wrapper, whereas AlreadyInstalled is written as a whole record.
                       json::write(w, installed.provenance);
                   },
                   [&](const records::InstallResult::AlreadyInstalled& already) {
                       w.key("AlreadyInstalled");
                       json::write(w, already);
                   },
               },
               in.outcome);
    w.end_object();
}

// Has the same outer shape as write above, so a change to an outcome's key or content must be made
// in both.
json::Value json::Codec<records::InstallResult>::to_value(const records::InstallResult& in) {
    return std::visit(Overloaded{
                          [](const records::InstallResult::Installed& installed) {
                              return json::Value(json::Object{{"Installed", json::to_value(installed.provenance)}});
                          },
                          [](const records::InstallResult::AlreadyInstalled& already) {
                              return json::Value(json::Object{{"AlreadyInstalled", json::to_value(already)}});
                          },
                      },
                      in.outcome);
}

void json::Codec<records::UpdateResult>::write(json::Writer& w, const records::UpdateResult& in) {
    w.begin_object();
    std::visit(Overloaded{
                   [&](const records::UpdateResult::Updated& updated) {
                       w.key("Updated");
                       // Here the changed outcome is the whole record and the unchanged one is
                       // reduced to its provenance, the reverse of the install result.
                       json::write(w, updated);
                   },
                   [&](const records::UpdateResult::AlreadyUpToDate& current) {
                       w.key("AlreadyUpToDate");
                       json::write(w, current.provenance);
                   },
               },
               in.outcome);
    w.end_object();
}

// Mirrors the text form, key for key: an up-to-date skill gives {"AlreadyUpToDate": provenance}.
json::Value json::Codec<records::UpdateResult>::to_value(const records::UpdateResult& in) {
    return std::visit(Overloaded{
                          [](const records::UpdateResult::Updated& updated) {
                              return json::Value(json::Object{{"Updated", json::to_value(updated)}});
                          },
                          [](const records::UpdateResult::AlreadyUpToDate& current) {
                              return json::Value(json::Object{{"AlreadyUpToDate", json::to_value(current.provenance)}});
                          },
                      },
                      in.outcome);
}
