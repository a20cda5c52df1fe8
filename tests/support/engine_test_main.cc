// The main of the test programs that use the record engine: the engine set up as the
// programs set it up, then the tests.
#include <gtest/gtest.h>

#include "engine/engine_start.h"

int main(int argc, char** argv) {
    kx::startEngine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
