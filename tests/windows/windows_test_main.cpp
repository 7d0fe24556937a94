// The entry point of the Windows build of the auto-saver tests (run under
// wine by cross_check.sh).

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
