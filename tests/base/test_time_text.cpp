// The one writer of seconds.microseconds texts, against what candump, socketcand and
// the recorder write (and against snprintf's "%lld.%06lld" for times after the epoch).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/time_text.h"

namespace {

// The negative rows need the sign handled apart: -1 / 1000000 is 0, which has lost it. INT64_MIN
// has no positive counterpart in int64_t.
TEST(SecondsText, WritesSecondsAndSixDigitsOfMicroseconds) {
    const struct {
        int64_t us;
        const char *text;
    } cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {250, "0.000250"},
        {1702900000123456, "1702900000.123456"},
        {999999, "0.999999"},
        {1000000, "1.000000"},
        {-1500000, "-1.500000"},
        {-1, "-0.000001"},
        {INT64_MAX, "9223372036854.775807"},
        {INT64_MIN, "-9223372036854.775808"},
    };
    for (const auto &c : cases) {
        char text[SECONDS_TEXT_SIZE];
        // With no zero bytes left in the buffer, the text ends correctly only if the call writes
        // the terminator.
        std::memset(text, 'x', sizeof text);
        const size_t n = seconds_text(text, c.us);
        EXPECT_EQ(std::string(text), c.text) << c.us;
        EXPECT_EQ(n, std::strlen(c.text)) << c.us;
        EXPECT_LT(n, sizeof text);
    }
}

TEST(SecondsText, AgreesWithTheFormatCallForTimesAfterTheEpoch) {
    // The values run 1, 10, 37, 118 and on. The last below 2^62 is about 2.03e18, and the step
    // after it, about 6.08e18, still fits int64_t.
    for (int64_t us = 1; us < (int64_t(1) << 62); us = us * 3 + 7) {
        char expected[40];
        std::snprintf(expected, sizeof expected, "%lld.%06lld", static_cast<long long>(us / 1000000),
                      static_cast<long long>(us % 1000000));
        char text[SECONDS_TEXT_SIZE];
        seconds_text(text, us);
        EXPECT_STREQ(text, expected);
    }
}

}  // namespace
