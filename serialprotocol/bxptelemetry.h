// TBXPTelemetry: the BXP tag that every output carries for each serial port with a BXP
// connection (the port's TComSetup makes it). It watches the output's readings for alarm
// transitions: by its TxAlarmMode an alarm entered (and, in "TxInAndOut", left) raises the
// port's alert, which makes the manager call out on that port; every change of alarm state is
// passed on to BXP. It also keeps the two phrases a voice modem speaks around the value.
//
// ProcessData runs on the output's measurement thread and only calls the thread-safe BXP object.
#pragma once
#include "engine/outputs/outputtag.h"
#include "frontpanel/displaymenu.h"
#include "halvet_api.h"
#include "setup/property.h"
#include "setup/selection.h"

class TComSetup;

// "Off", "TxIn", "TxInAndOut".
extern HALVET_API TSelectionInfo g_siBXPTxAlarmModes;

class HALVET_API TBXPTelemetry : public TOutputTag {
public:
    enum ETxAlarmMode { eOff = 0, eTxIn = 1, eTxInAndOut = 2, eUnknown = 3 };

    TBXPTelemetry(TOutput& output, TOutputTagProvider& provider);
    ~TBXPTelemetry() override;

    // "Radio3": the connection and the 1-based port; "N/A" without a port.
    CString GetSetupTag() override;
    void ProcessData(CSensorData& data, bool live) override;
    // A TBXPTelemetryMenu.
    void* CreateMenu() override;

    bool IsEnabled() const;
    ETxAlarmMode GetTxAlarmMode() const;
    CString GetSpeechModemPrefix() const { return PrefixPhrase.AsCString(); }
    CString GetSpeechModemSuffix() const { return SuffixPhrase.AsCString(); }
    // The provider as the port's settings (null for another provider).
    TComSetup* GetComSetup() const;

    TProperty PrefixPhrase;
    TProperty SuffixPhrase;
    TProperty TxAlarmMode;
};

// The tag's menu: TxAlarmMode, then the two phrases, which only a voice port shows.
class HALVET_API TBXPTelemetryMenu : public TDisplayMenu {
public:
    explicit TBXPTelemetryMenu(TBXPTelemetry& tag);

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    void OnCreate() {}
    // The manager's default speech language, whose phrases the menu offers.
    static CString GetDefaultLanguage();
    const TStringArray& GetPhrases() const { return m_Phrases; }

private:
    TBXPTelemetry& m_Tag;
    // The phrase names offered: the empty text first.
    TStringArray m_Phrases;
};

// The tag factory the library installs in the port settings.
HALVET_API TOutputTag* MakeBXPTelemetry(TOutput& output, TComSetup& provider);
