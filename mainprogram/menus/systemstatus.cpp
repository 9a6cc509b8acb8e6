/*
 * Builds System Status and its status views. theRecentMessages is a global that hooks the report
 * log when constructed. Add runs on any reporting thread and touches only m_Pending under m_Lock.
 * Run, BuildMenu and the UP/DOWN handlers run on the front-panel thread; they merge pending items
 * into m_Shown and copy m_Shown into the menu's m_Items. The two deques own the items, which are
 * marked not owned so the menu never deletes them. The status lists read their text on each Run;
 * the i2c view takes a fresh snapshot for each item it updates.
 */
#include "mainprogram/menus/systemstatus.h"

#include "base/services/boardapi.h"
#include "base/services/module.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "base/values/ttime.h"
#include "basic/host/basic.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/i2cmsg.h"
#include "lan/landevicemgr.h"
#include "ports/coms.h"
#include "serialprotocol/halvet.h"
#include "platform/text/format.h"
#include "setup/station.h"

TRecentMessagesMenu theRecentMessages;

// ---- TRecentMessagesMenu ----

TRecentMessagesMenu::TRecentMessagesMenu() {
    SetTitle(L"Recent Messages");
    m_strEndText = L"End Messages";
    EnableShowEnd(true);
    m_Items.reserve(MAX_ENTRIES);
    m_bOwned = false;  // shown by the System Status menu, kept by the program
    SetBuildNeeded(false);
    // Hooked with this as the context that OnReport casts back, so the object must live until the
    // destructor unhooks it.
    Report.Hook(&TRecentMessagesMenu::OnReport, this);
}

TRecentMessagesMenu::~TRecentMessagesMenu() {
    Report.UnHook(&TRecentMessagesMenu::OnReport);
    m_Lock.Lock();
    m_Items.clear();  // the entries are the lists'
    for (TDisplayItem* e : m_Pending) delete e;
    for (TDisplayItem* e : m_Shown) delete e;
    m_Pending.clear();
    m_Shown.clear();
    m_Lock.Unlock();
}

void TRecentMessagesMenu::OnReport(void* context, int /*level*/, LPCTSTR text) {
    static_cast<TRecentMessagesMenu*>(context)->Add(text);
}

void TRecentMessagesMenu::Add(const CString& text) {
    const TTime now = TTime::GetCurrentTime();
    CString when;
    when.Format(L"%02d/%02d/%04d %02d:%02d:%02d", now.GetMonth(), now.GetDay(), now.GetYear(), now.GetHour(),
                now.GetMinute(), now.GetSecond());
    auto* entry = new TDisplayItem(text, when, L"UP|DOWN scrolls list");
    entry->m_nNormalTime = 4000;
    entry->m_dwHintTime = 1000;
    entry->m_bOwned = false;  // the lists', never the menu's
    m_Lock.Lock();
    // Newest first; beyond MAX_ENTRIES the oldest pending item is deleted, so a burst of reports
    // between merges never holds more than ten.
    m_Pending.push_front(entry);
    while (m_Pending.size() > static_cast<size_t>(MAX_ENTRIES)) {
        delete m_Pending.back();
        m_Pending.pop_back();
    }
    m_Lock.Unlock();
    // The menu's own flags belong to the front-panel thread: Run looks at the pending lines.
}

int TRecentMessagesMenu::PendingCount() {
    m_Lock.Lock();
    const int n = static_cast<int>(m_Pending.size());
    m_Lock.Unlock();
    return n;
}

void TRecentMessagesMenu::Clear() {
    m_Lock.Lock();
    m_Items.clear();
    for (TDisplayItem* e : m_Pending) delete e;
    for (TDisplayItem* e : m_Shown) delete e;
    m_Pending.clear();
    m_Shown.clear();
    m_Lock.Unlock();
    SetBuildNeeded(false);
}

int TRecentMessagesMenu::Merge() {
    // Pending items, already newest first, go in front of the shown ones. E.g. 8 shown plus 4
    // pending gives 12; the 2 oldest are deleted and 2 returned.
    m_Shown.insert(m_Shown.begin(), m_Pending.begin(), m_Pending.end());
    m_Pending.clear();
    int dropped = 0;
    while (m_Shown.size() > static_cast<size_t>(MAX_ENTRIES)) {
        delete m_Shown.back();
        m_Shown.pop_back();
        ++dropped;
    }
    return dropped;
}

EDisplayEvents TRecentMessagesMenu::Run() {
    // A rebuild is forced only when something arrived; otherwise the built list and the user's
    // position are kept.
    if (PendingCount() > 0) SetBuildNeeded(true);
    return TDisplayMenu::Run();
}

void TRecentMessagesMenu::BuildMenu() {
    m_Lock.Lock();
    Merge();
    m_Items.assign(m_Shown.begin(), m_Shown.end());
    m_Lock.Unlock();
}

void TRecentMessagesMenu::MergeKeepingPlace() {
    m_Lock.Lock();
    if (!m_Pending.empty()) {
        const int before = static_cast<int>(m_Shown.size());
        const int dropped = Merge();
        // Counts the merged lines, e.g. 8 shown, 4 pending: 10 after the merge, 2 dropped, added =
        // 10 - 8 + 2 = 4, so the index moves down 4 to stay on the same entry.
        const int added = static_cast<int>(m_Shown.size()) - before + dropped;
        m_Items.assign(m_Shown.begin(), m_Shown.end());
        // The new lines came in above the entry on show and the dropped ones went from below:
        // the entry keeps its place.
        int index = m_nIndex + added;
        if (index > GetItemCount()) index = GetItemCount();
        m_nIndex = index;
    }
    m_Lock.Unlock();
}

