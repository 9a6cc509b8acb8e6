// Shared by the tests of the output menu, its processing steps, alarms and log records: the menu
// station with a data log, a measurement whose one output is named, an output-tag provider whose
// tags offer a menu, and the menu run with the cursor on an entry.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "logs/logmanager/logdesc.h"
#include "frontpanel/displaymenu.h"
#include "logs/logmanager/pentar.h"
#include "setupmenus/outputmenu.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

namespace outputmenutest {

constexpr const wchar_t* kData = L"\\Flash Disk\\data.log";

// A tag whose menu is a titled menu of its own ("Tag menu").
class MenuTag : public TOutputTag {
public:
    using TOutputTag::TOutputTag;
    CString GetSetupTag() override { return L"MenuTag"; }
    void ProcessData(CSensorData&, bool) override {}
    void* CreateMenu() override {
        auto* menu = new TDisplayMenu;
        menu->SetTitle(L"Tag menu");
        return static_cast<TDisplayItem*>(menu);
    }
};

class MenuTagProvider : public TOutputTagProvider {
public:
    MenuTagProvider() { Register(); }
    ~MenuTagProvider() override { DeleteTags(); }
    TOutputTag* CreateTag(TOutput& output) override { return new MenuTag(output, *this); }
};

class OutputMenus : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(kData), 262144, true, false)));
    }
    void TearDown() override {
        MenuStation::TearDown();
        // The list does not delete the records it lets go of.
        LogRecs.LockWrite(INFINITE);
        for (int i = 0; i < LogRecs.GetSize(); ++i) delete LogRecs.GetAt(i);
        LogRecs.RemoveAll();
        LogRecs.UnlockWrite();
        Pentar.Empty();
    }

    // A measurement of the type whose first output is named.
    TOutput& Output(const wchar_t* type, const wchar_t* name) {
        TMeasurement& m = Add(type);
        TOutput& o = *m.m_Outputs.front();
        o.SetName(name);
        return o;
    }

    // Runs the menu with the cursor on the entry whose line 1 is given.
    void Open(TDisplayMenu& menu, const wchar_t* entry) {
        panel().Start([&menu] { return menu.Run(); });
        ASSERT_TRUE(menuwalk::DownTo(panel(), entry)) << CString(entry).ToAnsi();
    }
    void Close() {
        for (int i = 0; i < 4 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // The entries from the current one to the end line.
    std::vector<std::wstring> Rest() { return menuwalk::Entries(panel()); }

    // The keys that choose the entry of a sorted choice list: UP to it from the first.
    static std::vector<menuwalk::Key> Pick(const TSelectionInfo& list, const wchar_t* value) {
        std::vector<menuwalk::Key> keys{LEFT};
        const int index = list.FindIndex(value);
        EXPECT_GE(index, 0) << CString(value).ToAnsi();
        for (int i = 0; i < index; ++i) keys.push_back(UP);
        keys.push_back(SET);
        return keys;
    }

    // A record of the ID with the output's log file, as the menus make them.
    static TLogRec& MakeRecord(const wchar_t* id) {
        auto* r = new TLogRec();
        r->m_RecordID = id;
        r->m_LogFile = kData;
        LogRecs.Add(r);
        return *r;
    }
};

}  // namespace outputmenutest
