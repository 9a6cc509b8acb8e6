/*
 * Builds the "I/O Modules" diagnostics list and one menu per module, each module menu keyed by a
 * serial number and finding its module again through FindBySerial under a TModListLock on every
 * refresh, SET or edit. TIOModulesMenu rebuilds its entries from the list's serial numbers and
 * appends a bus-reset item, whose SET goes to ResetModuleBus. A module menu whose module has left
 * the list flashes a message and queues LEFT presses to back out. EditModuleNumber reads the
 * module under the lock, runs the number editor unlocked, then locks again to check uniqueness and
 * write the number.
 */
#include "mainprogram/menus/iomodules.h"

#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"
#include "setupmenus/editprotocol.h"

namespace {

// Under the list lock: the first module with the serial number (exact), or null.
CIOMod* FindBySerial(const CString& serial) {
    // Linear scan in list order, so if two modules share a serial, the one with the lower index is
    // returned; callers take the lock first so the list cannot change during the scan or while
    // they use the result.
    const int count = IOModList.GetSize();
    for (int i = 0; i < count; ++i) {
        CIOMod& mod = IOModList.GetAt(i);
        if (mod.GetSerialNo() == serial) return &mod;
    }
    return nullptr;
}

// The list lock for one scope.
class TModListLock {
public:
    // Locks in the constructor and unlocks in the destructor, so every return inside a locked
    // block, including the early returns in EditModuleNumber, releases the lock.
    TModListLock() { IOModList.LockList(); }
    ~TModListLock() { IOModList.UnlockList(); }
    // Copying is deleted so that two objects can never unlock the same lock.
    TModListLock(const TModListLock&) = delete;
    TModListLock& operator=(const TModListLock&) = delete;
};

}  // namespace

// ---- TIOModuleMenu ----

TIOModuleMenu::TIOModuleMenu(const CString& serial) : m_strSerial(serial) {
    m_strEndText = L"End I/O Module";
    SetAlwaysBuild(true);
    // The serial number stands as the name until RefreshModuleDetails replaces it with the
    // module's description.
    m_strName = serial;
}

void TIOModuleMenu::BackOut(int count) {
    dorsel.MessageFlash(L"Module disconnected", L"Refreshing menu", -1);
    for (int i = 0; i < count; ++i) dorsel.Write(LEFT);
}

bool TIOModuleMenu::RefreshModuleDetails() {
    TModListLock lock;
    CIOMod* mod = FindBySerial(m_strSerial);
    if (!mod) return false;
    m_strName = mod->GetDescription();
    // The items stay null until BuildMenu creates them, so each one is checked before it is
    // filled.
    if (m_pSerialItem) m_pSerialItem->m_strValue = m_strSerial;
    // The address is cast to int for %d; for example, an address of 0x20 shows as "32".
    if (m_pAddressItem) m_pAddressItem->m_strValue.Format(L"%d", static_cast<int>(mod->GetAddress()));
    if (m_pNumberItem) m_pNumberItem->m_strValue.Format(L"%d", mod->GetModuleNumber());
    if (m_pTypeItem) m_pTypeItem->m_strValue = mod->GetTypeString();
    return true;
}

void TIOModuleMenu::UpdateText() {
    // UpdateText refreshes the menu's own line and backs out one level; UpdateItem below runs
    // while one of this menu's items shows and backs out two.
    if (!RefreshModuleDetails()) BackOut(1);
}

void TIOModuleMenu::BuildMenu() {
    m_pSerialItem = new TDisplayItem(L"Serial Number", L"", L"");
    m_pAddressItem = new TDisplayItem(L"Address", L"", L"");
    m_pNumberItem = new TDisplayItem(L"Module Number", L"", L"");
    m_pNumberItem->m_strHint = L"Press SET to change";
    m_pNumberItem->m_nNormalTime = 4000;
    m_pTypeItem = new TDisplayItem(L"Type String", L"", L"");
    AddItem(*m_pSerialItem);
    AddItem(*m_pAddressItem);
    AddItem(*m_pNumberItem);
    AddItem(*m_pTypeItem);
    // Fills the new items at once; if the module is already gone they stay blank, and the next
    // UpdateText or UpdateItem backs out.
    RefreshModuleDetails();
}

void TIOModuleMenu::UpdateItem(int /*index*/) {
    if (!RefreshModuleDetails()) BackOut(2);
}

EDisplayEvents TIOModuleMenu::OnSetSubItem() {
    // Only the module-number item is edited here; every other item takes the base SET.
    if (m_pNumberItem && GetItem(m_nIndex) == m_pNumberItem) return EditModuleNumber();
    return TDisplayMenu::OnSetSubItem();
}

