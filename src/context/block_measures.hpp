#pragma once
// The measure of a request taken block by block: what each context block
// adds to the request's token estimate and compact bytes, so that a turn,
// which measures its whole history before every model call, measures a
// block once and afterwards only looks its figures up.
//
//   BlockMeasures remembered;  // one per turn
//   RunningMeasure measure(context, blocks, tools, &remembered, Placement::History);
//   measure.update(3, blocks[3]);  // after changing block 3
//   ContextSizeEstimate now = measure.estimate();  // as a full measure gives

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/context_engine.hpp"
#include "providers/input_estimate.hpp"
#include "records/context_records.hpp"

namespace context {

// The measures of blocks measured before, keyed by a hash of the block's
// content and that content's length; one user at a time.
class BlockMeasures {
public:
    // What one block adds to the measured request: the tally of its texts
    // and the bytes of its messages, each with the comma that joins it to
    // the message before (the request always starts with the system message).
    struct Measure {
        providers::InputTally tally;
        std::uint64_t bytes = 0;
        providers::RequestParts parts;
    };

    Measure of(const records::ContextBlock& block);

    // The measure of the block at `place` in the turn's history. Most blocks
    // of a history are where they were at its last measure, and unchanged:
    // a small block is kept with its measure, so that finding it there again
    // costs a comparison instead of a hash of its content.
    Measure at(std::size_t place, const records::ContextBlock& block);
    // The history now holds `count` blocks.
    void history_holds(std::size_t count);
    // A history of `count` blocks is about to be measured: room for all
    // their places at once, not grown one place at a time.
    void expect_history(std::size_t count) { placed_.reserve(count); }

    // The request made of the instructions of `context` and `tools` alone,
    // without any block. They stay the same from step to step, so the last
    // one measured is kept.
    Measure base(const records::AgentContext& context, const ToolDefinitions& tools);

    // While one lives, measures given `tools` know them by `written`, their
    // compact JSON text (what providers::written_tools writes of them): the
    // last base is found again by comparing that text instead of walking
    // both lists of definitions, which every measure of a step would do.
    // Both must stay as they are while it lives.
    class OfferedTools {
    public:
        OfferedTools(BlockMeasures& measures, const ToolDefinitions& tools, std::string_view written);
        ~OfferedTools();
        OfferedTools(const OfferedTools&) = delete;
        OfferedTools& operator=(const OfferedTools&) = delete;

    private:
        BlockMeasures& measures_;
    };

    // A block whose copy would be larger is not kept by place: its hash
    // costs little beside what its measure and its writing cost, and a turn
    // of long texts must not hold a second copy of them. A copy shares the
    // block's tool results (records::ToolContent), so an exchange of large
    // results is kept for the little its copy costs, and found again by a
    // comparison that does not look inside them. All kept copies together
    // stay below the total, so they add little to what a turn holds.
    static constexpr std::uint64_t kPlacedBlockBytes = 4 * 1024;
    static constexpr std::uint64_t kPlacedTotalBytes = 64 * 1024;

private:
    struct Remembered {
        std::uint64_t content_bytes = 0;
        Measure measure;
    };
    std::unordered_map<std::uint64_t, Remembered> remembered_;

    struct Placed {
        std::optional<records::ContextBlock> block;  // none: not kept
        Measure measure;
        std::uint64_t copied_bytes = 0;
    };
    // What a kept copy of `block` holds of its own.
    static std::uint64_t copied_bytes(const records::ContextBlock& block, const Measure& measure);
    void forget(Placed& placed);
    std::vector<Placed> placed_;
    std::uint64_t placed_bytes_ = 0;

    // The instructions and tools of the last base measured, with its measure.
    struct Base {
        std::string system_instruction;
        std::optional<records::ProjectInstructions> project_instructions;
        ToolDefinitions tools;
        std::optional<std::string> tools_written;  // when they were offered
        Measure measure;
    };
    std::optional<Base> base_;

    struct Offered {
        const ToolDefinitions* tools = nullptr;
        std::string_view written;
    };
    Offered offered_;
};

// Whether a measure is of the turn's history, block by block in place, or
// of some other list of blocks.
enum class Placement { Other, History };

// The measure of a request kept up to date block by block, so that a pass
// which changes one block at a time costs the size of that block, not of
// the whole request. Its figures are exactly those of a full measure.
class RunningMeasure {
public:
    RunningMeasure(const records::AgentContext& context, const std::vector<records::ContextBlock>& blocks,
                   const ToolDefinitions& tools, BlockMeasures* remembered, Placement placement = Placement::Other);

    // Block `index` now reads `block`.
    void update(std::size_t index, const records::ContextBlock& block);

    [[nodiscard]] ContextSizeEstimate estimate() const {
        return ContextSizeEstimate{.estimated_tokens = tally_.tokens(), .serialized_bytes = bytes_};
    }
    // The request's parts by message role, as providers::request_parts of
    // its messages and tools gives them.
    [[nodiscard]] const providers::RequestParts& parts() const { return parts_; }

private:
    void add(const BlockMeasures::Measure& m) {
        tally_ += m.tally;
        bytes_ += m.bytes;
        parts_ += m.parts;
    }
    void remove(const BlockMeasures::Measure& m) {
        tally_ -= m.tally;
        bytes_ -= m.bytes;
        parts_ -= m.parts;
    }

    BlockMeasures* remembered_;
    providers::InputTally tally_;
    std::uint64_t bytes_ = 0;
    providers::RequestParts parts_;
    std::vector<BlockMeasures::Measure> blocks_;
};

// Measures the request that `context`'s instructions, `blocks` and `tools`
// make, exactly as the engine does, taking the measures of blocks measured
// before from `remembered` when given.
ContextSizeEstimate estimate_context_usage(const records::AgentContext& context,
                                           const std::vector<records::ContextBlock>& blocks,
                                           const ToolDefinitions& tools, BlockMeasures* remembered = nullptr);

}  // namespace context
