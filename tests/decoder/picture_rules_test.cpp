// The stream layer's rules on real x265 samples and on hand-made slot stores:
// random access, end of sequence, display order, picture slots, references and
// the DXVA buffers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/pic_params.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/hevc/poc.h"
#include "decoder/hevc/prepared_picture.h"
#include "decoder/hevc/reference_mapping.h"
#include "x265_peer.h"

namespace corvantine::decoder {
namespace {

using corvantine::fail;
using corvantine::test::AccessUnits;
using corvantine::test::Bytes;
using corvantine::test::encode_with_x265;
using corvantine::test::group_access_units;
using corvantine::test::make_hvcc;
using corvantine::test::make_sample;
using corvantine::test::sample_type;
using corvantine::test::split_annex_b;
using corvantine::test::X265Stream;

// The x265 output made ready for decoding: record is the configuration record built from the
// parameter sets, and each element of samples holds one access unit's NAL units, each starting at
// its two-byte NAL header, which make_sample later packs into a sample.
struct Encoded {
    Bytes record;
    std::vector<std::vector<Bytes>> samples;
};

// Every stream here is 64 by 64; the Annex B output is split at start codes and grouped into
// access units, the parameter sets going into the record and the rest into one sample per picture
// in the encoder's output order.
Encoded encode(int frames, const std::vector<std::string>& options) {
    const X265Stream stream = encode_with_x265(64, 64, frames, options);
    const AccessUnits units = group_access_units(split_annex_b(stream.annex_b));
    return {make_hvcc(units.parameter_sets), units.samples};
}

// P pictures only, an IDR then a CRA every 6 pictures, 2 references each.
const Encoded& p_stream() {
    // The function-local static runs x265 once per test process, so every test shares one encode
    // and gets it only as const.
    static const Encoded e = encode(14, {"--bframes", "0", "--keyint", "6", "--ref", "2"});
    return e;
}

// B pictures in an open GOP: CRA pictures with RASL pictures behind them.
const Encoded& b_stream() {
    // Samples 1 and 2 of this stream are a P picture and then a B picture that displays before it,
    // which the display-order test relies on; 26 frames leave room for at least one CRA after the
    // first picture.
    static const Encoded e = encode(26, {"--bframes", "3", "--b-adapt", "0", "--keyint", "12", "--min-keyint", "12",
                                         "--open-gop", "--ref", "2"});
    return e;
}

HevcStream open_stream(const Encoded& e) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    auto stream = parse_config_record(e.record, true, std::nullopt);
    EXPECT_TRUE(stream) << stream.error().fmt();
    return std::move(*stream);
}

// Decodes one sample as the hardware side would, with or without the display-order check.
DecodeResult<FinishedPicture> decode(HevcStream& stream, const std::vector<Bytes>& units, bool check_order = true) {
    // With check_order, parse_sample reads the sample and also refuses a picture that displays
    // before the previous one; without it, read_sample and prepare_picture run alone so the
    // B-picture stream can decode. Either way finish_picture then updates the stream's references
    // and slots.
    const Bytes sample = make_sample(units);
    if (check_order) {
        auto picture = parse_sample(stream, sample);
        if (!picture) return fail(picture.error());
        return finish_picture(*picture, stream);
    }
    auto slices = read_sample(stream, sample);
    if (!slices) return fail(slices.error());
    auto picture = prepare_picture(stream, *slices);
    if (!picture) return fail(picture.error());
    return finish_picture(*picture, stream);
}

// Folds success into the word "decoded", so that one EXPECT_EQ compares either outcome against the
// stream's message.
std::string error_text(const DecodeResult<FinishedPicture>& r) { return r ? "decoded" : r.error().fmt(); }

// Sample 1 is a TRAIL_R slice (type 1) and not a random access picture, so a freshly opened stream
// must refuse it; after the IDR the same sample is accepted.
TEST(RandomAccess, TheStreamMustStartAtARandomAccessPicture) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    ASSERT_EQ(sample_type(e.samples[1]), 1);
    EXPECT_EQ(error_text(decode(stream, e.samples[1])), "the stream does not start at a random access picture");
    // status_number staying 0 shows that the refusal took no status number.
    EXPECT_EQ(stream.status_number, 0u) << "a refused sample changes nothing";
    EXPECT_EQ(error_text(decode(stream, e.samples[0])), "decoded");
    EXPECT_EQ(error_text(decode(stream, e.samples[1])), "decoded");
}

