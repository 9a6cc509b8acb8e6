/*
 * Tests CXMLSetup, the reader and writer of setup files, together with TPropertyContainer, which
 * writes its properties as one element with a Name = "value#code" line per property and reads them
 * back. The cases cover the written layout, escaping, how the type code after the last # steers
 * reading, defaults and unknown properties, the tokenizer and its skipping, cut input, the
 * position helpers, and the file level: size limit, one byte per character and owner-only mode.
 */
#include "setup/xmlsetup.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "setup/property.h"

namespace {

const wchar_t* const kPath = L"\\Flash Disk\\test.xml";

// A container with a text and an integer property, both given values by Init.
class TMux : public TPropertyContainer {
public:
    TMux() {
        m_Name.Init(L"M1", L"Name");
        m_Enabled.Init(1, L"Enabled");
        AddProperty(m_Name);
        AddProperty(m_Enabled);
    }
    CString GetSetupTag() override { return L"Mux"; }
    TProperty m_Name, m_Enabled;
};

// One property container with a text, an integer and a double property, read back from text.
class TThing : public TPropertyContainer {
public:
    TThing() {
        m_Text.Init(L"", L"Text");
        m_Int.Init(0, L"Int");
        m_Dbl.Init(0.0, L"Dbl");
        AddProperty(m_Text);
        AddProperty(m_Int);
        AddProperty(m_Dbl);
    }
    CString GetSetupTag() override { return L"Thing"; }
    TProperty m_Text, m_Int, m_Dbl;
};

// Reads the start tag of the first element of the text, then the container.
void ReadInto(TPropertyContainer& c, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_EQ(token.GetKind(), CXMLToken::tokStartTag);
    EXPECT_TRUE(c.ReadSetup(xml));
}

// The property is marked changed so the container writes, and the write clears the mark.
// WriteStartTag and WriteEndTag return the depth after the tag, which sets the tabs: Mux at depth
// 2 gets two and its lines three.
TEST(XMLSetup, ContainerIsWrittenAsAnAttributeElement) {
    TMux mux;
    (void)mux.m_Name.AsCString();
    mux.m_Name.SetSetupChanged();
    CXMLSetup xml;
    EXPECT_EQ(xml.WriteStartTag(L"<SetupFile>"), 1);
    EXPECT_EQ(xml.WriteStartTag(L"<Section>"), 2);
    EXPECT_TRUE(mux.WriteSetup(xml));
    EXPECT_FALSE(mux.IsSetupChanged());

    // The two property lines follow the list's own order.
    CString lines;
    POSITION pos = mux.GetPropertyList().GetStartPosition();
    CString name;
    TProperty* p = nullptr;
    // The expected lines are built by walking the list rather than in the order of AddProperty.
    while (mux.GetPropertyList().GetNext(pos, name, p))
        lines += p == &mux.m_Name ? L"\t\t\tName = \"M1#36\"\r\n" : L"\t\t\tEnabled = \"1#9\"\r\n";
    EXPECT_EQ(xml.GetOutput(), L"<SetupFile>\r\n\t<Section>\r\n\t\t<Mux\r\n" + lines + L"\t\t/>\r\n");
    EXPECT_EQ(xml.WriteEndTag(L"</Section>"), 1);
    EXPECT_EQ(xml.WriteEndTag(L"</SetupFile>"), 0);
}

// Text values are written with <, >, & and quotes escaped and #36 added; only the last # starts
// the code, so No. #3 keeps its #. A value imitating another attribute stays inside Text, which
// the untouched Int checks.
TEST(XMLSetup, ValuesRoundTripThroughTheLine) {
    struct Case {
        const wchar_t* value;
        const wchar_t* line;  // as written
    } cases[] = {
        {L"a<b & c>d", L"Text = \"a&lt;b &amp; c&gt;d#36\""},
        {L"&lt;", L"Text = \"&amp;lt;#36\""},
        {L"&quot;", L"Text = \"&amp;quot;#36\""},
        {L"No. #3", L"Text = \"No. #3#36\""},
        {L"say \"hi\"", L"Text = \"say &quot;hi&quot;#36\""},
        {L"x\" Int = \"99#9", L"Text = \"x&quot; Int = &quot;99#9#36\""},
        {L"", L"Text = \"#36\""},
        {L"caf\u00e9 \u20ac", L"Text = \"caf\u00e9 \u20ac#36\""},
    };
    for (const auto& c : cases) {
        TThing out;
        out.m_Text = c.value;
        CXMLSetup w;
        w.WriteProperty(&out.m_Text);
        EXPECT_EQ(w.GetOutput(), CString(c.line) + L"\r\n") << c.line;

        TThing in;
        ReadInto(in, L"<Thing\r\n" + w.GetOutput() + L"/>\r\n");
        EXPECT_EQ(in.m_Text.AsCString(), c.value) << c.line;
        EXPECT_EQ(in.m_Int.AsInteger(), 0) << c.line;  // nothing injected
    }
}

// WriteText escapes the text between the quotes of a line, so a line written by hand gives the
// same output as WriteProperty; empty text and an empty tag add nothing.
TEST(XMLSetup, LinesWithoutQuotesAreTheWholeLineEscaped) {
    TThing t;
    t.m_Text = L"a<b&c";
    CXMLSetup a, b;
    a.WriteProperty(&t.m_Text);
    b.WriteText(L"Text = \"a<b&c#36\"");
    EXPECT_EQ(a.GetOutput(), b.GetOutput());
    a.WriteText(L"");
    a.WriteTag(L"");
    EXPECT_EQ(a.GetOutput(), b.GetOutput());
}

// The code after the last # sets the property's type whatever it was: no code, a code that is not
// a number such as y, or 0 give type 36, dropping any suffix; 41 gives 9; text that is no integer
// under #9 reads as 0.
TEST(XMLSetup, TypeCodeDecidesHowTheValueIsRead) {
    struct Case {
        const wchar_t* attr;  // of the property Int (an integer property)
        unsigned type;
        const wchar_t* text;
    } cases[] = {
        {L"Int = \"12\"", 36, L"12"},
        {L"Int = \"2.5#18\"", 18, L"2.5"},
        {L"Int = \"7#41\"", 9, L"7"},
        {L"Int = \"abc#9\"", 9, L"0"},
        {L"Int = \"x#y\"", 36, L"x"},
        {L"Int = \"#0\"", 36, L""},
        {L"Int = \"a#b#36\"", 36, L"a#b"},
    };
    for (const auto& c : cases) {
        TThing t;
        ReadInto(t, CString(L"<Thing ") + c.attr + L" />");
        EXPECT_EQ(t.m_Int.GetType(), c.type) << c.attr;
        EXPECT_EQ(t.m_Int.AsCString(), c.text) << c.attr;
    }
}

// A setting kept at its default is not written until it changes; a value read from a file that
// differs from it is a change, whatever forms the file's code names, and so it is saved.
TEST(XMLSetup, AValueReadOverADefaultIsAChangeAndIsWritten) {
    // Four codes, 17, 0, 41 and 50, each with a value other than the default 00:15:00.
    for (const wchar_t* attr : {L"Interval = \"00:05:00#17\"", L"Interval = \"00:05:00#0\"",
                                L"Interval = \"7#41\"", L"Interval = \"2.5#50\""}) {
        struct TTimed : TPropertyContainer {
            TTimed() {
                // The time span meta type, with the default given by the first assignment; at its
                // default this property is left out of the output.
                AddProperty(L"Interval", m_Interval, TProperty::metaTimeSpan);
                m_Interval = L"00:15:00";
            }
            CString GetSetupTag() override { return L"Timed"; }
            TDefaultProperty m_Interval;
        } t;
        CXMLSetup before;
        t.WriteSetup(before);
        ASSERT_EQ(before.GetOutput().Find(L"Interval"), -1) << "a default is not written";
        ReadInto(t, CString(L"<Timed ") + attr + L" />");
        // Whatever form the code names, the read value differs from the default and is marked
        // modified, so it is written.
        EXPECT_TRUE(t.m_Interval.GetAttributes() & TProperty::attrModified) << attr;
        CXMLSetup after;
        t.WriteSetup(after);
        EXPECT_NE(after.GetOutput().Find(L"Interval"), -1) << attr;
    }
}

// A property the container lacks is added from the file, found by name without regard to case,
// with attribute bits 0x09 set, and is not written back.
TEST(XMLSetup, UnknownPropertiesStayInMemoryOnly) {
    ReportLines lines;
    TThing t;
    ReadInto(t, L"<Thing\r\n\tText = \"a#36\"\r\n\tGone = \"5#9\"\r\n/>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unrecognized property: Gone."));
    TProperty* p = nullptr;
    ASSERT_TRUE(t.GetProperty(L"gone", p));
    EXPECT_EQ(p->AsInteger(), 5);
    EXPECT_EQ(p->GetAttributes() & 0x09u, 0x09u);
    CXMLSetup w;
    t.WriteSetup(w);
    EXPECT_EQ(w.GetOutput().Find(L"Gone"), -1);
}

