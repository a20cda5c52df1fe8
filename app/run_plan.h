#pragma once
// The records a stretch of the price list is to write, gathered before any is written,
// so that the run can write them in the file's order: each table page is then written
// about once, where the price list's order would scatter every commit group over the
// file and write its pages again and again.
//
// Each line that matched a record keeps one fixed-size entry of bytes that its caller
// lays out (the prices as the fields store them, the style); each record to write keeps
// one 64-bit word: its position and the line's number in the plan. The plan holds at
// most about its budget of bytes, so that a run's memory does not grow with the
// inventory: when it is full, its caller writes it and plans the rest afresh.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kx {

// The run's plan budget: at 32 MB a plan holds about a million records of a quarter of
// a million lines in one piece, and the run stays well within 64 MB at any size.
constexpr std::size_t kRunPlanBudgetBytes = std::size_t{32} << 20;

class RunPlan {
public:
    static constexpr int kLineBits = 24;
    static constexpr std::int64_t kMaxPosition = (std::int64_t{1} << (64 - kLineBits)) - 1;

    // An empty plan of lines of `lineSize` bytes, holding about `budget` bytes at most.
    RunPlan(std::size_t lineSize, std::size_t budget);

    // A new line, its bytes zero for the caller to fill; the records added next are its.
    std::span<std::uint8_t> addLine();
    // A record of the last line added. False (and nothing added) when its position is
    // beyond what an entry holds or no line was added: the caller writes it at once.
    bool addRecord(std::int64_t position);
    // Whether the plan reached its budget (or its count of lines): the caller writes it
    // before it plans another line.
    bool full() const;
    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }

    // Puts the records in the file's order; a record that two lines matched keeps them
    // in the list's order, so that the later line's prices are written last, as when
    // the list is applied line by line.
    void sort();

    struct Record {
        std::int64_t position;
        std::uint32_t line;
    };
    Record record(std::size_t i) const {
        const std::uint64_t word = records_[i];
        return {static_cast<std::int64_t>(word >> kLineBits),
                static_cast<std::uint32_t>(word & ((std::uint64_t{1} << kLineBits) - 1))};
    }
    std::span<const std::uint8_t> line(std::uint32_t index) const {
        return std::span(lines_).subspan(index * lineSize_, lineSize_);
    }

    // Empties the plan for the next stretch of the list; its memory is kept.
    void clear();

private:
    std::size_t lineSize_;
    std::size_t budget_;
    std::size_t lineCount_ = 0;
    std::vector<std::uint8_t> lines_;
    std::vector<std::uint64_t> records_;
};

}  // namespace kx