TEST(RandomAccess, AStreamMayStartAtACraWhoseRaslPicturesAreRefused) {
    const Encoded& e = b_stream();
    // Type 21 is CRA_NUT; the search starts at 1 to skip the leading IDR, so the stream opens at a
    // CRA.
    std::size_t cra = 1;
    while (cra < e.samples.size() && sample_type(e.samples[cra]) != 21) ++cra;
    ASSERT_LT(cra, e.samples.size()) << "x265 wrote no CRA";
    HevcStream stream = open_stream(e);
    // check_order is off throughout, because the B pictures arrive out of display order.
    ASSERT_TRUE(decode(stream, e.samples[cra], false));
    // Opening at a CRA sets refuse_rasl, since that CRA's RASL pictures (types 8 and 9) predict
    // from pictures this stream never saw.
    EXPECT_TRUE(stream.refuse_rasl);
    int rasl = 0;
    bool later_cra = false;
    for (std::size_t i = cra + 1; i < e.samples.size(); ++i) {
        const auto t = sample_type(e.samples[i]);
        const auto result = decode(stream, e.samples[i], false);
        if (t == 21) {
            later_cra = true;
            EXPECT_FALSE(stream.refuse_rasl) << "a later CRA continues the sequence";
        }
        // RASL pictures are expected to fail only until the next CRA clears refuse_rasl; after it
        // they decode like any other picture.
        if ((t == 8 || t == 9) && !later_cra) {
            ++rasl;
            EXPECT_EQ(error_text(result),
                      "a RASL picture whose references are before the stream's random access start");
        } else {
            EXPECT_EQ(error_text(result), "decoded") << "picture " << i << " of type " << int(t);
        }
    }
    EXPECT_GT(rasl, 0);
}

// Started at the IDR, the stream has decoded every earlier picture a RASL picture refers to, so
// each one must decode.
TEST(RandomAccess, RaslPicturesOfALaterCraDecode) {
    const Encoded& e = b_stream();
    HevcStream stream = open_stream(e);
    int rasl = 0;
    for (std::size_t i = 0; i < e.samples.size(); ++i) {
        const auto t = sample_type(e.samples[i]);
        EXPECT_EQ(error_text(decode(stream, e.samples[i], false)), "decoded") << "picture " << i;
        if (t == 8 || t == 9) ++rasl;
    }
    EXPECT_GT(rasl, 0);
}

TEST(RandomAccess, AfterAnEndOfSequenceOnlyARandomAccessPictureDecodes) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    std::vector<Bytes> with_end = e.samples[0];
    // 0x48 >> 1 is NAL type 36, and the second byte gives TemporalId 0.
    with_end.push_back({0x48, 0x01});  // end of sequence
    ASSERT_TRUE(decode(stream, with_end));
    // An end of sequence puts the stream back at_start, so the TRAIL_R after it is refused just as
    // it was at the stream's start.
    EXPECT_TRUE(stream.at_start);
    EXPECT_EQ(error_text(decode(stream, e.samples[1])), "the stream does not start at a random access picture");
    // The IDR again begins a new sequence, whose POC starts over.
    ASSERT_TRUE(decode(stream, e.samples[0]));
    EXPECT_FALSE(stream.at_start);
    EXPECT_EQ(error_text(decode(stream, e.samples[1])), "decoded");

    std::vector<Bytes> with_bitstream_end = e.samples[2];
    // 0x4A >> 1 is NAL type 37.
    with_bitstream_end.push_back({0x4A, 0x01});  // end of bitstream
    ASSERT_TRUE(decode(stream, with_bitstream_end));
    EXPECT_TRUE(stream.at_start);
}