// Reads tokens until the reader is exhausted; max bounds the loop in case it never is.
std::vector<std::pair<int, std::wstring>> Tokens(const CString& text, int max = 1000) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    std::vector<std::pair<int, std::wstring>> out;
    while (!xml.IsExhausted() && max-- > 0) {
        xml.ReadNextToken(token);
        out.emplace_back(token.GetKind(), token.m_strText.str());
    }
    return out;
}

// Kinds are compared as plain numbers; every list ends in a kind-2 token with empty text, the one
// the cut-file test expects as tokEndTag once the reader runs out.
TEST(XMLSetup, TokenKinds) {
    using T = std::vector<std::pair<int, std::wstring>>;
    EXPECT_EQ(Tokens(L"<Tag/>"), (T{{1, L"Tag"}, {3, L""}, {2, L""}}));
    EXPECT_EQ(Tokens(L"<A>\r\n\t<B\r\n\t\tx = \"1\"\r\n\t/>\r\n</A>\r\n"),
              (T{{1, L"A"}, {1, L"B"}, {4, L"x"}, {8, L"1"}, {10, L""}, {2, L"A"}, {2, L""}}));
    EXPECT_EQ(Tokens(L"<A> text </A>"), (T{{1, L"A"}, {32, L""}, {32, L""}, {32, L""}, {32, L""}, {2, L"A"}, {2, L""}}));
    EXPECT_EQ(Tokens(L"<A x=\"1\">"), (T{{1, L"A"}, {4, L"x"}, {8, L"1"}, {2, L""}}));
    // An attribute text that does not start with a quote, or never ends, exhausts the reader.
    EXPECT_EQ(Tokens(L"<A x = 1 />"), (T{{1, L"A"}, {4, L"x"}, {2, L""}}));
    EXPECT_EQ(Tokens(L"<A x = \"1 />"), (T{{1, L"A"}, {4, L"x"}, {2, L""}}));
}

