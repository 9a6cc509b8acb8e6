// The status pages of a device that sends to a server list, opened from its diagnostic menu.
// They only read the device; each is built anew every time it is entered, and SET on a line
// reads it again. The devices differ in the lines' names and order, so each page takes its lines
// as a table.
//
// TTelemetryStatusPage: the frame (name and value lines). TSelfTimedStatusPage: "SelfTimed
// status", with the preview of the next message, formatted at most once a second for all the
// pages that share one stamp (a device kind's). TAlarmStatusPage: "Alarm status".
// TPowerStatusPage: "Power status", the device telling its power state in its own words.
//
// Run on the front-panel thread; the values are read without the device's locks (each is
// atomic on its own), so one may be an update old.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "base/values/ttime.h"
#include "frontpanel/displaymenu.h"
#include "telemetry/nextmessage.h"
#include "telemetry_api.h"

class TTxServersDevice;

// The frame of a device's status pages: the title, built anew at each entry, plain lines of
// name and value; SET on a line reads it again. Subclasses fill the lines in UpdateItem.
class TELEMETRY_API TTelemetryStatusPage : public TDisplayMenu {
public:
    explicit TTelemetryStatusPage(const wchar_t* title);

    EDisplayEvents OnSetSubItem() override;

protected:
    void AddLine(const wchar_t* name, const wchar_t* initial);
    // After the lines are added: UpdateItem for each.
    void UpdateAll();
    void SetLine(int index, const CString& text);
    void SetCount(int index, uint32_t count);
    void SetTime(int index, const TTime& time);
};

class TELEMETRY_API TSelfTimedStatusPage : public TTelemetryStatusPage {
public:
    enum EValue : int { LastTx, TxCount, FirstMissed, NextTime, NextMessage, NextSize, BytesPerDay, BytesToday };
    struct TLine {
        const wchar_t* name;
        const wchar_t* initial;
        EValue value;
    };

    TSelfTimedStatusPage(TTxServersDevice& device, std::vector<TLine> lines, TTime& stamp);

    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // The preview's three lines, unless the stamp is less than a second old.
    void UpdateNextTx();

private:
    int LineOf(EValue value) const;

    TTxServersDevice& m_Device;
    std::vector<TLine> m_Lines;
    TTime& m_Stamp;
    TNextMessageEstimate m_Estimate;
};

class TELEMETRY_API TAlarmStatusPage : public TTelemetryStatusPage {
public:
    // The name of the line of the last transmission ("Last Tx" or "Last tx").
    TAlarmStatusPage(TTxServersDevice& device, const wchar_t* lastTx);

    void BuildMenu() override;
    void UpdateItem(int index) override;

private:
    TTxServersDevice& m_Device;
    const wchar_t* m_LastTx;
};

class TELEMETRY_API TPowerStatusPage : public TTelemetryStatusPage {
public:
    TPowerStatusPage(TTxServersDevice& device, std::function<CString()> state);

    void BuildMenu() override;
    void UpdateItem(int index) override;

private:
    TTxServersDevice& m_Device;
    std::function<CString()> m_State;
};
