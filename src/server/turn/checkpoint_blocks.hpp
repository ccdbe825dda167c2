#pragma once
// The context blocks of a turn's checkpoint records, written as generic
// values (keys in byte order). A turn writes a checkpoint at every step
// whose context was compacted, and each repeats nearly every block of the
// one before, so the text of each block is kept with the block it was
// written from and written again wherever the same block comes back at the
// same place.
//
//   CheckpointBlocks blocks;               // one per turn
//   blocks.write(w, std::move(context));   // the array's elements, in order

#include <cstddef>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "records/context_records.hpp"

namespace server {

class CheckpointBlocks {
public:
    // A block whose text is longer is written afresh at every checkpoint and
    // not kept: its cost is in the writing, which keeping would not save,
    // and a turn of large outputs must not hold a second copy of them.
    static constexpr std::size_t kKeptBlockBytes = 16 * 1024;
    // All the kept texts together stay below this; the blocks beyond it are
    // written afresh.
    static constexpr std::size_t kKeptTotalBytes = 2 * 1024 * 1024;

    // Writes every block of `blocks` as one element of the array `w` is in,
    // as json::to_value of the block would be written, and keeps what the
    // next checkpoint may reuse; the blocks are let go.
    void write(json::Writer& w, std::vector<records::ContextBlock> blocks);

private:
    struct Kept {
        records::ContextBlock block;
        std::string text;  // empty: not kept
    };
    std::vector<Kept> kept_;
};

}  // namespace server
