#include "plugin/source/drain_output.h"

namespace corvantine::plugin {

void count_output_reports(std::span<const OutputRecord> reports, std::uint64_t& shown, std::uint64_t& dropped) {
    for (const OutputRecord& report : reports) {
        if (report.kind == OutputKind::shown) {
            ++shown;
        } else {
            ++dropped;
        }
    }
}

void drain_picture_output(PictureOutput& output, std::vector<PictureBuffer>& spares,
                          std::vector<OutputRecord>& records, DropCounts& counts,
                          std::uint64_t DropCounts::*dropped, FunctionRef<void()> empty) {
    const std::size_t before = records.size();
    collect_output_reports(output, spares, records);
    count_output_reports(std::span(records).subspan(before), counts.shown, counts.before_pick);
    const std::size_t counted = records.size();
    empty();
    collect_output_reports(output, spares, records);
    count_output_reports(std::span(records).subspan(counted), counts.shown, counts.*dropped);
}

}  // namespace corvantine::plugin