// Called just after the start tag of A, SkipToNextStart passes the nested B, C and D with its E,
// then A's end tag, and stops before the next element's start tag.
TEST(XMLSetup, SkipToNextStartSkipsNestedElements) {
    CXMLSetup xml;
    xml.OpenText(L"<A>\r\n<B\r\nx = \"1\"\r\n/>\r\n<C/>\r\n<D>\r\n<E/>\r\n</D>\r\n</A>\r\n<Next>");
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_EQ(token.m_strText, L"A");
    xml.SkipToNextStart();
    xml.ReadNextToken(token);
    EXPECT_EQ(token.GetKind(), CXMLToken::tokStartTag);
    EXPECT_EQ(token.m_strText, L"Next");
}

// Every prefix of a complete file, from 0 characters to all, must exhaust the reader within 200
// reads, after which a further read gives an empty end tag; a container reading a cut element must
// return too, whatever it returns.
TEST(XMLSetup, EveryCutOfAFileEndsWithoutReadingBeyondIt) {
    const CString full =
        L"<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"1.0\"\r\n\t/>\r\n\t<Mux\r\n\t\tName = \"M&amp;1#36\"\r\n\t/>\r\n"
        L"\t<Outer>\r\n\t\t<Inner/>\r\n\t</Outer>\r\n</SetupFile>\r\n";
    for (int n = 0; n <= full.GetLength(); ++n) {
        CXMLSetup xml;
        xml.OpenText(full.Left(n));
        CXMLToken token;
        int reads = 0;
        while (!xml.IsExhausted() && reads < 200) {
            xml.ReadNextToken(token);
            ++reads;
        }
        ASSERT_LT(reads, 200) << n;
        xml.ReadNextToken(token);
        EXPECT_EQ(token.GetKind(), CXMLToken::tokEndTag);
        EXPECT_EQ(token.m_strText, L"");
        // And a container reading a cut element stops too.
        TThing t;
        CXMLSetup again;
        again.OpenText(full.Left(n));
        again.SkipToNextStart();
        t.ReadSetup(again);
    }
}

