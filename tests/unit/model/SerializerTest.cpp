#include "NetSerializer.h"

#include "unit/model/ModelSupport.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

struct PrimitiveCase
{
    const char* name;
    std::function<void(CNetSerializer&)> write;
    std::string expected;
    // Reads the value back and tells whether it equals what was written.
    std::function<bool(CNetSerializer&)> readBack;
};

in_addr ip4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

in6_addr ip6(const char* text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

template <typename T> std::function<void(CNetSerializer&)> put(T value)
{
    return [value](CNetSerializer& s) { s << value; };
}

template <typename T> std::function<bool(CNetSerializer&)> getEquals(T value)
{
    return [value](CNetSerializer& s)
    {
        T got{};
        s >> got;
        return std::memcmp(&got, &value, sizeof(T)) == 0;
    };
}

std::function<bool(CNetSerializer&)> getString(const wchar_t* value)
{
    return [value](CNetSerializer& s)
    {
        // The destination held other text, its narrow form already made.
        String got(L"previous");
        const std::string before = got.c_str();
        s >> got;
        return before == "previous" && got.compareTo(value) == 0 &&
               std::string(got.c_str()) == String(value).c_str();
    };
}

std::vector<PrimitiveCase> primitiveCases()
{
    const unsigned int one = 1;
    return {
        {"true", put(true), Bytes().u8(1).data, getEquals(true)},
        {"false", put(false), Bytes().u8(0).data, getEquals(false)},
        {"uchar", put(static_cast<unsigned char>(0xAB)), Bytes().u8(0xAB).data,
         getEquals(static_cast<unsigned char>(0xAB))},
        {"uint", put(one), Bytes().raw(one).data, getEquals(one)},
        {"uint max", put(0xFFFFFFFFu), Bytes().bytes({0xFF, 0xFF, 0xFF, 0xFF}).data, getEquals(0xFFFFFFFFu)},
        {"ull", put(0x0102030405060708ull), Bytes().u64(0x0102030405060708ull).data,
         getEquals(0x0102030405060708ull)},
        {"in_addr", put(ip4("10.1.2.3")), Bytes().bytes({0x0A, 0x01, 0x02, 0x03}).data,
         getEquals(ip4("10.1.2.3"))},
        {"in6_addr", put(ip6("fe80::1")),
         Bytes().bytes({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}).data,
         getEquals(ip6("fe80::1"))},
        {"empty string", put(String(L"")), Bytes().u64(0).data, getString(L"")},
        {"three chars", put(String(L"abc")), Bytes().u64(3).u32(L'a').u32(L'b').u32(L'c').data,
         getString(L"abc")},
        {"longer than the text before", put(String(L"previous text")), Bytes().str(L"previous text").data,
         getString(L"previous text")},
        {"non-ASCII", put(String(L"\u00e9\U0001F600")), Bytes().u64(2).u32(0xE9).u32(0x1F600).data,
         getString(L"\u00e9\U0001F600")},
    };
}

} // namespace

TEST(Serializer, PrimitiveLayoutsAndRoundTrips)
{
    for (const PrimitiveCase& c : primitiveCases())
    {
        SCOPED_TRACE(c.name);
        std::string bytes = written(c.write);
        EXPECT_EQ(bytes, c.expected);

        ReadFixture in(bytes);
        EXPECT_TRUE(c.readBack(in.s));
        EXPECT_TRUE(in.s.Eof()) << "the read consumed every byte";

        // A file that ends inside the value fails the read, at every cut.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        {
            SCOPED_TRACE(cut);
            ReadFixture shortIn(bytes.substr(0, cut));
            try
            {
                c.readBack(shortIn.s);
                ADD_FAILURE() << "no exception";
            }
            catch (const CNetSerializerException& e)
            {
                EXPECT_EQ(e.m_eError, eNetSerializerErrRead);
            }
        }
    }
}

TEST(Serializer, BoolReadsAnyNonZeroByteAsTrue)
{
    ReadFixture in(Bytes().u8(7).u8(0).data);
    bool a = false;
    bool b = true;
    in.s >> a >> b;
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
}

