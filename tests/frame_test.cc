/*
 * A null area handle must yield 1 and set LIB_BAD_HANDLE.
 */
#include <gtest/gtest.h>

#include "lib/frame.h"

TEST(FrameTest, NullHandlesFailTheChecks) {
    lib_error = LIB_OK;
    EXPECT_EQ(1, tessaly::check_area_handle(nullptr));
    EXPECT_EQ(LIB_BAD_HANDLE, lib_error);
}