TEST(DisplayOrder, PicturesThatReorderAreRefused) {
    const Encoded& e = b_stream();
    HevcStream stream = open_stream(e);
    ASSERT_TRUE(decode(stream, e.samples[0]));
    ASSERT_TRUE(decode(stream, e.samples[1])) << "the P picture after the IDR comes later in display order";
    // Sample 2 follows sample 1 in decode order but comes before it in display order.
    const auto reordered = decode(stream, e.samples[2]);
    ASSERT_FALSE(reordered);
    ASSERT_TRUE(reordered.error().is_fault());
    // The refusal is a stream fault naming the reordering tool, and describe_for_camera turns it
    // into the text meant for the camera's side.
    EXPECT_EQ(reordered.error().fault(), StreamFault::tools(StreamTool::reordering));
    EXPECT_EQ(describe_for_camera(reordered.error()),
              "the stream is not one a Corvantine Camera sends (tools: reordering)");
    // Two pictures decoded, so the refused one took no status number.
    EXPECT_EQ(stream.status_number, 2u);
}

TEST(DisplayOrder, ANewSequenceMayStartLower) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    // Five pictures take the POC up to 4; the IDR after them has POC 0, yet the order check
    // passes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(decode(stream, e.samples[i]));
    EXPECT_EQ(error_text(decode(stream, e.samples[0])), "decoded") << "an IDR starts a new sequence at POC 0";
}

TEST(PictureSlots, HeldPicturesUseUpTheSlotsUntilReleased) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    // Every stream opens with three slots beyond its DPB size.
    ASSERT_EQ(stream.slots.size(), stream.dpb_size + 3);
    std::vector<FinishedPicture> held;
    std::size_t i = 0;
    DecodeResult<FinishedPicture> result = fail(DecodeError::message("none"));
    // Nothing is released while the FinishedPicture values stay in held, so decoding continues
    // until every slot is taken.
    for (; i < e.samples.size(); ++i) {
        result = decode(stream, e.samples[i]);
        if (!result) break;
        held.push_back(*result);
    }
    ASSERT_LT(i, e.samples.size());
    EXPECT_EQ(error_text(result), "no free picture slot: the caller holds too many pictures");
    // The refusal came exactly when every slot was held, so the held count equals the slot count.
    EXPECT_EQ(held.size(), stream.slots.size());
    const auto status = stream.status_number;

    // Dropping the oldest picture frees its slot once no later set keeps it.
    const std::size_t freed = held.front().slot;
    // Erasing the FinishedPicture is what releases its slot, and the retried sample is expected to
    // land in that slot.
    held.erase(held.begin());
    auto again = decode(stream, e.samples[i]);
    ASSERT_TRUE(again) << again.error().fmt();
    EXPECT_EQ(again->slot, freed);
    // The refused attempt took no status number, so the retry takes the next one.
    EXPECT_EQ(stream.status_number, status + 1);
}

TEST(References, ALostPictureShowsAsAMissingReferenceUntilTheNextRandomAccessPicture) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    ASSERT_TRUE(decode(stream, e.samples[0]));
    std::size_t i = 2;  // picture 1 never reaches the decoder
    // Sample 2 predicts from POC 1, which was skipped, so the error names POC 1 and the current
    // POC 2.
    EXPECT_EQ(error_text(decode(stream, e.samples[i])), "the reference at 1 the picture at 2 predicts from is missing");
    // Types below 16 are not IRAP; every such picture up to the next random access picture is
    // expected to fail.
    for (++i; i < e.samples.size() && sample_type(e.samples[i]) < 16; ++i) {
        EXPECT_FALSE(decode(stream, e.samples[i])) << "picture " << i;
    }
    ASSERT_LT(i, e.samples.size());
    EXPECT_EQ(error_text(decode(stream, e.samples[i])), "decoded") << "the CRA needs nothing before it";
    EXPECT_EQ(error_text(decode(stream, e.samples[i + 1])), "decoded");
}

TEST(PictureSlots, GrowthIsBoundedAndNeverShrinks) {
    HevcStream stream;
    // Asking for 4 slots leaves the 8 that are there, 64 is the most the buffer allows, and 65 is
    // refused with both counts in the message.
    stream.slots = make_picture_slots(8);
    ASSERT_TRUE(grow_picture_slots(stream, 4));
    EXPECT_EQ(stream.slots.size(), 8u);
    ASSERT_TRUE(grow_picture_slots(stream, 64));
    EXPECT_EQ(stream.slots.size(), 64u);
    const auto over = grow_picture_slots(stream, 65);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fmt(), "a decoder that needs 65 picture slots, over the 64 the picture buffer keeps");
}