EDisplayEvents TIOModuleMenu::EditModuleNumber() {
    CIODeviceType type;
    int own = 0;
    int proposal = 0;
    {
        TModListLock lock;
        CIOMod* mod = FindBySerial(m_strSerial);
        // The module has left the list, so there is nothing to edit, and the menu's next refresh
        // backs out.
        if (!mod) return EDisplayEvents(0);
        type = mod->GetDeviceType();
        own = mod->GetModuleNumber();
        proposal = own;
        // If another module of the same type already uses this number, the editor starts at the
        // lowest free number instead: own number 3 with 1, 2, 3, 3 in use proposes 4. With all
        // MAX_NUMBER numbers taken, the proposal stays the module's own number.
        bool shared = false;
        // Index 0 is unused so that numbers 1 to MAX_NUMBER index the array directly; numbers
        // outside that range are not marked.
        bool used[MAX_NUMBER + 1] = {};
        const int count = IOModList.GetSize();
        for (int i = 0; i < count; ++i) {
            CIOMod& other = IOModList.GetAt(i);
            // Numbers need to be unique only within one device type, so modules of other types are
            // skipped.
            if (other.GetDeviceType() != type) continue;
            const int n = other.GetModuleNumber();
            if (n >= 1 && n <= MAX_NUMBER) used[n] = true;
            if (n == own && other.GetSerialNo() != m_strSerial) shared = true;
        }
        if (shared) {
            for (int n = 1; n <= MAX_NUMBER; ++n) {
                if (!used[n]) {
                    proposal = n;
                    break;
                }
            }
        }
    }

    // The list stays free while the user edits: the bus manager and every reader go on.
    int number = proposal;
    const EDisplayEvents edited = dorsel.EditInt(number, L"Module Number", 2);
    if (edited != SET) return MenuAnswer(edited);
    // The range is checked before the lock is taken again, so an out-of-range entry never reaches
    // the module.
    if (number < 1 || number > MAX_NUMBER)
        return MenuAnswer(dorsel.Message(L"Num must be between", CString(WFormat(L"1 and %d, inclusive", MAX_NUMBER))));

    enum { kDone, kInUse, kNoConfirm } outcome = kDone;
    {
        // Found again: it may have gone or been renumbered meanwhile.
        TModListLock lock;
        CIOMod* mod = FindBySerial(m_strSerial);
        if (!mod) return EDisplayEvents(0);  // the menu backs out on its next refresh
        // A module of this type already holds the number. That is an error only when it is another
        // module; keeping the module's own number counts as done, without a write.
        if (IOModList.GetIOMod(type, number) != nullptr) {
            if (number != mod->GetModuleNumber()) outcome = kInUse;
        } else if (!mod->ChangeModuleNumber(static_cast<unsigned char>(number))) {
            outcome = kNoConfirm;
        }
    }
    // The messages are shown after the lock is released, so the list stays free while they wait
    // for a key.
    if (outcome == kInUse) return MenuAnswer(dorsel.Message(L"Num already in use", L"Must be unique"));
    if (outcome == kNoConfirm) return MenuAnswer(dorsel.Message(L"Module comm error!", L"Module connected?"));
    return EDisplayEvents(0);
}

// ---- TIOModulesMenu ----

TIOModulesMenu::TIOModulesMenu() {
    SetTitle(L"I/O Modules");
    m_strEndText = L"End I/O Modules";
    SetAlwaysBuild(true);
}

void TIOModulesMenu::UpdateText() { m_strName.Format(L"I/O Modules (%d)", IOModList.GetSize()); }

void TIOModulesMenu::BuildMenu() {
    {
        TModListLock lock;
        const int count = IOModList.GetSize();
        // Each entry keeps only a serial number, so the lock is held just while the serial numbers
        // are copied.
        for (int i = 0; i < count; ++i) AddItem(*new TIOModuleMenu(IOModList.GetAt(i).GetSerialNo()));
    }
    m_pResetItem = new TDisplayItem(L"Reset module bus", L"", L"Press SET to reset");
    AddItem(*m_pResetItem);
}

EDisplayEvents TIOModulesMenu::OnSetSubItem() {
    if (m_pResetItem && GetItem(m_nIndex) == m_pResetItem) return ResetModuleBus();
    return TDisplayMenu::OnSetSubItem();
}

EDisplayEvents ResetModuleBus() {
    // The recording state is read before PromptRecordingOff, which may stop recording, so that
    // after the reset the user is offered a restart only if recording was on.
    const bool recording = Engine.IsRunning();
    const EDisplayEvents off = PromptRecordingOff();
    // Any nonzero answer from the prompt ends the reset with that event.
    if (off != 0) return off;
    dorsel.MessageFlash(L"Display reset takes", L"about 10 secs.", 3000);
    dorsel.MessageFlash(L"Avoid buttons until", L"menu returns.", 3000);
    const EDisplayEvents answer = dorsel.YesNo(L"Continue with reset?", dorsel.GetTimeout());
    if (answer != SET) return MenuAnswer(answer);

    dorsel.Write(L"Resetting...", L"");
    // The display I/O is unloaded and the bus thread stopped before the module list is torn down.
    // The thread is restarted and given time before the list is rebuilt and the display I/O
    // reloaded. The three sleeps add up to 7000 ms.
    dorsel.UnloadDisplayIO();
    i2cMgr.StopThread();
    IOModList.OnAppExit();
    Sleep(1000);
    i2cMgr.StartThread();
    Sleep(4000);
    IOModList.OnAppInit();
    dorsel.LoadDisplayIO();
    Sleep(2000);
    dorsel.DisplayOn(true);

    EDisplayEvents restart = EDisplayEvents(0);
    if (recording) {
        restart = dorsel.YesNo(L"Turn rec on?", dorsel.GetTimeout());
        if (restart == SET) Engine.Start(true);
    }
    // Out of the module list, which is read afresh on the next entry. Queued after the question,
    // which would otherwise take it as its answer.
    dorsel.Write(LEFT);
    return MenuAnswer(restart);
}
