/*
 * Hands each of an output's operations to its self-timed tag and then its random tag. Reading
 * setup sends each child element, by its tag name, to the part that owns it. Writing wraps both
 * parts in the "Corvane" element.
 */
#include "satellite/corvanetag.h"

#include "base/services/report.h"
#include "satellite/corvane.h"
#include "satellite/selftimedtagmenu.h"
#include "setup/xmlsetup.h"

TCorvaneTag::TCorvaneTag(TOutput& output, TCorvane& transmitter)
    : TOutputTag(output, transmitter), m_SelfTimed(output, transmitter, 1), m_Random(output, transmitter, 1), m_Corvane(transmitter) {}

TCorvaneTag::~TCorvaneTag() = default;

// Reads tokens until the first one that is not a start tag, normally the element's end tag. An
// empty element reads one token and returns. The result is true even when children were skipped.
bool TCorvaneTag::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        if (tag == m_SelfTimed.GetSetupTag()) {
            m_SelfTimed.ReadSetup(xml);
        } else if (tag == m_Random.GetSetupTag()) {
            m_Random.ReadSetup(xml);
        } else {
            Report.Debug(L"Unexpected corvane telemetry tag \"%s\". Skipping.", tag);
            // Skipping the whole unknown element lets the next ReadNextToken land on the following
            // sibling rather than inside the unknown one.
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

bool TCorvaneTag::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag() + L">");
    m_SelfTimed.WriteSetup(xml);
    m_Random.WriteSetup(xml);
    xml.WriteEndTag(L"</" + GetSetupTag() + L">");
    return true;
}

void TCorvaneTag::AfterReadSetup() {
    m_SelfTimed.AfterReadSetup();
    m_Random.AfterReadSetup();
}

void TCorvaneTag::BeforeWriteSetup() {
    m_SelfTimed.BeforeWriteSetup();
    m_Random.BeforeWriteSetup();
}

// When the other container is not a TCorvaneTag, nothing is copied and no error is raised.
void TCorvaneTag::Copy(const TPropertyContainer& other) {
    if (const auto* from = dynamic_cast<const TCorvaneTag*>(&other)) {
        m_SelfTimed.Copy(from->m_SelfTimed);
        m_Random.Copy(from->m_Random);
    }
}

void TCorvaneTag::OnRecordingStart() {
    m_SelfTimed.OnRecordingStart();
    m_Random.OnRecordingStart();
}

void TCorvaneTag::ProcessData(CSensorData& data, bool live) {
    m_SelfTimed.ProcessData(data, live);
    m_Random.ProcessData(data, live);
}

void TCorvaneTag::SetDefaultProperties() {
    m_SelfTimed.SetDefaultProperties();
    m_Random.SetDefaultProperties();
}
// Only the self-timed part is told of a schedule change; the random tag is not called here.
void TCorvaneTag::OnScheduleChange() { m_SelfTimed.OnScheduleChange(); }

// Casting to TDisplayItem* before the conversion to void* means a caller that casts back to
// TDisplayItem* gets that base's address.
void* TCorvaneTag::CreateMenu() { return static_cast<TDisplayItem*>(new TCorvaneTagMenu(*this)); }