TEST(Serializer, ZeroCharacterCutsStringButConsumesAllCharacters)
{
    ReadFixture in(Bytes().u64(3).u32(L'a').u32(0).u32(L'c').u32(77).data);
    String text;
    unsigned int next = 0;
    in.s >> text >> next;
    EXPECT_EQ(text.compareTo(L"a"), 0);
    EXPECT_EQ(next, 77u);
}

TEST(Serializer, DamagedStringCountsFailAndLeaveDestination)
{
    const unsigned long long counts[] = {
        2,                     // one character short
        5000,                  // beyond the short-string path, larger than the file
        0xFFFFFFFFull,         // fits 32 bits, far larger than the file
        0x100000000ull,        // does not fit 32 bits
        0xFFFFFFFFFFFFFFFFull, // every bit
    };
    for (unsigned long long count : counts)
    {
        SCOPED_TRACE(count);
        ReadFixture in(Bytes().u64(count).u32(L'x').data);
        String text(L"kept");
        try
        {
            in.s >> text;
            ADD_FAILURE() << "no exception";
        }
        catch (const CNetSerializerException& e)
        {
            EXPECT_EQ(e.m_eError, eNetSerializerErrRead);
        }
        EXPECT_EQ(text.compareTo(L"kept"), 0);
    }
}

TEST(Serializer, LongStringsThroughFileAndThroughStreamWithoutSize)
{
    std::wstring longText(20000, L'q');
    longText[12345] = L'z';
    std::string bytes = written([&](CNetSerializer& s) { s << String(longText.c_str()); });
    ASSERT_EQ(bytes.size(), 8 + 4 * longText.size());

    ReadFixture in(bytes);
    String back;
    in.s >> back;
    EXPECT_EQ(back.wstr(), longText);

    // A pipe has no size to check against: the characters are read as they
    // come, and a stream that ends early still fails.
    for (bool complete : {true, false})
    {
        SCOPED_TRACE(complete);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string sent = complete ? bytes : bytes.substr(0, bytes.size() - 3);
        std::thread writer(
            [&]
            {
                std::size_t off = 0;
                while (off < sent.size())
                {
                    ssize_t n = ::write(fds[1], sent.data() + off, sent.size() - off);
                    if (n <= 0)
                        break;
                    off += static_cast<std::size_t>(n);
                }
                ::close(fds[1]);
            });
        CNetSerializer s;
        s.Attach(fdopen(fds[0], "rb"));
        String got;
        bool threw = false;
        try
        {
            s >> got;
        }
        catch (const CNetSerializerException& e)
        {
            threw = e.m_eError == eNetSerializerErrRead;
        }
        writer.join();
        EXPECT_EQ(threw, !complete);
        if (complete)
        {
            EXPECT_EQ(got.wstr(), longText);
        }
    }
}

TEST(Serializer, OpenCloseAndEof)
{
    CNetSerializer closed;
    EXPECT_TRUE(closed.Eof());
    EXPECT_EQ(closed.Close(), eNetOk);
    EXPECT_EQ(closed.Close(), eNetOk);

    TraceCapture trace;
    CNetSerializer missing;
    EXPECT_EQ(missing.Open("/nonexistent-dir-of-test/f", "rb"), eNetSerializeUnableToOpenFile);
    EXPECT_TRUE(trace.has("unable to open file (errno=2)"));
    EXPECT_TRUE(missing.Eof());

    ReadFixture in(Bytes().u8(1).u8(2).data);
    unsigned char a = 0;
    in.s >> a;
    EXPECT_FALSE(in.s.Eof());
    unsigned char b = 0;
    in.s >> b;
    EXPECT_EQ(b, 2);
    EXPECT_TRUE(in.s.Eof());
    EXPECT_EQ(in.s.Close(), eNetOk);
    EXPECT_EQ(in.s.Close(), eNetOk);
}