TEST(PictureSlots, AFreeSlotIsNeitherAReferenceNorHeld) {
    auto slots = make_picture_slots(3);
    slots[0].is_reference = true;
    // The copied holder keeps slot 1 held for this scope, so with slot 0 a reference only slot 2
    // is free; once slot 2 is also a reference, none is left.
    const SlotHolder held = slots[1].holder;
    EXPECT_EQ(find_free_slot(slots), 2u);
    slots[2].is_reference = true;
    EXPECT_EQ(find_free_slot(slots), std::nullopt);
}

// A store of slots holding the given POCs as references.
HevcStream store_with(const std::vector<std::pair<std::size_t, std::int32_t>>& references, std::size_t slots = 20) {
    // Slots that are not named stay free; 20 slots cover every slot index the tables below use.
    HevcStream stream;
    stream.slots = make_picture_slots(slots);
    for (const auto& [slot, poc] : references) {
        stream.slots[slot].is_reference = true;
        stream.slots[slot].pic_order_cnt_val = poc;
    }
    return stream;
}

ShortTermRps set_of(const std::vector<RpsEntry>& entries) {
    // Entries keep the order they are given and are not sorted, so callers list them as a parsed
    // set would: negatives nearest first, then positives.
    ShortTermRps set;
    for (const auto& entry : entries) set.entries[set.count++] = entry;
    return set;
}

// One map_references case: the (slot, POC) references, the set as (delta, used) entries, the
// current POC and no_rasl_output. A null error means the mapping must succeed with mask, which has
// one bit per slot the set keeps.
struct MappingCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::int32_t>> references;
    std::vector<RpsEntry> set;
    std::int32_t poc;
    bool no_rasl_output;
    const char* error;  // nullptr: maps
    ReferenceMask mask;
};

