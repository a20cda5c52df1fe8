#pragma once
// A price list source whose read fails after its first block, as a disk or a network
// share can fail midway.

#include <algorithm>
#include <string>

#include "app/price_list.h"

namespace kx::test {

// Gives `data`, then fails.
class FailingSource : public ByteSource {
public:
    explicit FailingSource(std::string data) : data_(std::move(data)) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        if (given_) return -1;
        given_ = true;
        const std::size_t n = std::min(size, data_.size());
        data_.copy(buffer, n);
        return std::ptrdiff_t(n);
    }
    std::string error() const override { return "Input/output error"; }

private:
    std::string data_;
    bool given_ = false;
};

}  // namespace kx::test