TEST(Serializer, WriteToFullDeviceThrows)
{
    // /dev/full refuses every write; buffered bytes fail when they leave.
    CNetSerializer s;
    ASSERT_EQ(s.Open("/dev/full", "wb"), eNetOk);
    bool failed = false;
    try
    {
        for (int i = 0; i < 200000; ++i)
            s << String(L"0123456789");
    }
    catch (const CNetSerializerException& e)
    {
        failed = e.m_eError == eNetSerializerErrWrite;
    }
    EXPECT_TRUE(failed);
}

TEST(Serializer, SkipAndSeek)
{
    // Past the end of the stream buffer, so that skipping refills it.
    const std::string padding(300000, '\x7f');
    ReadFixture in(Bytes().u64(2).u32(L'a').u32(L'b').u32(77).data + padding + Bytes().u32(99).u64(9).data);
    unsigned int value = 0;
    in.s.SkipString();
    in.s >> value;
    EXPECT_EQ(value, 77u);
    in.s.Skip(padding.size());
    in.s >> value;
    EXPECT_EQ(value, 99u);
    // A count beyond what is left, and a skip past the end, fail as reads do.
    for (const std::function<void()>& skip :
         {std::function<void()>([&] { in.s.SkipString(); }), std::function<void()>([&] { in.s.Skip(1); })})
    {
        try
        {
            skip();
            ADD_FAILURE() << "no exception";
        }
        catch (const CNetSerializerException& e)
        {
            EXPECT_EQ(e.m_eError, eNetSerializerErrRead);
        }
    }
    ASSERT_TRUE(in.s.Seek(0));
    String text;
    in.s >> text;
    EXPECT_EQ(text.compareTo(L"ab"), 0);

    // Writing: what waits in the buffer goes out first, then the value at
    // the new place overwrites what stood there.
    TempDir dir;
    CNetSerializer out;
    ASSERT_EQ(out.Open((dir / "w").c_str(), "wb"), eNetOk);
    out << 1u << 2u;
    ASSERT_TRUE(out.Seek(0));
    out << 9u;
    ASSERT_EQ(out.Close(), eNetOk);
    EXPECT_EQ(readFile(dir / "w"), Bytes().u32(9).u32(2).data);
}