TEST(MapReferences, Table) {
    std::vector<RpsEntry> nine_used;
    std::vector<std::pair<std::size_t, std::int32_t>> nine_slots;
    std::vector<RpsEntry> nine_following;
    std::vector<std::pair<std::size_t, std::int32_t>> nine_later_slots;
    std::vector<RpsEntry> sixteen_kept;
    std::vector<std::pair<std::size_t, std::int32_t>> sixteen_slots;
    // Nine used negatives in slots 1 to 9 at POCs 99 down to 91 exceed the eight
    // RefPicSetStCurrBefore entries, as do nine positives at 101 to 109 for the after list;
    // sixteen unused entries exceed the fifteen RefPicList entries.
    for (int d = 1; d <= 9; ++d) {
        nine_used.push_back({-d, true});
        nine_slots.push_back({static_cast<std::size_t>(d), 100 - d});
        nine_following.push_back({d, true});
        nine_later_slots.push_back({static_cast<std::size_t>(d), 100 + d});
    }
    for (int d = 1; d <= 16; ++d) {
        sixteen_kept.push_back({-d, false});
        sixteen_slots.push_back({static_cast<std::size_t>(d), 100 - d});
    }
    // Worked cases: at POC 10 the unused -2 (POC 8) may be absent, so only slot 3 (POC 9) is kept,
    // while a missing used -1 is an error. With no_rasl_output the slots holding 5 and 6 are not
    // kept, and a used entry for 6 still counts as missing. INT32_MAX + 1 overflows. When two
    // slots hold POC 9, the lower slot, 2, wins.
    const MappingCase cases[] = {
        {"unused entry missing", {{3, 9}}, {{-1, true}, {-2, false}}, 10, false, nullptr, 1u << 3},
        {"used entry missing", {{3, 8}}, {{-1, true}, {-2, false}}, 10, false,
         "the reference at 9 the picture at 10 predicts from is missing", 0},
        {"never decoded", {}, {{-4, true}}, 4, false, "the reference at 0 the picture at 4 predicts from is missing",
         0},
        {"new sequence keeps nothing", {{0, 5}, {1, 6}}, {{-1, false}, {-2, false}}, 7, true, nullptr, 0},
        {"new sequence with a used entry", {{0, 6}}, {{-1, true}}, 7, true,
         "the reference at 6 the picture at 7 predicts from is missing", 0},
        {"nine current references", nine_slots, nine_used, 100, false,
         "the picture has more references than DXVA takes", 0},
        {"nine following references", nine_later_slots, nine_following, 100, false,
         "the picture has more references than DXVA takes", 0},
        {"sixteen kept references", sixteen_slots, sixteen_kept, 100, false,
         "the picture has more references than DXVA takes", 0},
        {"poc overflow", {}, {{1, false}}, INT32_MAX, false, "the picture order count overflows", 0},
        {"first match in slot order", {{4, 9}, {2, 9}}, {{-1, true}}, 10, false, nullptr, 1u << 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fresh 20-slot store.
        const HevcStream stream = store_with(c.references);
        const auto mapping = map_references(stream, set_of(c.set), c.poc, c.no_rasl_output);
        if (c.error) {
            ASSERT_FALSE(mapping);
            EXPECT_EQ(mapping.error().fmt(), c.error);
        } else {
            ASSERT_TRUE(mapping) << mapping.error().fmt();
            EXPECT_EQ(mapping->mask, c.mask);
        }
    }
}

TEST(MapReferences, ListsArePositionsInTheSlotOrderedReferenceList) {
    // References in slots 2, 5 and 7; the set names slot 7 before slot 5.
    const HevcStream stream = store_with({{2, 1}, {5, 3}, {7, 4}, {9, 6}});
    // At POC 5 the deltas -1, -2, -4 and +1 name POCs 4, 3, 1 and 6, held in slots 7, 5, 2 and 9.
    const auto mapping = map_references(stream, set_of({{-1, true}, {-2, true}, {-4, false}, {1, true}}), 5, false);
    ASSERT_TRUE(mapping) << mapping.error().fmt();
    // references follows slot order, so slots 2, 5, 7 and 9 become positions 0 to 3.
    EXPECT_THAT(mapping->references, testing::ElementsAre(SlotReference{2, 1}, SlotReference{5, 3},
                                                          SlotReference{7, 4}, SlotReference{9, 6}));
    // The current-before list holds POC 4 and then POC 3, at positions 2 and 1; POC 1 is unused
    // and in no current list, and POC 6 is position 3 in the after list.
    EXPECT_THAT(mapping->st_curr_before, testing::ElementsAre(2, 1));
    EXPECT_THAT(mapping->st_curr_after, testing::ElementsAre(3));

    Sps sps;
    sps.pic_width_in_luma_samples = 64;
    sps.pic_height_in_luma_samples = 48;
    sps.chroma_format_idc = 1;
    Pps pps;
    // Among the arguments, 5 is the current POC, 11 the current picture's slot and 7 the status
    // number, as the checks below show.
    const auto p = fill_pic_params(sps, pps, SliceHeader{}, 1, 5, 11, *mapping, 7);
    // RefPicList carries the slots in position order, and its eleven unused entries hold 0xFF.
    const UCHAR list[15] = {2, 5, 7, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(p.RefPicList[i].bPicEntry, list[i]) << i;
    // PicOrderCntValList follows the same positions: position 2 is slot 7 with POC 4, and unused
    // positions hold 0.
    EXPECT_EQ(p.PicOrderCntValList[2], 4);
    EXPECT_EQ(p.PicOrderCntValList[4], 0);
    const UCHAR before[8] = {2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(p.RefPicSetStCurrBefore, before, 8), 0);
    EXPECT_EQ(p.RefPicSetStCurrAfter[0], 3);
    EXPECT_EQ(p.RefPicSetStCurrAfter[1], 0xFF);
    EXPECT_EQ(p.RefPicSetLtCurr[0], 0xFF);
    EXPECT_EQ(p.CurrPic.bPicEntry, 11);
    EXPECT_EQ(p.CurrPicOrderCntVal, 5);
    EXPECT_EQ(p.StatusReportFeedbackNumber, 7u);
    // 64 by 48 luma samples give 8 by 6, the picture size divided by 8.
    EXPECT_EQ(p.PicWidthInMinCbsY, 8);
    EXPECT_EQ(p.PicHeightInMinCbsY, 6);
    EXPECT_EQ(p.uniform_spacing_flag, 1u);
    EXPECT_EQ(p.IrapPicFlag, 0u);
}

TEST(FinishPicture, ARandomAccessPictureEndsEveryEarlierReference) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(decode(stream, e.samples[i]));
    int references = 0;
    // After four P pictures with two references each, more than one slot is still a reference.
    for (const auto& slot : stream.slots) references += slot.is_reference;
    EXPECT_GT(references, 1);
    std::vector<Bytes> idr = e.samples[0];
    // Decoding the IDR again leaves every earlier slot no longer a reference.
    ASSERT_TRUE(decode(stream, idr));
    references = 0;
    for (const auto& slot : stream.slots) references += slot.is_reference;
    EXPECT_EQ(references, 1) << "only the IDR itself";
}

TEST(DerivePoc, Table) {
    struct Case {
        std::uint32_t lsb, log2, prev_lsb;
        std::int32_t prev_msb;
        bool no_rasl;
        std::int32_t msb, val;
    };
    // Worked cases: with 8 bits, 3 after 250 differs by 247, at least half of 256, so the MSB
    // steps up to 256 and the POC is 259; 250 after 3 steps the MSB down to 0. no_rasl forces an
    // MSB of 0. A gap of exactly 128 stays put, while 129 steps down, giving -256 + 129 = -127.
    // With 4 bits, 0 after 8 steps up to 32, and 15 after 0 gives -1.
    const Case cases[] = {
        {3, 8, 250, 0, false, 256, 259},      {250, 8, 3, 256, false, 0, 250},
        {10, 8, 250, 0, true, 0, 10},         {128, 8, 0, 0, false, 0, 128},
        {129, 8, 0, 0, false, -256, -127},    {0, 4, 8, 16, false, 32, 32},
        {15, 4, 0, 0, false, -16, -1},
    };
    for (const auto& c : cases) {
        const auto poc = derive_poc(c.lsb, c.log2, c.no_rasl, c.prev_msb, c.prev_lsb);
        ASSERT_TRUE(poc);
        EXPECT_EQ(poc->pic_order_cnt_msb, c.msb) << c.lsb << " after " << c.prev_lsb;
        EXPECT_EQ(poc->pic_order_cnt_val, c.val) << c.lsb << " after " << c.prev_lsb;
    }
    // With 16 bits, 0 after 65535 adds 65536 to an MSB of INT32_MAX - 10, which overflows.
    const auto over = derive_poc(0, 16, false, INT32_MAX - 10, 65535);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fmt(), "the picture order count overflows");
}

