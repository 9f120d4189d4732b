#pragma once
// What the simulated card knows of the stream one decoder gives it: its own
// picture order count of every picture, derived from the slice headers; the
// reference pictures it keeps; which picture each texture slice holds. Every
// submitted field is checked against that before the picture is decoded, and a
// field that does not fit refuses the picture with a sentence naming it.

#include <dxva.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulation.h"

namespace corvantine_platform::d3d11 {

// One picture as DecoderEndFrame handed it to the card.
struct CardPicture {
    const DXVA_PicParams_HEVC& params;
    const DXVA_Qmatrix_HEVC* matrices;  // null when none was submitted
    std::vector<std::span<const std::uint8_t>> slices;  // whole NAL units, headers included
};

class CardStream {
public:
    // Checks the picture and writes the Annex B stream it stands for into
    // `out`; or says which field does not fit what the stream implies.
    std::optional<std::string> prepare(const CardPicture& picture, TextureMemory& memory, UINT slot,
                                       std::vector<std::uint8_t>& out);
    // After the decode of the picture `prepare` was given (`decoded` false when
    // it was refused or gave no picture): the slice holds it, and the stream
    // moves on past a decoded one.
    void finish(TextureMemory& memory, UINT slot, bool decoded);

private:
    struct Reference {
        std::uint64_t picture;  // the number of its decode, unique in the process
        INT poc;
        UINT slot;
    };
    // What `prepare` derived, for `finish`.
    struct Pending {
        bool valid = false;
        std::uint64_t picture = 0;
        INT poc = 0;
        bool begins = false;  // the picture starts, or may start, a coded video sequence
        bool sets_previous = false;
        std::int32_t msb = 0;
        std::uint32_t lsb = 0;
        std::vector<Reference> references;
        UCHAR dpb_minus1 = 0;
    };

    bool started_ = false;
    std::int32_t prev_msb_ = 0;
    std::uint32_t prev_lsb_ = 0;
    std::vector<Reference> dpb_;
    // The coded video sequence so far.
    INT highest_poc_ = 0;
    UCHAR dpb_minus1_ = 0;
    Pending pending_;
    // Parameter sets not to send again while they stay the same.
    std::vector<std::uint8_t> sent_vps_, sent_sps_;
};

}  // namespace corvantine_platform::d3d11