namespace
{

// Whether fn throws eNetSerializerErrRead.
bool failsToRead(const std::function<void()>& fn)
{
    try
    {
        fn();
    }
    catch (const CNetSerializerException& e)
    {
        return e.m_eError == eNetSerializerErrRead;
    }
    return false;
}

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// A text's length is held against the room left in the file, less what
// the values expected after it take at least: a count, two texts of 3
// characters, then a 4-byte value, 36 bytes. Room for exactly that reads;
// room asked for one byte more fails at the text that can no longer fit,
// before the text is touched.
TEST(Serializer, LengthsAreHeldAgainstTheRoomLeft)
{
    const std::string bytes = Bytes().u32(2).str(L"abc").str(L"def").u32(7).data;
    struct Case
    {
        unsigned long long expected; // what Expect is told after the count
        int failsAt;                 // the text that fails, 0 for none
    };
    // The two texts and the value need 8 + 8 + 4 bytes at least, and take 44.
    for (Case c : {Case{20, 0}, Case{21, 2}, Case{32, 2}, Case{33, 1}})
    {
        SCOPED_TRACE(c.expected);
        ReadFixture in(bytes);
        unsigned int count = 0;
        in.s >> count;
        in.s.Expect(c.expected);
        String first(L"kept"), second(L"kept");
        EXPECT_EQ(failsToRead([&] { in.s >> first; }), c.failsAt == 1);
        if (c.failsAt == 1)
        {
            EXPECT_EQ(first.compareTo(L"kept"), 0);
            continue;
        }
        EXPECT_EQ(failsToRead([&] { in.s >> second; }), c.failsAt == 2);
        EXPECT_EQ(second.compareTo(c.failsAt == 2 ? L"kept" : L"def"), 0);
    }
    // Expect itself fails when the rest of the file is shorter; passing a
    // text over is held to the same room as reading it.
    ReadFixture in(bytes);
    unsigned int count = 0;
    in.s >> count;
    EXPECT_TRUE(failsToRead([&] { in.s.Expect(bytes.size() - 3); }));
    in.s.Expect(33);
    EXPECT_TRUE(failsToRead([&] { in.s.SkipString(); }));
}

// A sparse file of 1 GiB whose text claims 2^28 characters, all of the file
// and a little more, or just the rest of the file, which then cannot hold
// the 4-byte value expected after the text: both fail before room is taken
// for the characters.
TEST(Serializer, LengthBeyondTheRoomLeftTakesNoMemory)
{
    TempDir dir;
    const std::string path = dir / "sparse";
    const long before = peakKiB();
    for (unsigned long long chars : {1ull << 28, (1ull << 28) - 2})
    {
        SCOPED_TRACE(chars);
        writeFile(path, Bytes().u64(chars).data);
        ASSERT_EQ(truncate(path.c_str(), 1ll << 30), 0);
        CNetSerializer s;
        ASSERT_EQ(s.Open(path.c_str(), "rb"), eNetOk);
        s.Expect(8 + 4);
        String text;
        EXPECT_TRUE(failsToRead([&] { s >> text; }));
    }
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "KiB taken";
}

// A file of this format ends right after its last value: found by reading,
// so also on a stream without a size.
TEST(Serializer, EndOfTheValues)
{
    const std::string bytes = Bytes().u32(1).u32(2).data;
    for (std::size_t extra : {0u, 1u, 300000u})
    {
        SCOPED_TRACE(extra);
        ReadFixture in(bytes + std::string(extra, '\0'));
        unsigned int a = 0, b = 0;
        in.s >> a;
        EXPECT_TRUE(failsToRead([&] { in.s.ExpectEnd(); })) << "a value follows";
        in.s >> b;
        EXPECT_EQ(failsToRead([&] { in.s.ExpectEnd(); }), extra != 0);
    }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    CNetSerializer s;
    s.Attach(fdopen(fds[0], "rb"));
    unsigned int a = 0, b = 0;
    s >> a >> b;
    EXPECT_FALSE(failsToRead([&] { s.ExpectEnd(); }));
}

// Spans of one file copied into another, in the kernel where it can: the
// values written before a span come before it, the reader stays where it
// stood, and a span past the end of the file is a failed read.
TEST(Serializer, CopyFromWritesSpansOfAnotherFile)
{
    TempDir dir;
    std::string source;
    for (std::size_t i = 0; source.size() < 600 * 1024; ++i)
        source += static_cast<char>('a' + i % 23);
    writeFile(dir / "in", source);
    struct Span
    {
        unsigned long long offset;
        unsigned long long size;
    };
    // Within the buffer's size, longer than it, none, up to the end, at odd offsets.
    const std::vector<Span> spans = {{3, 5000}, {0, 300 * 1024}, {7, 0}, {source.size() - 9, 9}, {1, 555555}};
    CNetSerializer in;
    ASSERT_EQ(in.Open((dir / "in").c_str(), "rb"), eNetOk);
    unsigned int first = 0;
    in >> first;
    std::string expected;
    const std::string out = written(
        [&](CNetSerializer& s)
        {
            for (const Span& span : spans)
            {
                s << static_cast<unsigned char>('|');
                expected += '|';
                s.CopyFrom(in, span.offset, span.size);
                expected += source.substr(span.offset, span.size);
            }
            s << static_cast<unsigned char>('.');
            expected += '.';
        });
    EXPECT_TRUE(out == expected) << out.size() << " bytes against " << expected.size();
    EXPECT_EQ(in.Offset(), sizeof first);
    unsigned int second = 0;
    in >> second;
    EXPECT_EQ(std::memcmp(&second, source.data() + sizeof first, sizeof second), 0);

    for (const Span& past : {Span{source.size() - 4, 5}, Span{source.size() + 1, 1}})
    {
        written(
            [&](CNetSerializer& s)
            {
                try
                {
                    s.CopyFrom(in, past.offset, past.size);
                    ADD_FAILURE() << "a span past the end was copied";
                }
                catch (const CNetSerializerException& e)
                {
                    EXPECT_EQ(e.m_eError, eNetSerializerErrRead);
                }
            });
    }
}
