/*
 * Tests zipofstream on its own: what reaches the file, when it gets there, and how failures are
 * told. Generated text is written in pieces of various sizes, plain or compressed, then read back
 * and compared, after gunzip where needed. Other tests use a full device, a closed pipe, a FILE
 * the caller owns and a missing directory. Success is judged by close(), since buffered data may
 * meet its first error there.
 */
#include "platform/zipofstream.h"

#include "ReportTestSupport.h"
#include "support/Run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Text that compresses like a report but not to nothing.
std::string sampleText(std::size_t bytes)
{
    // A fixed seed makes the text the same on each run, so a failure can be repeated.
    std::mt19937 random(7u);
    std::string out;
    while (out.size() < bytes)
        out += "      srcPort=\"" + std::to_string(random() % 65536) + "\"\n";
    // Cuts the last line short so that the length is exact, which the cases ending on a buffer
    // boundary depend on.
    out.resize(bytes);
    return out;
}

struct WriteCase
{
    const char* name;
    bool compress;
    // Sizes of the successive writes: enough to cross the stream's 1 MiB
    // buffer several times, by small pieces and by pieces larger than it.
    std::vector<std::size_t> pieces;
    unsigned threads = 4; // compression threads at most
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

// 90000 pieces of 37 bytes make 3330000 bytes, a little over three buffers of 1048576. The large
// pieces include one of exactly a buffer and one of more than two.
const WriteCase kWriteCases[] = {
    {"PlainEmpty", false, {}},
    {"PlainSmallPieces", false, std::vector<std::size_t>(90000, 37)},
    {"PlainLargePieces", false, {10, 700000, 1048576, 3, 2500000, 1}},
    {"GzipEmpty", true, {}},
    {"GzipSmallPieces", true, std::vector<std::size_t>(90000, 37)},
    {"GzipLargePieces", true, {10, 700000, 1048576, 3, 2500000, 1}},
    // The text ends exactly where a buffer does: the end of the compressed
    // stream comes after the last full piece, with no text of its own.
    {"GzipWholeBuffers", true, {1048576, 1048576}},
    // The same without compression threads: the writer deflates each piece.
    {"GzipByTheWriter", true, {10, 700000, 1048576, 3, 2500000, 1}, 0},
};

class ZipOfStreamWrite : public ::testing::TestWithParam<WriteCase>
{
};

TEST_P(ZipOfStreamWrite, FileHoldsExactlyWhatWasWritten)
{
    const WriteCase& c = GetParam();
    std::size_t total = 0;
    for (std::size_t n : c.pieces)
        total += n;
    std::string text = sampleText(total);

    TempDir dir;
    std::string path = dir / "out";
    // Under this mask an ordinary new file would get mode 0644, so the 0600 checked below has to
    // come from the stream.
    mode_t oldMask = umask(022);
    zipofstream::setCompressionThreads(c.threads);
    {
        zipofstream stream(path.c_str(), c.compress);
        // The thread limit and the mask belong to the whole process. Both are put back before the
        // first ASSERT, which could leave the test early.
        zipofstream::setCompressionThreads(4);
        umask(oldMask);
        ASSERT_TRUE(stream.is_open());
        std::size_t at = 0;
        for (std::size_t n : c.pieces)
        {
            // Odd sizes go through operator<< and even ones through write, so the list of large
            // pieces mixes both on one stream. The text holds no null character, so c_str() loses
            // nothing.
            if (n % 2 == 1)
                stream << text.substr(at, n).c_str();
            else
                stream.write(text.data() + at, n);
            at += n;
        }
        EXPECT_TRUE(stream.good());
        EXPECT_TRUE(stream.close());
        EXPECT_TRUE(stream.close()) << "a second close gives the first answer";
        EXPECT_EQ(0, stream.error());
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u) << "private whatever the mask";

    std::string content = readFile(path);
    if (c.compress)
    {
        // A gzip header takes at least 10 bytes and the trailer 8, even when there is no text.
        ASSERT_GE(content.size(), 18u);
        EXPECT_EQ('\x1f', content[0]);
        EXPECT_EQ('\x8b', content[1]);
        EXPECT_EQ(text, gunzip(content));
    }
    else
        EXPECT_EQ(text, content);
}

INSTANTIATE_TEST_SUITE_P(Report, ZipOfStreamWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

class ZipOfStreamFullDevice : public ::testing::TestWithParam<bool>
{
};

TEST_P(ZipOfStreamFullDevice, CloseReportsTheLostBytes)
{
    // Almost three buffers of text, so the plain stream meets the full device during write. The
    // compressed one is not checked until close, which must report the loss in both cases.
    std::string text = sampleText(3000000);
    zipofstream stream("/dev/full", GetParam());
    ASSERT_TRUE(stream.is_open());
    stream.write(text.data(), text.size());
    if (!GetParam())
    {
        EXPECT_FALSE(stream.good()) << "plain writes fail as soon as the buffer goes out";
    }
    EXPECT_FALSE(stream.close());
    EXPECT_FALSE(stream.good());
    EXPECT_FALSE(stream.close()) << "a second close gives the first answer";
    EXPECT_EQ(ENOSPC, stream.error());
}

TEST_P(ZipOfStreamFullDevice, EvenASingleSmallWriteFails)
{
    zipofstream stream("/dev/full", GetParam());
    ASSERT_TRUE(stream.is_open());
    // One byte stays in the buffer, so the write itself can look successful; close has to bring
    // out the error.
    stream << "x";
    EXPECT_FALSE(stream.close());
}

INSTANTIATE_TEST_SUITE_P(Report, ZipOfStreamFullDevice, ::testing::Bool(),
                         [](const auto& tc) { return std::string(tc.param ? "Gzip" : "Plain"); });

TEST(ZipOfStream, ClosedPipeIsAFailure)
{
    // Without this the write to a pipe with no reader would raise SIGPIPE and end the program
    // before EPIPE could be seen.
    IgnoreSigpipe ignore;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ::close(fds[0]);
    FILE* writer = fdopen(fds[1], "w");
    ASSERT_NE(nullptr, writer);
    {
        zipofstream stream(writer);
        ASSERT_TRUE(stream.is_open());
        stream << "<NetRecords>\n";
        EXPECT_FALSE(stream.close());
        EXPECT_EQ(EPIPE, stream.error());
    }
    std::fclose(writer);
}

TEST(ZipOfStream, StandardStreamIsWrittenUnchangedAndLeftOpen)
{
    TempDir dir;
    FILE* file = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::string text = sampleText(100000);
    {
        zipofstream stream(file);
        stream.write(text.data(), text.size());
        EXPECT_TRUE(stream.close());
    }
    // Not owned: the caller can still use and close it.
    EXPECT_EQ(1u, std::fwrite("!", 1, 1, file));
    EXPECT_EQ(0, std::fclose(file));
    // The caller's "!" directly after the text shows that close() delivered everything and left
    // the FILE usable.
    EXPECT_EQ(text + "!", readFile(dir / "out"));
}

TEST(ZipOfStream, ExistingFileIsTruncated)
{
    TempDir dir;
    for (bool compress : {false, true})
    {
        std::string path = dir / "out";
        // Much longer than the new text, so old bytes left behind would show. In the compressed
        // pass they would follow the gzip trailer, which gunzip rejects.
        writeFile(path, std::string(100000, 'X'));
        {
            zipofstream stream(path.c_str(), compress);
            stream << "short";
            EXPECT_TRUE(stream.close());
        }
        std::string content = readFile(path);
        EXPECT_EQ("short", compress ? gunzip(content) : content);
    }
}

// A file is replaced whole at close: until then the old content stays; the
// new file keeps the old one's permissions, and a link keeps pointing at it.
TEST(ZipOfStream, FileIsReplacedAtCloseThroughLinks)
{
    TempDir dir;
    const std::string target = dir / "report.xml";
    const std::string link = dir / "latest.xml";
    writeFile(target, "old");
    // Differs from the 0600 that a new file gets, so finding 0640 at the end shows that the old
    // file's permissions were taken over.
    ASSERT_EQ(0, chmod(target.c_str(), 0640));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    {
        zipofstream stream(link.c_str(), false);
        ASSERT_TRUE(stream.is_open());
        stream << "new";
        EXPECT_EQ("old", readFile(target));
        EXPECT_TRUE(stream.close());
    }
    EXPECT_EQ("new", readFile(target));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it to the report.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // Nothing else was left beside them.
    std::string names;
    DIR* listing = opendir(dir.path().c_str());
    ASSERT_NE(nullptr, listing);
    while (const dirent* entry = readdir(listing))
        names += std::string(entry->d_name) + " ";
    closedir(listing);
    // Each name adds one space: ".", "..", the report and the link make four, and a leftover
    // temporary would make five.
    EXPECT_EQ(4u, static_cast<std::size_t>(std::count(names.begin(), names.end(), ' '))) << names;
}

TEST(ZipOfStream, UncreatableFileIsNotOpenAndCreatesNothing)
{
    TempDir dir;
    for (bool compress : {false, true})
    {
        std::string path = dir / "missing/out";
        // Cleared so that the ENOENT read right after the constructor must have been set by it.
        errno = 0;
        zipofstream stream(path.c_str(), compress);
        EXPECT_EQ(ENOENT, errno);
        EXPECT_FALSE(stream.is_open());
        stream << "lost";
        EXPECT_FALSE(stream.good());
        EXPECT_FALSE(stream.close());
        EXPECT_NE(0, access((dir / "missing").c_str(), F_OK));
    }
}

} // namespace
