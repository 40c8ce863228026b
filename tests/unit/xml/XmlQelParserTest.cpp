/*
 * Tests the XML parser through the nodes it leaves in a sink. Constructing a parser with a path
 * and a sink runs the parse; the tests then read its error count and text and fetch nodes from the
 * sink by element id. Hostile inputs must end in an error and yield no node, a well-formed fixture
 * must yield the expected tree, and each size, depth and element limit must hold exactly at its
 * bound. The tests also pin down ownership: a node fetched from the sink belongs to the caller and
 * outlives the sink.
 */
#include "platform/xml/XmlQelParser.h"

#include "support/Run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Planted in files that only an external entity or DTD could pull in, so finding it in a tree
// proves that such a file was read.
const std::string kCanary = "CANARY-7f3e-must-not-be-read";

// Every name, attribute key and value of a tree, for "did this text get in".
std::string flatten(const Node* node)
{
    // Walks with an explicit stack, so a very deep tree can't exhaust the call stack. The last
    // child is visited first, which is fine for a substring search but is not document order.
    std::string out;
    std::vector<const Node*> stack{node};
    while (!stack.empty())
    {
        const Node* n = stack.back();
        stack.pop_back();
        out += n->m_strName.toUtf8() + " ";
        // Attributes are looked up by key, so a case that plants text under another key needs that
        // key added here.
        for (const char* key : {"a", "guid", "name"})
        {
            String value;
            if (n->m_mapAttributes.getEntry(String(key), value) == 0)
                out += value.toUtf8() + " ";
        }
        // Stays null for a node without children, hence the check before the insert.
        const std::list<Node*>* children = nullptr;
        n->getChildren(&children);
        if (children != nullptr)
            stack.insert(stack.end(), children->begin(), children->end());
    }
    return out;
}

std::string repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The input is built by a function and not stored, so the large documents exist only while their
// own case runs.
struct HostileCase
{
    const char* name;
    // Writes the input into dir and returns its path.
    std::function<std::string(const TempDir& dir)> make;
    // A word that the error text holds, naming the defence that triggered.
    const char* expectedWord;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string writeInput(const TempDir& dir, const std::string& content)
{
    std::string path = dir / "input.xml";
    writeFile(path, content);
    return path;
}

// The first five cases carry a DOCTYPE and must be refused for that alone, before any entity
// matters. BillionLaughs would grow tenfold per level, from 3 bytes in l0 to 3 * 10^9 in l9.
// QuadraticBlowUp needs no nesting: 50000 references to 50000 characters make 2.5 * 10^9 from
// about 300 KB of input. In TooManyElements the root brings the count to one above the limit. In
// InvalidUtf8, 0xC3 needs a continuation byte after it, and 0x28 is not one.
const HostileCase kHostileCases[] = {
    {"BillionLaughs",
     [](const TempDir& dir)
     {
         std::string dtd = "<!ENTITY l0 \"lol\">";
         for (int i = 1; i <= 9; ++i)
             dtd += "<!ENTITY l" + std::to_string(i) + " \"" +
                    repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
         return writeInput(dir, "<?xml version=\"1.0\"?><!DOCTYPE r [" + dtd +
                                    "]><r><NetSignatures a=\"&l9;\"/></r>");
     },
     "document type"},
    {"QuadraticBlowUp",
     [](const TempDir& dir)
     {
         return writeInput(dir, "<!DOCTYPE r [<!ENTITY big \"" + repeat("x", 50000) +
                                    "\">]><r><NetSignatures a=\"" + repeat("&big;", 50000) + "\"/></r>");
     },
     "document type"},
    {"ExternalGeneralEntity",
     [](const TempDir& dir)
     {
         writeFile(dir / "canary.txt", kCanary);
         return writeInput(dir, "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "canary.txt") +
                                    "\">]><r><NetSignatures a=\"&x;\">&x;</NetSignatures></r>");
     },
     "document type"},
    {"ExternalParameterEntity",
     [](const TempDir& dir)
     {
         writeFile(dir / "canary.dtd", "<!ENTITY x \"" + kCanary + "\">");
         return writeInput(dir, "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + (dir / "canary.dtd") +
                                    "\"> %p;]><r><NetSignatures a=\"&x;\"/></r>");
     },
     "document type"},
    {"SystemDtd",
     [](const TempDir& dir)
     {
         writeFile(dir / "canary.dtd", "<!ENTITY x \"" + kCanary + "\">");
         return writeInput(dir, "<!DOCTYPE r SYSTEM \"canary.dtd\"><r><NetSignatures a=\"&x;\"/></r>");
     },
     "document type"},
    {"UndeclaredEntity",
     [](const TempDir& dir) { return writeInput(dir, "<r><NetSignatures a=\"&x;\"/></r>"); }, "entity"},
    {"DeepNesting",
     [](const TempDir& dir) { return writeInput(dir, repeat("<e>", 100000) + repeat("</e>", 100000)); },
     "nested"},
    {"TooManyElements",
     [](const TempDir& dir)
     { return writeInput(dir, "<r>" + repeat("<e/>", XmlLimits().maxElements) + "</r>"); },
     "too many"},
    {"InvalidUtf8",
     [](const TempDir& dir) { return writeInput(dir, "<r><NetSignatures a=\"\xC3\x28\xFF\"/></r>"); },
     "invalid token"},
    {"Truncated",
     [](const TempDir& dir) { return writeInput(dir, "<?xml version=\"1.0\"?><r><NetSignatures a=\"x\"/"); },
     "unclosed token"},
    {"Empty", [](const TempDir& dir) { return writeInput(dir, ""); }, "no element"},
    {"Oversized",
     [](const TempDir& dir)
     {
         // Sparse: refused by its size before a byte of it is read.
         std::string path = dir / "input.xml";
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
         // return a path.
         EXPECT_GE(fd, 0);
         EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(XmlLimits().maxFileBytes + 1)));
         ::close(fd);
         return path;
     },
     "larger"},
    {"Missing", [](const TempDir& dir) { return dir / "no-such.xml"; }, "unable to open"},
    {"Directory", [](const TempDir& dir) { return dir.path(); }, "unable to read"},
};