// The position helpers walk a raw string: each returns where the next step starts, or nullptr when
// the expected character is missing; GetTextInQuotes also unescapes, so a&gt;b reads as a>b.
TEST(XMLSetup, PositionSteps) {
    CString name, text;
    const wchar_t* s = L"  Name = \"a&gt;b\" rest";
    const wchar_t* p = CXMLSetup::GetAttrName(s, name);
    EXPECT_EQ(name, L"Name");
    p = CXMLSetup::SkipToAttrText(p);
    EXPECT_EQ(*p, L'"');
    p = CXMLSetup::GetTextInQuotes(p, text);
    EXPECT_EQ(text, L"a>b");
    EXPECT_STREQ(p, L" rest");
    EXPECT_EQ(CXMLSetup::GetTextInQuotes(L"no quote", text), nullptr);
    EXPECT_EQ(CXMLSetup::SkipWhiteSpace(nullptr), nullptr);
    EXPECT_STREQ(CXMLSetup::AdvanceToStartingBracket(L"ab<c"), L"c");
    EXPECT_EQ(CXMLSetup::AdvanceToStartingBracket(L"abc"), nullptr);

    // Read on a stream, GetNextChar gives 0 once the text ends.
    CXMLSetup xml;
    xml.OpenText(L" \t<Tag x");
    xml.SkipWS();
    EXPECT_EQ(xml.LookNextChar(), L'<');
    EXPECT_EQ(xml.GetNextChar(), L'<');
    EXPECT_EQ(xml.ReadTagName(), L"Tag");
    EXPECT_EQ(xml.ReadAttrName(), L"x");
    EXPECT_EQ(xml.GetNextChar(), 0);
}

// 24 bytes is refused as too small and 25 passes; each byte becomes one character, 0xE9 as é and
// 0x80 as €, seen in the third token, the attribute text.
TEST(XMLSetup, FileSizeLimitAndEightBitText) {
    ReportLines lines;
    CXMLSetup xml;
    WriteBytes(kPath, std::string(24, 'x'));
    EXPECT_EQ(xml.OpenRead(kPath), 0);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Invalid setup file (too small)"));
    WriteBytes(kPath, "<T a=\"\xe9\x80\" />" + std::string(13, ' '));  // 25 bytes
    ASSERT_EQ(ReadBytes(kPath).size(), 25u);
    EXPECT_EQ(xml.OpenRead(kPath), 1);
    CXMLToken token;
    xml.ReadNextToken(token);
    xml.ReadNextToken(token);
    xml.ReadNextToken(token);
    EXPECT_EQ(token.m_strText, L"\u00e9\u20ac");
    EXPECT_EQ(xml.OpenRead(L"\\Flash Disk\\missing.xml"), 0);

    // Text ends at the first NUL byte.
    WriteBytes(kPath, std::string("<A/>") + '\0' + "<B/>" + std::string(30, ' '));
    ASSERT_EQ(xml.OpenRead(kPath), 1);
    xml.ReadNextToken(token);
    xml.ReadNextToken(token);
    xml.ReadNextToken(token);
    EXPECT_TRUE(xml.IsExhausted());
}

// Each character is written as one byte, é as 0xE9 and € as 0x80, a CR LF follows the tag, and the
// file is readable and writable by its owner only; a folder that does not exist makes OpenWrite
// return 0.
TEST(XMLSetup, WrittenFileIsOwnersOnlyAndOneBytePerCharacter) {
    CXMLSetup xml;
    ASSERT_EQ(xml.OpenWrite(kPath), 1);
    xml.WriteTag(L"<A \u00e9\u20ac>");
    EXPECT_TRUE(xml.Close());
    EXPECT_EQ(ReadBytes(kPath), "<A \xe9\x80>\r\n");
    EXPECT_EQ(FileMode(kPath), 0600u);
    EXPECT_EQ(xml.OpenWrite(L"\\No Folder\\x.xml"), 0);
}

}  // namespace
