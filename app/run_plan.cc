/*
 * Packs each planned record into one integer, beside a flat array of the lines' bytes, so that
 * ordering the plan is a plain integer sort.
 */
#include "app/run_plan.h"

#include <algorithm>

namespace kx {

RunPlan::RunPlan(std::size_t lineSize, std::size_t budget)
    : lineSize_(std::max<std::size_t>(lineSize, 1)), budget_(budget) {
    // Reserved whole, so that growing never copies (and briefly doubles) a full plan;
    // pages never touched take no memory.
    lines_.reserve(budget_);
    records_.reserve(budget_ / sizeof(std::uint64_t));
}

std::span<std::uint8_t> RunPlan::addLine() {
    const std::size_t at = lines_.size();
    lines_.resize(at + lineSize_);
    ++lineCount_;
    return std::span(lines_).subspan(at, lineSize_);
}

bool RunPlan::addRecord(std::int64_t position) {
    if (lineCount_ == 0 || lineCount_ > (std::size_t{1} << kLineBits) || position < 0 ||
        position > kMaxPosition) {
        return false;
    }
    // The position takes the high 40 bits, the line's zero-based number the low 24: position 5 on
    // the third line gives 5 << 24 | 2.
    records_.push_back(static_cast<std::uint64_t>(position) << kLineBits | (lineCount_ - 1));
    return true;
}

bool RunPlan::full() const {
    return lineCount_ >= (std::size_t{1} << kLineBits) ||
           lines_.size() + records_.size() * sizeof(std::uint64_t) >= budget_;
}

// Whole words compare by position first, then by line number, so equal positions need no stable
// sort.
void RunPlan::sort() { std::sort(records_.begin(), records_.end()); }

void RunPlan::clear() {
    lines_.clear();
    records_.clear();
    lineCount_ = 0;
}

}  // namespace kx