EDisplayEvents TRecentMessagesMenu::OnUp() {
    // Merges only while the menu is on show, and before the base class moves, so the step starts
    // from the entry the user was reading.
    if (m_bRunning) MergeKeepingPlace();
    return TDisplayMenu::OnUp();
}

EDisplayEvents TRecentMessagesMenu::OnDown() {
    if (m_bRunning) MergeKeepingPlace();
    return TDisplayMenu::OnDown();
}

// ---- TAboutMenu ----

TAboutMenu::TAboutMenu() {
    SetTitle(CString(WFormat(L"%s v%s", API_GetApp().GetString(), GetModuleVersion(nullptr))));
    m_nNormalTime = 4000;
}

void TAboutMenu::BuildMenu() {
    const int count = Station.GetModuleCount();
    for (int i = 0; i < count; ++i)
        AddItem(*new TDisplayItem(Path::GetFileName(Station.GetModulePath(i)), Station.GetModuleVersion(i), L""));
}

// ---- TCommsStatusList, TBasicStatusList ----

TCommsStatusList::TCommsStatusList() : TDisplayList(L"Communications") {}

EDisplayEvents TCommsStatusList::Run() {
    // The three texts are joined in this order and set anew on each entry.
    const CString text = Halvet.GetStatus() + Coms.GetStatus() + LANMgr.GetLongStatus(0);
    Set(text.GetString());
    return TVirtualDisplayList::Run();
}

TBasicStatusList::TBasicStatusList() : TDisplayList(L"Basic Status") {}

EDisplayEvents TBasicStatusList::Run() {
    const CString text = Basic.GetStatus();
    Set(text.GetString());
    return TVirtualDisplayList::Run();
}

// ---- Ti2cStatus ----

Ti2cStatus::Ti2cStatus() {
    SetTitle(L"i2c Statistics");
    m_strEndText = L"End i2c Statistics";
    // LINES empty items are made once; UpdateItem fills their text by index.
    for (int i = 0; i < LINES; ++i) AddItem(*new TDisplayItem(L"", L"", L""));
    SetBuildNeeded(false);
}

void Ti2cStatus::UpdateText() { m_strName = L"i2c Statistics"; }

std::vector<CString> Ti2cStatus::StatisticLines() {
    // One snapshot per call, so all lines of one call come from the same counters.
    const I2CSTATS stats = i2cMgr.GetStats();
    const struct {
        const wchar_t* name;
        int32_t count;
    } counters[] = {
        {L"#Rx Count", stats.Rx}, {L"#Rx Err", stats.RxErrors}, {L"#Rx Fail", stats.RxFails},
        {L"#Tx Count", stats.Tx}, {L"#Tx Err", stats.TxErrors}, {L"#Tx Fail", stats.TxFails},
    };
    std::vector<CString> lines;
    for (const auto& c : counters) lines.push_back(CString(WFormat(L"%s:%d", c.name, c.count)));
    // After the six fixed counters, one line per error code, named from I2CErrorStrings.
    for (int code = 0; code < I2C_CODE_STRINGS; ++code)
        lines.push_back(CString(WFormat(L"%s:%d", I2CErrorStrings[code], stats.Codes[code])));
    return lines;
}

void Ti2cStatus::UpdateItem(int index) {
    if (index < 0 || index >= LINES || index >= GetItemCount()) {
        Report.Debug(L"Ti2cStatus: index %d out of range", index);
        return;
    }
    const std::vector<CString> lines = StatisticLines();
    TDisplayItem* item = GetItem(index);
    item->m_strName = lines[static_cast<size_t>(index)];
    // Each item shows its own line and the next one as its value; the last item shows the end text
    // instead.
    item->m_strValue = index + 1 < LINES ? lines[static_cast<size_t>(index) + 1] : CString(L"End i2c Statistics");
}

// ---- TNumResetsItem ----

TNumResetsItem::TNumResetsItem() : TDisplayItem(L"Num Resets", L"", L"") {}

void TNumResetsItem::UpdateText() {
    m_strName = L"Num Resets";
    m_strValue.Format(L"%d", static_cast<int>(API_ReadResetCount()));
}

// ---- TSystemStatusMenu ----

TSystemStatusMenu::TSystemStatusMenu() { SetTitle(L"System Status"); }

void TSystemStatusMenu::BuildMenu() {
    // The global recent-messages menu is added by reference; its m_bOwned is false, so this menu
    // does not delete it.
    AddItem(theRecentMessages);
    AddItem(*new TAboutMenu());
    AddItem(*new TCommsStatusList());
    AddItem(*new TBasicStatusList());
    AddItem(*new Ti2cStatus());
    CString serial;
    API_GetSerialNum(serial);
    AddItem(*new TDisplayItem(L"Serial Number", serial, L""));
    AddItem(*new TNumResetsItem());
    AddItem(*new TDisplayItem(L"CPLD Version", API_GetCPLDVersionStr(), L""));
}
