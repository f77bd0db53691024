/*
 * Checks how LineBuffer cuts a stream of reads into lines at each newline and keeps the unfinished
 * tail for the next read.
 */
#include "app/engine/LineBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using ovelix::LineBuffer;

TEST(LineBuffer, CutsLinesAcrossReads)
{
    struct Case {
        const char* what;
        std::vector<QByteArray> reads;
        QList<QByteArray> lines;
        QByteArray pending;
    };
    const Case cases[] = {
        {"one line", {"{\"event\":\"ready\"}\n"}, {"{\"event\":\"ready\"}"}, ""},
        {"two lines in one read", {"a\nb\n"}, {"a", "b"}, ""},
        {"a line split over two reads", {"{\"event\":\"re", "ady\"}\n"}, {"{\"event\":\"ready\"}"}, ""},
        {"a line in many small reads", {"a", "b", "c", "\n", "d"}, {"abc"}, "d"},
        {"carriage return is kept", {"a\r\n"}, {"a\r"}, ""},
        {"empty lines", {"\n\n"}, {"", ""}, ""},
        {"final line without newline", {"a\nb"}, {"a"}, "b"},
        {"nothing", {""}, {}, ""},
    };
    for (const Case& c : cases) {
        // A new buffer for each case keeps one tail out of the next, while the reads within a case
        // share it: "a", "b", "c", "\n", "d" give the line "abc" and leave "d" pending.
        LineBuffer buffer;
        QList<QByteArray> lines;
        for (const QByteArray& read : c.reads)
            lines += buffer.takeLines(read);
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(buffer.pending(), c.pending) << c.what;
    }
}