TEST(Samples, MalformedSamplesAreRefused) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    const Bytes good = make_sample(e.samples[0]);
    // Dropping the last byte leaves the final unit's length longer than the bytes left.
    Bytes cut(good.begin(), good.end() - 1);
    Bytes zero_length = good;
    // A trailing zero-length unit is refused with the same message as a cut one.
    zero_length.insert(zero_length.end(), {0, 0, 0, 0});
    Bytes short_prefix = good;
    // Two bytes are too few to make a length prefix.
    short_prefix.insert(short_prefix.end(), {0, 0});
    std::vector<Bytes> two_first = e.samples[0];
    // The repeated last unit is expected to start a second picture in the same sample.
    two_first.push_back(two_first.back());
    std::vector<Bytes> no_slice;
    for (const auto& unit : e.samples[0]) {
        // Types 32 and above are not VCL, so no_slice keeps every unit except the slices.
        if (((unit[0] >> 1) & 0x3F) >= 32) no_slice.push_back(unit);
    }
    // One 64 by 64 picture in two slices with 16 by 16 CTUs; its last unit is the second slice
    // segment.
    static const Encoded sliced = encode(1, {"--slices", "2", "--ctu", "16"});
    const Bytes not_first = sliced.samples[0].back();
    ASSERT_FALSE(not_first[2] & 0x80) << "the second slice segment of the picture";
    // 0x18 >> 1 is 12, and 0x80 sets first_slice_segment_in_pic_flag.
    Bytes reserved = make_sample({{0x18, 0x01, 0x80}});  // type 12
    struct Case {
        const char* name;
        Bytes sample;
        const char* error;
    };
    // In 0x26 (type 19, IDR_W_RADL), the bits of 0x8C after the two flags read 00110, which is
    // Exp-Golomb PPS id 5; 0xA4 instead gives PPS id 0 followed by slice_type bits 00100, which is
    // 3.
    const Case cases[] = {
        {"empty", {}, "a sample holds no picture"},
        {"cut short", cut, "a sample's NAL units run past its end"},
        {"zero length", zero_length, "a sample's NAL units run past its end"},
        {"short length prefix", short_prefix, "a sample's NAL units run past its end"},
        {"two pictures", make_sample(two_first), "a sample holds more than one picture"},
        {"parameter sets only", make_sample(no_slice), "a sample holds no picture"},
        {"reserved type", reserved, "a slice of reserved NAL unit type 12"},
        // IDR slices: first_slice_segment_in_pic_flag 1, no_output_of_prior_pics_flag 0, then the PPS id.
        {"unsent PPS", make_sample({{0x26, 0x01, 0x8C, 0x80}}), "a slice refers to a PPS the stream has not sent"},
        {"slice type 3", make_sample({{0x26, 0x01, 0xA4, 0x80}}), "a slice segment header could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = parse_sample(stream, c.sample);
        ASSERT_FALSE(picture);
        EXPECT_EQ(picture.error().fmt(), c.error);
    }
    // The same header with slice_type 2 is read.
    EXPECT_TRUE(parse_sample(stream, make_sample({{0x26, 0x01, 0xAE}})));
    EXPECT_TRUE(parse_sample(stream, good));

    HevcStream sliced_stream = open_stream(sliced);
    // A second slice segment alone has no first segment to open its picture.
    const auto alone = parse_sample(sliced_stream, make_sample({not_first}));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().fmt(), "a sample's picture has no first slice segment");
    EXPECT_TRUE(parse_sample(sliced_stream, make_sample(sliced.samples[0])));
}

