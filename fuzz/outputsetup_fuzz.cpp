// An output's element in the setup file, from a laptop or a damaged card, and a log record's
// line as the log viewers cut it into fields: whatever the element holds, the output reads it,
// writes it, and reads its own element back to the same bytes; cutting a line never runs past it.
// fuzz-links: Engine Pentar Station Utils Platform
#include <memory>
#include <string>

#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"
#include "setup/xmlsetup.h"

namespace {

bool ReadElement(TOutput& output, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return false;
    FUZZ_CHECK(output.ReadSetup(xml));
    output.AfterReadSetup();
    return true;
}

CString Element(TOutput& output) {
    CXMLSetup xml;
    output.WriteSetup(xml);
    return xml.GetOutput();
}

void CutLine(TMeasurement& m, const CString& text) {
    // format | separator | line
    const int a = text.Find(L'|');
    const int b = a < 0 ? -1 : text.Find(L'|', a + 1);
    if (b < 0) return;
    TOutput output(m, L"Stage");
    output.m_Format = text.Left(a);
    TLogField field(output);
    CString line = text.Mid(b + 1), piece;
    const CString separator = text.Mid(a + 1, b - a - 1);
    for (int i = 0; i < 64 && !line.IsEmpty(); ++i) {
        const int before = line.GetLength();
        if (!field.Parse(line, piece, separator)) break;
        FUZZ_CHECK(line.GetLength() <= before);
        FUZZ_CHECK(piece.GetLength() <= before);
    }
    field.Post();
    (void)field.Format();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    if (!text.empty() && text[0] == L'|') {
        TMeasurement m;
        m.m_nIndex = 0;
        CutLine(m, CString(text.c_str() + 1));
        return 0;
    }
    // The second reading comes once the first output is gone: names of current-data tags are
    // unique, so a name still in use would be read as another.
    CString written;
    {
        TMeasurement m;
        m.m_nIndex = 0;
        auto* first = new TOutput(m, L"Stage");
        m.AddOutput(first);
        if (!ReadElement(*first, CString(text.c_str()))) return 0;
        written = Element(*first);
    }
    TMeasurement m;
    m.m_nIndex = 0;
    auto* second = new TOutput(m, L"Other");
    m.AddOutput(second);
    FUZZ_CHECK(ReadElement(*second, written));
    FUZZ_CHECK(Element(*second) == written);
    return 0;
}
