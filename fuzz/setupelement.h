// Fuzz support for setup elements: one container's element read from a text (its start tag, then
// the container's own reading and AfterReadSetup), and the element the container writes.
#pragma once
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "setup/property.h"
#include "setup/xmlsetup.h"

namespace fuzz {

// False when the text does not start with a start tag.
inline bool ReadElement(TPropertyContainer& c, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return false;
    c.ReadSetup(xml);
    c.AfterReadSetup();
    return true;
}

inline CString Element(TPropertyContainer& c) {
    CXMLSetup xml;
    c.WriteSetup(xml);
    return xml.GetOutput();
}

// The measurement's only output, named and not logged: what an output tag's element is read for.
inline TOutput& OnlyOutput(TMeasurement& m, const wchar_t* name) {
    m.m_nIndex = 0;
    for (TOutput* o : m.m_Outputs) delete o;
    m.m_Outputs.clear();
    auto* output = new TOutput(m, name);
    output->m_Log = L"";
    m.AddOutput(output);
    return *output;
}

}  // namespace fuzz