TEST(Samples, StatusNumbersRunOnAndSkipZero) {
    const Encoded& e = p_stream();
    HevcStream stream = open_stream(e);
    // Starting from the largest value, the next number wraps past 0 to 1, so 0 is never issued.
    stream.status_number = UINT32_MAX;
    auto picture = parse_sample(stream, make_sample(e.samples[0]));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pic_params.StatusReportFeedbackNumber, 1u);
}

TEST(WriteBitstream, UnitsBehindStartCodesPaddedTo128) {
    const Bytes a(100, 0xAA), b(20, 0xBB);
    const std::span<const std::uint8_t> units[] = {a, b};
    std::vector<std::uint8_t> buffer(256, 0x55);
    // With three-byte start codes, 100 + 3 and 20 + 3 bytes make 126; rounded up to 128, the two
    // padding bytes count toward the last slice, which is why it has 25 bytes rather than 23.
    const auto written = write_bitstream(units, buffer);
    ASSERT_TRUE(written) << written.error().fmt();
    EXPECT_EQ(written->size, 128u);
    // Copied out: the packed entries cannot be bound to references.
    std::vector<std::array<UINT, 3>> entries;
    for (const auto& e : written->slices) {
        entries.push_back({e.BSNALunitDataLocation, e.SliceBytesInBuffer, UINT{e.wBadSliceChopping}});
    }
    EXPECT_EQ(entries, (std::vector<std::array<UINT, 3>>{{0, 103, 0}, {103, 25, 0}}));
    EXPECT_EQ((std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 1, 0xAA}));
    EXPECT_EQ((std::vector<std::uint8_t>(buffer.begin() + 103, buffer.begin() + 107)),
              (std::vector<std::uint8_t>{0, 0, 1, 0xBB}));
    // The padding is zeros, and bytes from 128 on are left untouched.
    EXPECT_EQ(buffer[126], 0);
    EXPECT_EQ(buffer[127], 0);
    EXPECT_EQ(buffer[128], 0x55) << "nothing beyond the used size";

    // The used size of 128 fits exactly, and one byte less is refused.
    std::vector<std::uint8_t> exact(128);
    EXPECT_TRUE(write_bitstream(units, exact));
    std::vector<std::uint8_t> small(127);
    const auto refused = write_bitstream(units, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "a picture of 128 bytes does not fit the decoder's 127 byte bitstream buffer");
}

