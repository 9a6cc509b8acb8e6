// TCorvaneTag: a transmitter's output tag, one for each output of each measurement. It holds the
// output's self-timed tag (what goes into the scheduled message) and its random tag (what goes
// into the random message, and whether the output's alarms trigger one), and hands each of its
// operations on to both; its setup element "Corvane" holds the two tags' containers.
#pragma once
#include "corvane_api.h"
#include "engine/outputs/outputtag.h"
#include "platform/text/strings.h"
#include "satellite/randomtag.h"
#include "satellite/selftimedtag.h"

class TCorvane;
class CXMLSetup;

class CORVANE_API TCorvaneTag : public TOutputTag {
public:
    TCorvaneTag(TOutput& output, TCorvane& transmitter);
    ~TCorvaneTag() override;

    CString GetSetupTag() override { return L"Corvane"; }
    // The child containers of the element, up to its end tag.
    bool ReadSetup(CXMLSetup& xml) override;
    bool WriteSetup(CXMLSetup& xml) override;
    void AfterReadSetup() override;
    void BeforeWriteSetup() override;
    // Each part from the other's same part.
    void Copy(const TPropertyContainer& other) override;
    void OnRecordingStart() override;
    void ProcessData(CSensorData& data, bool live) override;
    void SetDefaultProperties() override;
    void OnScheduleChange() override;
    // A TCorvaneTagMenu.
    void* CreateMenu() override;

    TSelfTimedTag& GetSelfTimedTag() { return m_SelfTimed; }
    TRandomTag& GetRandomTag() { return m_Random; }
    TCorvane& GetTransmitter() const { return m_Corvane; }

private:
    TSelfTimedTag m_SelfTimed;
    TRandomTag m_Random;
    TCorvane& m_Corvane;
};
