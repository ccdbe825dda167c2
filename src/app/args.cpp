/*
 * Turns the command line into an Args value, or into an exit status when CLI11 has already
 * answered it. Options are bound to local variables, the rules between them are declared next, and
 * parsing then fills the variables and checks those rules in one go. Only after a successful parse
 * are the values moved into Args, so a caller never sees a half-filled result.
 */
#include "app/args.hpp"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>
#include <utility>

#include "build_info/build_info.hpp"

namespace app {
namespace {

constexpr const char* kCommandName = "vedidur-eriza-vadir";
constexpr const char* kAbout = "Redaroz Iroda Agent - Stdio JSONL Protocol Executable";

// CLI11's own failure text is the error and a hint; a usage error is easier
// to act on with the usage line between them.
std::string usage_failure(const CLI::App* cli, const CLI::Error& e) {
    std::string text = std::string(e.what()) + "\n\n";
    text += CLI::Formatter().make_usage(cli, cli->get_name());
    text += "\nRun with --help for more information.\n";
    return text;
}

}  // namespace

std::expected<Args, ParserExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                   std::ostream& err) {
    // As the name is given explicitly, CLI11 does not take it from argv[0], and the usage line
    // reads the same wherever the executable is started from.
    CLI::App cli{kAbout, kCommandName};
    cli.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(build_info::kAgentVersion));
    cli.failure_message(usage_failure);

    bool stdio = true;
    bool export_task_report = false;
    std::string session_id;
    std::string turn_id;
    std::string storage_root;
    bool benchmark_mode = false;
    std::vector<std::string> benchmark_allowed_tools;
    std::string objective_success;
    bool build_info = false;

    cli.add_flag("-s,--stdio", stdio, "Run agent in JSONL stdio server mode (default)");
    CLI::Option* export_opt = cli.add_flag(
        "--export-task-report", export_task_report,
        "Export a machine-readable report for one completed or interrupted turn");
    CLI::Option* session_opt =
        cli.add_option("--session-id", session_id, "Session of the turn that --export-task-report reports")
            ->type_name("SESSION_ID");
    CLI::Option* turn_opt =
        cli.add_option("--turn-id", turn_id, "Turn that --export-task-report reports")->type_name("TURN_ID");
    // The stdio server does not read it: there `initialize` names the root.
    CLI::Option* root_opt =
        cli.add_option("--storage-root", storage_root,
                       "Storage root that --export-task-report reads (default: $TMPDIR/moradel_zaver_storage) and "
                       "--benchmark-mode opens")
            ->type_name("STORAGE_ROOT");
    CLI::Option* bench_opt = cli.add_flag(
        "--benchmark-mode", benchmark_mode,
        "Require durable telemetry storage for controlled local benchmark runs");
    // One value per occurrence: without allow_extra_args(false) a list option
    // would swallow whatever follows it.
    CLI::Option* tools_opt =
        cli.add_option("--benchmark-allowed-tools", benchmark_allowed_tools,
                       "Comma-separated tool names permitted during a benchmark-mode runtime")
            ->type_name("BENCHMARK_ALLOWED_TOOLS")
            ->delimiter(',')
            ->allow_extra_args(false);
    // Only the two words: CLI11's own bool reading would also take "yes",
    // "on" and "1", and an outcome recorded for a benchmark must be unambiguous.
    CLI::Option* success_opt =
        cli.add_option("--objective-success", objective_success,
                       "Optional externally verified outcome; agent completion alone is not objective success")
            ->type_name("OBJECTIVE_SUCCESS")
            ->check(CLI::IsMember({"true", "false"}));
    cli.add_flag("--build-info", build_info, "Print build provenance for the current executable as JSON");

    // Benchmark mode and its tool list must come together, and both need a storage root, while
    // --storage-root may stand alone. The exclusion works in both directions. The needs between
    // the report options run one way: --session-id without --export-task-report is a usage error,
    // but the export flag without a session id passes and leaves session_id unset.
    session_opt->needs(export_opt);
    turn_opt->needs(export_opt);
    bench_opt->needs(root_opt);
    bench_opt->needs(tools_opt);
    bench_opt->excludes(export_opt);
    tools_opt->needs(bench_opt);
    success_opt->needs(export_opt);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version also arrive as exceptions, with status 0. CLI11 gives each kind of
        // error its own non-zero code, and all of those become 2: "--objective-success yes" fails
        // the IsMember check and ends with 2.
        const int status = cli.exit(e, out, err);
        return std::unexpected(ParserExit{status == 0 ? 0 : 2});
    }

    Args args;
    args.stdio = stdio;
    args.export_task_report = export_task_report;
    // The count tells an option that was given from one left out, which stays nullopt. The default
    // root named in the help text is not filled in here.
    if (session_opt->count() > 0) args.session_id = std::move(session_id);
    if (turn_opt->count() > 0) args.turn_id = std::move(turn_id);
    if (root_opt->count() > 0) args.storage_root = std::filesystem::path(std::move(storage_root));
    args.benchmark_mode = benchmark_mode;
    // For example, "--benchmark-allowed-tools a,b --benchmark-allowed-tools c" gives a, b, c;
    // duplicates are still in the list at this point.
    args.benchmark_allowed_tools = std::move(benchmark_allowed_tools);
    // The check above admits only the two words, so whatever is not "true" here is "false".
    if (success_opt->count() > 0) args.objective_success = objective_success == "true";
    args.build_info = build_info;
    return args;
}

}  // namespace app
