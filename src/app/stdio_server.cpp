#include "app/stdio_server.hpp"

#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/benchmark_allowlist.hpp"
#include "app/logging.hpp"
#include "app/one_shot.hpp"
#include "attachments/pdf_extraction_worker.hpp"
#include "http/client.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/try.hpp"
#include "protocol/message.hpp"
#include "server/server_state.hpp"
#include "server/stdio_loop.hpp"
#include "session/store.hpp"

namespace app {
namespace {

// The agent starts itself as `<exe> --attachment-pdf-worker <in> <out>` to
// extract PDF text in a separate process. Only that exact shape is the
// worker; anything else goes to the parser, which refuses the option.
bool is_pdf_worker_invocation(std::span<const std::string> args) {
    return args.size() == 4 && args[1] == attachments::kPdfWorkerArgument;
}

int run_pdf_worker(const std::string& input_path, const std::string& output_path) {
    auto extracted = attachments::run_pdf_extraction_worker(input_path, output_path);
    if (extracted) return 0;
    platform::write_stderr_line("PDF extraction worker failed: " +
                                std::string(attachments::to_string(extracted.error())));
    return 1;
}

// Everything after a successful parse. Nothing under the storage root is
// created here: outside benchmark mode storage belongs to `initialize`, and
// in benchmark mode every check runs before the store is opened, so a
// refused start leaves the disk as it was.
std::expected<void, std::string> serve(const Args& args) {
    // `--build-info` declares no conflict with anything, so of the modes it
    // wins, export and benchmark mode included; `--help`, `--version` and
    // usage errors have already acted while the command line was parsed.
    if (args.build_info) return print_build_info();
    if (args.export_task_report) return export_task_report(args);

    // Only the server speaks HTTP, so only it loads libcurl, and before any
    // thread starts, as libcurl requires; a failure shows again, with its
    // reason, when a provider's client is created.
    http::set_up_library();

    server::ServerState state;
    if (args.benchmark_mode) {
        auto allowed = VEZ_TRY(check_benchmark_allowlist(args.benchmark_allowed_tools));
        // The parser already insists on it; the check keeps this code from
        // depending on a declaration in another file.
        if (!args.storage_root) return std::unexpected(std::string("Benchmark mode requires --storage-root"));
        // Benchmark runs must not lose events to a crash: every append of
        // this store is synchronised, whatever its caller asks.
        auto store = session::SessionStore::new_durable(*args.storage_root);
        if (!store) return std::unexpected(store.error().to_string());
        state.session_store = std::make_shared<session::SessionStore>(std::move(*store));
        state.benchmark_mode = true;
        state.benchmark_allowlist = std::move(allowed);
    }

    platform::write_stderr_line("[vedidur-eriza-vadir] Stdio server initialized (v" +
                                std::string(protocol::kProtocolVersion) + ")");
    return server::run_main_loop(state);
}

}  // namespace

int run_stdio_server(int argc, const char* const* argv) {
    // First, so that every later step (the PDF worker included) logs the
    // same way.
    install_logging(log_colours_wanted(std::getenv("NO_COLOR")));

    const std::vector<std::string> args(argv, argv + argc);
    if (is_pdf_worker_invocation(args)) return run_pdf_worker(args[2], args[3]);

    auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
    if (!parsed) return parsed.error().status;

    auto result = serve(*parsed);
    if (!result) {
        // The error may quote a path or a name from the command line.
        platform::write_stderr_line("Error: " + result.error());
        return 1;
    }
    return 0;
}

}  // namespace app
