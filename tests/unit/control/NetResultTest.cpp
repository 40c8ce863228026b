/*
 * Pins the integer and the text looked up for each result code from 0 to 23, and the fallback just
 * outside that range.
 */
#include "control/NetResult.h"

#include <gtest/gtest.h>
#include <string>

TEST(NetResult, LookupsAtTheBounds)
{
    EXPECT_EQ(GetResultCodeCount(), 24);
    EXPECT_EQ(GetResultIntCode(eNetOk), 0);
    EXPECT_EQ(GetResultIntCode(eNetErrMultipleMode), 1);
    EXPECT_EQ(GetResultIntCode(eNetErrWrongParams), 1);
    // The fallback 8 is also the value of codes 1 and 19, so only the empty text tells a code out
    // of range.
    EXPECT_EQ(GetResultIntCode(24), 8);
    EXPECT_EQ(GetResultIntCode(-1), 8);
    EXPECT_STREQ(GetResultTextCode(24), "");
    EXPECT_STREQ(GetResultTextCode(-1), "");
    EXPECT_STREQ(GetResultTextCode(18), "eNetUnableToDeleteFile");
    EXPECT_EQ(GetResultIntCode(18), 20);
    EXPECT_STREQ(GetResultTextCode(0), "eNetOk");
    EXPECT_STREQ(GetResultTextCode(23), "eNetOpenFileFailed");
}

TEST(NetResult, ExitValuesOfEveryCode)
{
    // Indexed by result code: expected[18] is 20, so a code inserted before it shifts the rest.
    const int expected[24] = {0,  8,  1,  1,  4,  4,  51, 51, 51, 5,  2,  53,
                              26, 36, 26, 18, 18, 18, 20, 8,  55, 55, 18, 18};
    for (int code = 0; code < 24; ++code)
    {
        EXPECT_EQ(GetResultIntCode(code), expected[code]) << code;
        EXPECT_NE(std::string(GetResultTextCode(code)), "") << code;
    }
}