TEST(ConfigRecord, SlotsAndSizesComeFromTheFirstSps) {
    const Encoded& e = p_stream();
    const HevcStream stream = open_stream(e);
    // p_stream is 64 by 64, so the coded and visible sizes agree.
    EXPECT_EQ(stream.visible_width, 64u);
    EXPECT_EQ(stream.visible_height, 64u);
    EXPECT_EQ(stream.coded_width, 64u);
    EXPECT_EQ(stream.slots.size(), stream.dpb_size + 3);
    EXPECT_TRUE(stream.at_start);
    EXPECT_FALSE(stream.refuse_rasl);

    // An empty record has no SPS to take the sizes and slots from.
    const auto none = parse_config_record(make_hvcc({}), true, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(), "the stream has no SPS");
}

TEST(ConfigRecord, TracesKeepOneEntryListPerUnit) {
    const Encoded& e = p_stream();
    // Passing a vector turns tracing on, and each parsed NAL unit adds one entry list.
    auto stream = parse_config_record(e.record, true, std::vector<SyntaxTrace>{});
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->traces->size(), 3u) << "VPS, SPS and PPS";
    ASSERT_TRUE(parse_sample(*stream, make_sample(e.samples[0])));
    ASSERT_GT(stream->traces->size(), 3u);
    // The last list belongs to the sample's slice, whose header begins with
    // first_slice_segment_in_pic_flag.
    const auto& slice = stream->traces->back().entries;
    bool saw_first_slice_flag = false;
    for (const auto& entry : slice) {
        saw_first_slice_flag |= std::string(entry.name) == "first_slice_segment_in_pic_flag";
    }
    EXPECT_TRUE(saw_first_slice_flag);
}

}  // namespace

namespace {

// The picture's units with its slices' NAL unit type and TemporalId changed; the
// slice header syntax is the same for every non-IRAP type.
std::vector<Bytes> retyped(const std::vector<Bytes>& units, int type, int temporal_id) {
    std::vector<Bytes> out = units;
    for (auto& unit : out) {
        // Types 32 and above are not slices and are left as they are.
        if (((unit[0] >> 1) & 0x3F) >= 32) continue;
        // The mask keeps the forbidden bit and the top bit of nuh_layer_id; the new type goes into
        // bits 1 to 6.
        unit[0] = static_cast<std::uint8_t>((unit[0] & 0x81) | (type << 1));
        // The low three bits hold TemporalId plus 1, and the top five keep the rest of
        // nuh_layer_id.
        unit[1] = static_cast<std::uint8_t>((unit[1] & 0xF8) | (temporal_id + 1));
    }
    return out;
}

TEST(PreviousPoc, OnlyReferencePicturesOfTheLowestSubLayerCarryIt) {
    const Encoded& e = p_stream();
    ASSERT_EQ(sample_type(e.samples[1]), 1);
    struct Case {
        const char* name;
        int type;
        int temporal_id;
        bool carries;
    };
    // Only TemporalId 0 pictures of a reference type (TRAIL_R, STSA_R) carry their POC; TRAIL_N,
    // TSA_N and a TRAIL_R at TemporalId 1 leave it alone.
    const Case cases[] = {
        {"TRAIL_R", 1, 0, true},
        {"TRAIL_N", 0, 0, false},
        {"TRAIL_R above the lowest sub-layer", 1, 1, false},
        {"TSA_N", 2, 0, false},
        {"STSA_R", 5, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stream per case, because a carrying picture changes the stream's prev_poc_lsb.
        HevcStream stream = open_stream(e);
        ASSERT_TRUE(decode(stream, e.samples[0]));
        stream.prev_poc_msb = 0;
        // Sample 1 has POC LSB 1, so a 1 shows that the picture carried its POC and a 7 that it
        // did not.
        stream.prev_poc_lsb = 7;  // marks the values the picture must leave alone
        auto slices = read_sample(stream, make_sample(retyped(e.samples[1], c.type, c.temporal_id)));
        ASSERT_TRUE(slices) << slices.error().fmt();
        const auto picture = prepare_picture(stream, *slices);
        ASSERT_TRUE(picture) << picture.error().fmt();
        EXPECT_EQ(picture->prev_poc_lsb, c.carries ? 1u : 7u);
        // The value is checked both on the prepared picture and on the stream after
        // finish_picture.
        finish_picture(*picture, stream);
        EXPECT_EQ(stream.prev_poc_lsb, c.carries ? 1u : 7u);
    }
}

}  // namespace
}  // namespace corvantine::decoder
