#pragma once
// Where a test's record files go, on either back end, so that one test source checks
// the record file's promises on both:
//
//   class MyTest : public ::testing::TestWithParam<kx::test::Backend> {
//       void SetUp() override { KX_NEED_BACKEND(GetParam()); ... place.file("ITEMS.BTR") }
//       kx::test::RecordPlace place{GetParam()};
//   };
//   INSTANTIATE_TEST_SUITE_P(Backends, MyTest, ::testing::ValuesIn(kx::test::kAllBackends),
//                            kx::test::BackendName());

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/pg_cluster.h"
#include "tests/support/temp_folder.h"

namespace kx::test {

enum class Backend { Sqlite, Server };

// Every back end, in one list, so that a new one is tested wherever the others are.
inline constexpr std::array kAllBackends{Backend::Sqlite, Backend::Server};

// "Sqlite", "Server": the tests' names end in it.
std::string backendName(Backend backend);
void PrintTo(Backend backend, std::ostream* out);
struct BackendName {
    std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
        return backendName(info.param);
    }
};

class RecordPlace {
public:
    // For SQLite a fresh temporary folder; for the server nothing yet: the database is
    // made at the first file(), after the test has made sure the cluster runs.
    explicit RecordPlace(Backend backend);

    Backend backend() const { return backend_; }
    // Where the record file `name` goes: a path in the folder, or a location in this
    // place's own database on the shared cluster with the name in lower case (as the
    // path layer hands a suite's names to the server). Empty when no database could
    // be made (the reason is on standard error).
    std::string file(const std::string& name);
    // The temporary folder, for the tests of what SQLite does on a disk (Sqlite only).
    const TempFolder& folder() const { return *folder_; }

private:
    Backend backend_;
    std::optional<TempFolder> folder_;
    std::string url_;  // of the database, once made
};

}  // namespace kx::test

// Opens a test on `backend` (in its body or SetUp): for the server as KX_NEED_PG_CLUSTER.
#define KX_NEED_BACKEND(backend)                                            \
    do {                                                                    \
        if ((backend) == ::kx::test::Backend::Server) KX_NEED_PG_CLUSTER(); \
    } while (false)
