// "Station Setup": where the whole station is configured from the front panel. Entering it needs
// setup rights; leaving it asks for a save of the setup file and, when the edits stopped
// recording, offers to start it again. Its last items act on the setup as a whole: read a setup
// file, write it to a file, clear it to defaults and save the formatted listing.
#pragma once
#include <array>

#include "base/services/displayevents.h"
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"

// The entries of Station Setup by position; an entry whose menu is not part of the program yet
// has no item.
enum EStationSetupPos {
    ssMeasurements = 0,
    ssBasic = 1,
    ssCommunications = 2,
    ssLogs = 3,
    ssLogRecords = 4,
    ssSNTP = 5,
    ssUsers = 6,
    ssAdvanced = 7,
    ssSetupFile = 8,
    STATION_SETUP_POSITIONS = 9,
};

class TStationSetupMenu : public TDisplayMenu {
public:
    TStationSetupMenu();
    EDisplayEvents Run() override;
    void BuildMenu() override;
    // The item index of a position, -1 when the position has no item.
    int IndexOf(EStationSetupPos pos) const { return m_Positions[static_cast<size_t>(pos)]; }

private:
    std::array<int, STATION_SETUP_POSITIONS> m_Positions{};
};

// The four actions, inline in the Station Setup list.
class TSetupFileMenu : public TInlineMenu {
public:
    TSetupFileMenu();
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TDisplayItem* m_pRead = nullptr;
    TDisplayItem* m_pWrite = nullptr;
    TDisplayItem* m_pClear = nullptr;
    TDisplayItem* m_pListing = nullptr;
};

// Each answers 256, 512 or 2048 when that ended it, else 0.
EDisplayEvents ReadSetupFromFile();
EDisplayEvents WriteSetupToFile();
EDisplayEvents ClearSetup();
EDisplayEvents SaveFormattedSetup();

// "\SD Card\<model>\" (made when missing), else "\Flash Disk\", else "\".
CString DefaultSetupFolder();
// folder + name + ext, or the first free of the numbered names 01 to 98 (98 when all are taken).
CString FreeSetupFileName(const CString& folder, const CString& name, const CString& ext);