class XmlHostileInput : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(XmlHostileInput, IsAnErrorAndYieldsNoTree)
{
    TempDir dir;
    std::string path = GetParam().make(dir);
    // Declared before the parser, which is given a reference to it, so that the sink is destroyed
    // last.
    auto sink = std::make_unique<ParseNodeSink>();
    auto parser = std::make_unique<XmlQelParser>(String(path.c_str()), *sink);

    EXPECT_GT(parser->m_nErrors, 0);
    std::string error = parser->m_strError.toUtf8();
    // Matching the word makes sure the input was refused for the intended reason and not for some
    // unrelated error.
    EXPECT_NE(std::string::npos, error.find(GetParam().expectedWord)) << error;
    for (int id : {eXmlElementNetSignatures, eXmlElementNetConfig})
    {
        // The unique_ptr takes ownership, so a node that should not have been handed out is still
        // freed when the test fails.
        std::unique_ptr<Node> node(sink->getNode(id));
        if (node)
        {
            EXPECT_EQ(std::string::npos, flatten(node.get()).find(kCanary));
        }
        EXPECT_EQ(nullptr, node) << "a failed parse handed out element " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Xml, XmlHostileInput, ::testing::ValuesIn(kHostileCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The preset value tells an absent attribute from an empty one: a failed lookup must leave
// "<untouched>" in place, while an empty attribute gives "". The present flag reports the same
// through the return code, where 0 means found.
std::string attribute(const Node* node, const char* key, bool* present = nullptr)
{
    String value(L"<untouched>");
    int rc = node->m_mapAttributes.getEntry(String(key), value);
    if (present != nullptr)
        *present = rc == 0;
    return value.toUtf8();
}

// Turns the null list of a childless node into an empty vector. The pointers are borrowed and last
// only as long as the node does.
std::vector<const Node*> children(const Node* node)
{
    const std::list<Node*>* list = nullptr;
    node->getChildren(&list);
    return list == nullptr ? std::vector<const Node*>()
                           : std::vector<const Node*>(list->begin(), list->end());
}

TEST(XmlQelParser, BuildsTreeOfElementsAndAttributes)
{
    auto sink = std::make_unique<ParseNodeSink>();
    auto parser = std::make_unique<XmlQelParser>(String(BRENQUIL_TEST_FIXTURES "/xml/good.xml"), *sink);
    ASSERT_EQ(0, parser->m_nErrors) << parser->m_strError.toUtf8();
    EXPECT_TRUE(parser->m_strError.isEmpty());
    // The parser goes away before any node is fetched, so the tree must not depend on it.
    parser.reset();

    std::unique_ptr<Node> signatures(sink->getNode(eXmlElementNetSignatures));
    ASSERT_NE(nullptr, signatures);
    EXPECT_EQ(0, signatures->m_strName.compareTo(L"NetSignatures"));
    auto list = children(signatures.get());
    // Fatal on a mismatch, since the loop below indexes a table of three rows by position in this
    // list.
    ASSERT_EQ(3u, list.size()) << "text and the second NetSignatures must not be children";

    struct Expected
    {
        const char* guid;
        const char* name;
    } expected[] = {
        {"g-1", "/usr/bin/caf\xC3\xA9"}, {"g-2", "/opt/a & b/\"x\""}, {"g-3", "/bin/\xE2\x82\xAC"}};
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ(0, list[i]->m_strName.compareTo(L"NetSignature"));
        EXPECT_EQ(expected[i].guid, attribute(list[i], "guid"));
        EXPECT_EQ(expected[i].name, attribute(list[i], "name"));
        // A leaf must leave the pointer null, not point it at an empty list.
        EXPECT_EQ(nullptr,
                  [&]
                  {
                      const std::list<Node*>* none = nullptr;
                      list[i]->getChildren(&none);
                      return none;
                  }());
    }
    bool present = false;
    EXPECT_EQ("", attribute(list[1], "partition", &present));
    EXPECT_TRUE(present) << "an empty attribute is present";
    EXPECT_EQ("<untouched>", attribute(list[0], "partition", &present));
    EXPECT_FALSE(present);
    // "/usr/bin/" has 9 characters and "caf" has 3, so index 12 is the accented letter. This holds
    // only if its two UTF-8 bytes became one character.
    EXPECT_EQ(L'\u00E9', String::fromUtf8(attribute(list[0], "name")).charAt(12));

    std::unique_ptr<Node> config(sink->getNode(eXmlElementNetConfig));
    ASSERT_NE(nullptr, config);
    auto configChildren = children(config.get());
    ASSERT_EQ(3u, configChildren.size());
    EXPECT_EQ(0, configChildren[2]->m_strName.compareTo(L"IpFilter"));
    EXPECT_EQ("10.0.0.0/8", attribute(configChildren[2], "ip"));

    // Handed out once; the sink keeps no claim on what the caller now owns.
    EXPECT_EQ(nullptr, sink->getNode(eXmlElementNetSignatures));
    EXPECT_EQ(nullptr, sink->getNode(eXmlElementNetConfig));
    EXPECT_EQ(nullptr, sink->getNode(1));
    sink.reset();
    EXPECT_EQ(0, signatures->m_strName.compareTo(L"NetSignatures")) << "node outlives the sink";
}

TEST(XmlQelParser, SinkDeletesWhatIsNotHandedOut)
{
    auto sink = std::make_unique<ParseNodeSink>();
    XmlQelParser parser(String(BRENQUIL_TEST_FIXTURES "/xml/good.xml"), *sink);
    ASSERT_EQ(0, parser.m_nErrors);
    // Only one of the two subtrees is taken, so the sink must free the rest of the tree without
    // touching this one.
    std::unique_ptr<Node> config(sink->getNode(eXmlElementNetConfig));
    ASSERT_NE(nullptr, config);
    // NetSignatures stays in the tree; the sanitizer build reports a leak or
    // a double free if the sink's and the caller's ownership overlap.
    sink.reset();
    // Reads the children after the sink is gone, so they must have moved to the caller together
    // with their parent.
    EXPECT_EQ(3u, children(config.get()).size());
}

struct LimitCase
{
    const char* name;
    XmlLimits limits;
    std::string content;
    bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sets all three limits, so a row in the table never depends on the defaults.
XmlLimits limitsWith(std::size_t bytes, unsigned depth, std::size_t elements)
{
    XmlLimits limits;
    limits.maxFileBytes = bytes;
    limits.maxDepth = depth;
    limits.maxElements = elements;
    return limits;
}

// Depth counts the root, so this text is 3 deep. The element count includes it too, so the next
// one holds 5 elements in 23 bytes. Both stand above the table that copies them during
// initialization.
const std::string kNested3 = "<a><b><c/></b></a>";
const std::string kFiveElements = "<r><e/><e/><e/><e/></r>";

// Each pair moves one limit by one and leaves the others roomy, so only that limit can cause the
// refusal. For size, 23 bytes pass under a cap of 23 and fail under 22.
const LimitCase kLimitCases[] = {
    {"DepthAtCap", limitsWith(1024, 3, 100), kNested3, true},
    {"DepthPastCap", limitsWith(1024, 2, 100), kNested3, false},
    {"ElementsAtCap", limitsWith(1024, 64, 5), kFiveElements, true},
    {"ElementsPastCap", limitsWith(1024, 64, 4), kFiveElements, false},
    {"SizeAtCap", limitsWith(kFiveElements.size(), 64, 100), kFiveElements, true},
    {"SizePastCap", limitsWith(kFiveElements.size() - 1, 64, 100), kFiveElements, false},
};

class XmlLimit : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(XmlLimit, HoldsExactlyAtItsBound)
{
    TempDir dir;
    writeFile(dir / "input.xml", GetParam().content);
    ParseNodeSink sink;
    XmlQelParser parser(String((dir / "input.xml").c_str()), sink, GetParam().limits);
    // Compares acceptance as a boolean, because the number of errors a refusal counts is not part
    // of the rule. The error text is printed to show which limit fired.
    EXPECT_EQ(GetParam().accepted, parser.m_nErrors == 0) << parser.m_strError.toUtf8();
}

INSTANTIATE_TEST_SUITE_P(Xml, XmlLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
