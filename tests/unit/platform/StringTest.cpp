/*
 * Checks String's conversions between wide and narrow text, its comparisons and edits, and the
 * number helpers toInt32 and numberFlaw. Conversions run under more than one process locale, which
 * LocaleScope switches and restores, because bytes that a locale cannot decode must still come
 * back unchanged. Several tests call c_str before a change on purpose, so that a stale narrow form
 * would be noticed.
 */
#include "platform/String.h"

#include <clocale>
#include <cstring>
#include <gtest/gtest.h>

#include <utility>
#include <string>

namespace
{

// Runs the body under a locale, restoring the previous one afterwards.
class LocaleScope
{
public:
    // The name is copied into a std::string before the body runs, because a later setlocale call
    // may overwrite the buffer that the first one returned.
    explicit LocaleScope(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr))
    {
        // A failed setlocale leaves the locale as it was, so a test must check ok() or it would
        // run under the wrong one.
        m_ok = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, m_previous.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_previous;
    bool m_ok = false;
};

const char* const kLocales[] = {"C", "C.UTF-8"};

} // namespace

TEST(String, NarrowTextRoundTripsByteForByte)
{
    const std::string samples[] = {
        "",
        "/usr/bin/prog",
        "/opt/caf\xc3\xa9/bin",       // valid UTF-8
        "/opt/bad\xff\xfe/x",         // bytes that never decode
        "/opt/cut\xe2\x82",           // truncated sequence at the end
        "/opt/overlong\xc0\xaf",      // overlong form
        "/opt/surrogate\xed\xa0\x80", // encoded surrogate
        "50%done",
    };
    for (const char* locale : kLocales)
    {
        LocaleScope scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        for (const std::string& sample : samples)
        {
            String s(sample.c_str());
            EXPECT_EQ(std::string(s.c_str()), sample) << locale;
            // Appending takes narrow text in by another route than the constructor, so it has to
            // keep undecodable bytes as well.
            String appended;
            appended.concat(sample.c_str());
            EXPECT_EQ(std::string(static_cast<const char*>(appended)), sample) << locale;
        }
    }
}

TEST(String, NonAsciiPathFromXmlEqualsPathFromFileSystem)
{
    const char utf8[] = "/opt/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac";
    // Built once, outside the scopes below, so the same object has to match text decoded under
    // each locale.
    String fromXml = String::fromUtf8(utf8, std::strlen(utf8));
    for (const char* locale : kLocales)
    {
        LocaleScope scope(locale);
        String fromFileSystem(utf8);
        EXPECT_EQ(fromXml.compareTo(fromFileSystem, 0), 0) << locale;
        // Each x stands for one non-ASCII character: the 17 bytes must decode to 11 characters,
        // even under the C locale.
        EXPECT_EQ(fromFileSystem.length(), std::strlen("/opt/xtx/xx")) << locale;
        EXPECT_STREQ(fromXml.c_str(), utf8) << locale;
    }
}

TEST(String, Comparisons)
{
    String a(L"LISTEN");
    // A second argument of 1 ignores case, 0 respects it.
    EXPECT_EQ(a.compareTo(String(L"listen"), 1), 0);
    EXPECT_NE(a.compareTo(String(L"listen"), 0), 0);
    EXPECT_TRUE(a.equalsIgnoreCase(String(L"Listen")));
    EXPECT_LT(String(L"ESTABLISHED").compareTo(String(L"SYN_SENT"), 0), 0);
    EXPECT_GT(String(L"TIME_WAIT").compareTo(String(L"ESTABLISHED"), 0), 0);
    EXPECT_LT(String(L"ab").compareTo(String(L"abc"), 0), 0);
    EXPECT_EQ(String(L"x").compareTo(L"x"), 0);
    EXPECT_NE(String(L"x").compareTo(L"y"), 0);

    // One character raised at every position of a long text: the first
    // difference decides wherever it lies, also against a later one that
    // points the other way; a negative character sorts first.
    const std::wstring base = L"3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    for (std::size_t i = 0; i < base.size(); ++i)
    {
        std::wstring raised = base;
        raised[i] = static_cast<wchar_t>(raised[i] + 1);
        // At i = 0 the text starts with '4' and \x01 instead of "3f". The first character makes it
        // greater, the second smaller, so code that settles on a later difference gets the wrong
        // sign.
        if (i + 1 < base.size())
            raised[i + 1] = L'\x01';
        EXPECT_LT(String(base).compareTo(String(raised), 0), 0) << i;
        EXPECT_GT(String(raised).compareTo(String(base), 0), 0) << i;
        std::wstring negative = base;
        // The value stays negative only where wchar_t is signed, as on Linux x86. Comparing the
        // characters as unsigned would sort it last instead of first.
        negative[i] = static_cast<wchar_t>(-5);
        EXPECT_LT(String(negative).compareTo(String(base), 0), 0) << i;
    }
    EXPECT_EQ(String(base).compareTo(String(base), 0), 0);
    // The base has 36 characters, so this prefix lacks just the last one and must sort first.
    EXPECT_LT(String(base.substr(0, 35)).compareTo(String(base), 0), 0);
}

