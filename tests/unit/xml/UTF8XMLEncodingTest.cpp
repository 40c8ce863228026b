/*
 * Checks how text is turned into UTF-8 for XML, with and without markup escaping. Two tables pair
 * an input with its expected plain and escaped bytes, one for wide text and one for narrow text. A
 * randomized round trip then has expat read the escaped form back from an attribute, so a real
 * parser judges the escaping as well as fixed strings do. Characters that XML forbids are expected
 * to come out as U+FFFD throughout.
 */
#include "platform/xml/UTF8XMLEncoding.h"

#include <gtest/gtest.h>

#include <expat.h>

#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// UTF-8 bytes of U+FFFD. It must stay above the tables, because they copy it and namespace-scope
// objects in one source file are initialized in order.
const std::string kFFFD = "\xEF\xBF\xBD";

struct EncodingCase
{
    const char* name;
    std::wstring text;
    std::string plain;   // escape false
    std::string escaped; // escape true
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// EncodingCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Tab, line feed and carriage return are legal, yet escaping makes them numeric references, since
// a parser turns the literal characters in an attribute into spaces. The explicit lengths in the
// control case keep the NUL in the text. U+1F600 and 0x110000 need a wchar_t wider than 16 bits.
const EncodingCase kWideCases[] = {
    {"Empty", L"", "", ""},
    {"Reserved", L"a&b<c>d\"e'f", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
    {"WhitespaceControls", L"\t\n\r", "\t\n\r", "&#9;&#10;&#13;"},
    {"OtherControls", std::wstring(L"\x01\x1F", 2) + std::wstring(1, L'\0'), kFFFD + kFFFD + kFFFD,
     kFFFD + kFFFD + kFFFD},
    {"DeleteIsAllowed", L"\x7F", "\x7F", "\x7F"},
    {"KeptRawBytes", L"\xDC80x\xDCFF", kFFFD + "x" + kFFFD, kFFFD + "x" + kFFFD},
    {"LoneSurrogates", L"\xD800\xDFFF", kFFFD + kFFFD, kFFFD + kFFFD},
    {"NonCharacters", L"\xFFFE\xFFFF", kFFFD + kFFFD, kFFFD + kFFFD},
    {"NonAscii", L"caf\x00E9 \x20AC \x1F600", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"EdgesOfRanges", L"\xD7FF\xE000\xFFFD\x10FFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
     "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
    {"BeyondUnicode", std::wstring(1, static_cast<wchar_t>(0x110000)), kFFFD, kFFFD},
};

class EncodeWide : public ::testing::TestWithParam<EncodingCase>
{
};

TEST_P(EncodeWide, GivesUtf8WithForbiddenCharactersReplaced)
{
    String text(GetParam().text);
    EXPECT_EQ(GetParam().plain, std::string(UTF8XMLEncoding(text, false)));
    EXPECT_EQ(GetParam().escaped, std::string(UTF8XMLEncoding(text, true)));
}

INSTANTIATE_TEST_SUITE_P(Xml, EncodeWide, ::testing::ValuesIn(kWideCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct NarrowCase
{
    const char* name;
    const char* text;
    std::string plain;
    std::string escaped;
};

void PrintTo(const NarrowCase& c, std::ostream* os)
{
    *os << c.name;
}

// The tests run in the C locale, where narrow text decodes as UTF-8.
const NarrowCase kNarrowCases[] = {
    {"Markup", "<NetRecord guid=\"", "<NetRecord guid=\"", "&lt;NetRecord guid=&quot;"},
    {"LineEnd", "\n", "\n", "&#10;"},
    {"Control", "a\x01", "a" + kFFFD, "a" + kFFFD},
    {"Utf8", "/opt/caf\xC3\xA9", "/opt/caf\xC3\xA9", "/opt/caf\xC3\xA9"},
    {"UndecodableByte", "x\xFFy&", "x" + kFFFD + "y&", "x" + kFFFD + "y&amp;"},
};

class EncodeNarrow : public ::testing::TestWithParam<NarrowCase>
{
};

TEST_P(EncodeNarrow, DecodesThroughStringFirst)
{
    EXPECT_EQ(GetParam().plain, UTF8XMLEncoding(GetParam().text, false).str());
    EXPECT_EQ(GetParam().escaped, UTF8XMLEncoding(GetParam().text, true).str());
    // Narrow text passed directly and the same text wrapped in a String must give identical bytes.
    EXPECT_EQ(UTF8XMLEncoding(String(GetParam().text), true).str(),
              UTF8XMLEncoding(GetParam().text, true).str());
}

INSTANTIATE_TEST_SUITE_P(Xml, EncodeNarrow, ::testing::ValuesIn(kNarrowCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Restates the character ranges of XML 1.0 without calling the encoder, so an encoder error can't
// carry over into the expected text.
bool allowedInXml(wchar_t c)
{
    // A negative wchar_t becomes a huge unsigned value here and falls outside every range.
    auto cp = static_cast<unsigned long>(c);
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

struct AttributeReader
{
    std::string value;
    bool found = false;

    // expat passes a null-terminated array of alternating names and values, so index 1 is the
    // first value and exists only if index 0 is not null. The value is copied because expat's
    // buffer need not outlast the callback.
    static void XMLCALL onStart(void* data, const XML_Char*, const XML_Char** attributes)
    {
        auto* self = static_cast<AttributeReader*>(data);
        if (attributes[0] != nullptr)
        {
            self->value = attributes[1];
            self->found = true;
        }
    }
};

// Whatever the text, the escaped form inside an attribute reads back as the
// same text, the forbidden characters aside.
TEST(UTF8XMLEncoding, EscapedTextSurvivesAnAttributeRoundTrip)
{
    const std::vector<wchar_t> alphabet = {
        L'a',      L' ',      L'&',      L'<',       L'>',        L'"',      L'\'',     L'\t',     L'\n',
        L'\r',     L'\x01',   L'\x7F',   L'\x00E9',  L'\x0100',   L'\x20AC', L'\xD800', L'\xDC80', L'\xDCFF',
        L'\xFFFE', L'\xFFFF', L'\xFFFD', L'\x1F600', L'\x10FFFF', L';',      L'#',      L'%',      L']'};
    // The fixed seed yields the same 500 texts on each run, so a failure can be repeated.
    std::mt19937 random(20240607u);
    for (int round = 0; round < 500; ++round)
    {
        std::wstring text;
        std::size_t length = random() % 40;
        for (std::size_t i = 0; i < length; ++i)
            text.push_back(alphabet[random() % alphabet.size()]);

        // For example, the text a, tab, U+D800 is expected back as a, tab, U+FFFD.
        std::wstring expected = text;
        for (wchar_t& c : expected)
            if (!allowedInXml(c))
                c = L'\xFFFD';

        std::string document = "<r a=\"" + UTF8XMLEncoding(String(text), true).str() + "\"/>";
        XML_Parser parser = XML_ParserCreate(nullptr);
        AttributeReader reader;
        XML_SetUserData(parser, &reader);
        XML_SetStartElementHandler(parser, AttributeReader::onStart);
        auto status = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
        // The error code lives in the parser, so it is read before the free. The assertions wait
        // until after the free, since a failing ASSERT leaves the test at once and would leak the
        // parser.
        std::string error = status == XML_STATUS_OK ? "" : XML_ErrorString(XML_GetErrorCode(parser));
        XML_ParserFree(parser);

        ASSERT_EQ(XML_STATUS_OK, status) << error << " in " << document;
        ASSERT_TRUE(reader.found);
        ASSERT_EQ(String(expected).toUtf8(), reader.value) << document;
    }
}

} // namespace
