#pragma once
// Emptying the picture output in the middle of a watch (a blank, a new stream
// configuration, the end): what its ticks did before counts as theirs, what
// the emptying dropped counts under the rule that emptied it.

#include <cstdint>
#include <span>
#include <vector>

#include "common/function_ref.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/source/drop_counts.h"

namespace corvantine::plugin {

// Each shown report raises `shown`; each dropped one, `dropped`.
void count_output_reports(std::span<const OutputRecord> reports, std::uint64_t& shown, std::uint64_t& dropped);

// Collects and counts the output's reports (drops under before the pick),
// empties the output with `empty`, then collects and counts what that dropped
// under the count `dropped` names. The reports and spares stay in the lists
// for the caller to log and let go.
void drain_picture_output(PictureOutput& output, std::vector<PictureBuffer>& spares,
                          std::vector<OutputRecord>& records, DropCounts& counts,
                          std::uint64_t DropCounts::*dropped, FunctionRef<void()> empty);

}  // namespace corvantine::plugin