TEST(String, CharacterAccessAndEditing)
{
    String empty;
    // Reading past the end yields a zero character, here even at index 0 of an empty text.
    EXPECT_EQ(empty.charAt(0), L'\0');
    EXPECT_EQ(empty.length(), 0u);
    String word(L"-id");
    word.deleteCharAt(0);
    EXPECT_EQ(word.compareTo(L"id"), 0);
    // A position past the end deletes nothing, so the length stays 2.
    word.deleteCharAt(10);
    EXPECT_EQ(word.length(), 2u);
    word.concat(L"x").concat("y");
    EXPECT_STREQ(word.c_str(), "idxy");
}

// The narrow form is built once and must follow every later change of the
// text, also when it moves between strings.
TEST(String, NarrowFormFollowsEveryChange)
{
    struct Case
    {
        const char* name;
        void (*change)(String& s);
        const char* narrow;
    };
    const Case cases[] = {
        {"copy assigned", [](String& s) { s = String(L"other"); }, "other"},
        {"copy of a string with a narrow form",
         [](String& s)
         {
             String source(L"copied");
             // Builds the source's narrow form, so the assignment meets a source that already has
             // one and must not leave "start" behind in s.
             source.c_str();
             s = source;
         },
         "copied"},
        {"move assigned from a string with a narrow form",
         [](String& s)
         {
             String source(L"moved");
             source.c_str();
             s = std::move(source);
         },
         "moved"},
        {"moved away", [](String& s) { String target(std::move(s)); }, ""},
        {"moved away by assignment",
         [](String& s)
         {
             String target;
             target = std::move(s);
         },
         ""},
        {"character deleted", [](String& s) { s.deleteCharAt(0); }, "tart"},
        {"narrow text appended", [](String& s) { s.concat("+n"); }, "start+n"},
        {"wide text appended", [](String& s) { s.concat(L"+w"); }, "start+w"},
        {"string appended", [](String& s) { s.concat(String(L"+s")); }, "start+s"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        String s("start");
        // This call also builds the narrow form before the change. Without it, c_str below would
        // convert afresh and a stale form could never show.
        ASSERT_STREQ(s.c_str(), "start");
        c.change(s);
        EXPECT_STREQ(s.c_str(), c.narrow);
        EXPECT_STREQ(static_cast<const char*>(s), c.narrow);
    }
    // A copy taken after the narrow form was built has its own.
    String original("kept");
    const char* narrow = original.c_str();
    String copy(original);
    EXPECT_STREQ(copy.c_str(), "kept");
    // Distinct pointers prove that the two do not share a buffer, so changing or destroying one
    // cannot affect the other's narrow text.
    EXPECT_NE(copy.c_str(), narrow);
}

TEST(String, Utf8FormOfKeptBytes)
{
    LocaleScope scope("C");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    String s("a\xff"
             "b");
    // The byte 0xff counts as one character, and toUtf8 gives it back as that single byte instead
    // of encoding it.
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.toUtf8(), std::string("a\xff"
                                      "b"));
}

// Sizes and ports read as strtol in base 10 reads them, saturated to 32 bits.
TEST(String, ToInt32FollowsStrtolOn32Bits)
{
    // Where long has 64 bits, strtol returns 9999999999 unchanged, so the clamp to 2147483647 has
    // to come from toInt32.
    const std::pair<const wchar_t*, long long> cases[] = {
        {L"4096", 4096},
        {L"1024", 1024},
        {L" 42", 42},
        {L"12abc", 12},
        {L"abc", 0},
        {L"", 0},
        {L"+7", 7},
        {L"9999999999", 2147483647},
        {L"-9999999999", -2147483648LL},
        {L"-1", -1},
        {L"-5", -5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toInt32(String(c.first)), c.second) << String(c.first).c_str();
}

TEST(String, NumberFlawTellsHowTextReads)
{
    // A null flaw means the whole text reads as a number; one too large still counts, though
    // toInt32 saturates it. Blanks may lead but not trail. The helper separates texts that toInt32
    // cannot: "abc" and "" both convert to 0, and "12abc" to 12.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"4096", nullptr},
        {L" 42", nullptr},
        {L"-7", nullptr},
        {L"9999999999", nullptr},
        {L"abc", "is no number"},
        {L"", "is no number"},
        {L" ", "is no number"},
        {L"12abc", "has trailing text"},
        {L"43592 ", "has trailing text"},
    };
    for (const auto& c : cases)
    {
        const char* flaw = numberFlaw(String(c.first));
        if (c.second == nullptr)
            EXPECT_EQ(flaw, nullptr) << String(c.first).c_str();
        else
            EXPECT_STREQ(flaw, c.second) << String(c.first).c_str();
    }
}
