// Shared by the tests of the input menu, its calibration, mux and switched-power menus: the menu
// station with an input of a given type, its menu as the one entry of a titled host menu ("End
// Host" after its last entry), run with the cursor on an entry, and the state of the setup's
// write lock as another thread sees it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "frontpanel/displaymenu.h"
#include "setup/setup.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

namespace inputmenutest {

class TTestInputMenu : public TInputMenu {
public:
    using TInputMenu::BuildMeasurementList;
    using TInputMenu::BuildOutputList;
    using TInputMenu::PopulateDevicePort;
    using TInputMenu::PopulateTagList;
    using TInputMenu::TInputMenu;
};

// A titled menu whose one entry is the input's menu.
class THostMenu : public TDisplayMenu {
public:
    explicit THostMenu(TInput& input) : m_pMenu(new TTestInputMenu(input, nullptr)) {
        SetTitle(L"Host");
        // Built before the host runs, which ends at once when it has nothing to show.
        m_pMenu->RebuildMenu();
        AddItem(*m_pMenu);
        SetBuildNeeded(false);
    }
    TTestInputMenu& Menu() const { return *m_pMenu; }

private:
    TTestInputMenu* m_pMenu;  // owned as the item
};

class InputMenus : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        muxMgr.m_strLastMux = L"None";
    }
    void TearDown() override {
        MenuStation::TearDown();
        m_pHost.reset();
        muxMgr.m_strLastMux = L"None";
    }

    // Input index (0 for I1) of a new measurement of the measurement type, of the input type.
    TInput& Input(const wchar_t* inputType, const wchar_t* measType = L"Instantaneous", size_t index = 0) {
        TMeasurement& m = Add(measType);
        TInput& in = *m.m_Inputs.at(index);
        in.SetType(CString(inputType));
        return in;
    }

    // Runs the input's menu (inside the host) with the cursor on the entry whose line 1 matches.
    THostMenu& Open(TInput& input, const wchar_t* entry = nullptr) {
        m_pHost = std::make_unique<THostMenu>(input);
        THostMenu& host = *m_pHost;
        panel().Start([&host] { return host.Run(); });
        if (entry) {
            EXPECT_TRUE(menuwalk::DownTo(panel(), entry)) << CString(entry).ToAnsi();
        }
        return host;
    }
    void Close() {
        for (int i = 0; i < 4 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // The entries from the current one to the end line.
    std::vector<std::wstring> Rest() { return menuwalk::Entries(panel()); }

    // Whether another thread could take the setup's write lock now.
    static bool SetupLockFree() {
        if (!::Setup.LockWrite(0)) return false;
        ::Setup.UnlockWrite();
        return true;
    }

    std::unique_ptr<THostMenu> m_pHost;
};

}  // namespace inputmenutest
