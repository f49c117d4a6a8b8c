// The test programs' main: a run in which every selected case was skipped
// exits 77, which CTest reports as skipped; any failure still fails. (Telling
// skips from CTest's side by gtest's output would also call a suite whose
// cases all failed "skipped".)
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    const testing::UnitTest& u = *testing::UnitTest::GetInstance();
    if (rc == 0 && u.successful_test_count() == 0 && u.skipped_test_count() > 0) return 77;
    return rc;
}
