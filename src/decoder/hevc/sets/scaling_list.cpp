#include "decoder/hevc/sets/scaling_list.h"

#include <algorithm>

namespace corvantine::decoder {

bool parse_scaling_list_data(BitReader& r) {
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        const unsigned matrices = size_id == 3 ? 2 : 6;
        for (unsigned matrix = 0; matrix < matrices; ++matrix) {
            auto pred_mode = r.read_flag("scaling_list_pred_mode_flag");
            if (!pred_mode) return false;
            if (!*pred_mode) {
                if (!r.read_ue("scaling_list_pred_matrix_id_delta")) return false;
                continue;
            }
            const unsigned coefficients = std::min(64u, 1u << (4 + (size_id << 1)));
            if (size_id > 1 && !r.read_se("scaling_list_dc_coef_minus8")) return false;
            for (unsigned i = 0; i < coefficients; ++i) {
                if (!r.read_se("scaling_list_delta_coef")) return false;
            }
        }
    }
    return true;
}

}  // namespace corvantine::decoder
