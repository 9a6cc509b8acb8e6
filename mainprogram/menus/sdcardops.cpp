/*
 * Builds the SD Card Operations menu and runs its actions. BuildMenu creates the items and keeps a
 * pointer to each; OnSetSubItem compares the selected item with those pointers to pick the action.
 * Each action must first pass SetupRightsGate and returns its final event through MenuAnswer. Ends
 * uses MenuAnswer to decide whether a dialogue answer must stop an action at once.
 */
#include "mainprogram/menus/sdcardops.h"

#include "base/services/paths.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/programfiles.h"
#include "mainprogram/menus/stationsetup.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/files/cardvolume.h"
#include "platform/files/fileapi.h"
#include "platform/files/handleio.h"
#include "platform/kernel/handles.h"

namespace {
// The card's file system takes this as its first format option.
constexpr DWORD CARD_FORMAT_FIRST_OPTION = 0x101;

// True exactly when MenuAnswer would pass the event on, meaning the menu itself must react to it.
bool Ends(EDisplayEvents event) { return MenuAnswer(event) != EDisplayEvents(0); }
}  // namespace

TSDCardOperationsMenu::TSDCardOperationsMenu() { SetTitle(L"SD Card Operations"); }

void TSDCardOperationsMenu::BuildMenu() {
    auto add = [this](const wchar_t* name, const wchar_t* hint) {
        auto* item = new TDisplayItem(name, L"", hint);
        AddItem(*item);
        return item;
    };
    m_pUpgrade = add(L"Upgrade Firmware", L"Press SET to upgrade");
    m_pDownloadLog = add(L"Download log to card", L"Press SET to download");
    m_pWriteSetup = add(L"Write setup to card", L"Press SET to write");
    m_pReadSetup = add(L"Read setup from card", L"Press SET to read");
    m_pWriteBasic = add(L"Write basic to card", L"Press SET to write");
    m_pReadBasic = add(L"Read basic from card", L"Press SET to read");
    m_pFormat = add(L"Format SD card", L"Press SET to format");
}

void TSDCardOperationsMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    // Recomputed on every update, so the entry follows what is on the card at that moment.
    if (item && item == m_pUpgrade) item->m_bVisible = SDCardHasUpgrade();
    TDisplayMenu::UpdateItem(index);
}

EDisplayEvents TSDCardOperationsMenu::OnSetSubItem() {
    TDisplayItem* item = GetItem(m_nIndex);
    EDisplayEvents event;
    // A null item, or one that is not among the built pointers, goes to the base handler with no
    // display refresh.
    if (!item) return TDisplayMenu::OnSetSubItem();
    if (item == m_pUpgrade) event = PerformUpgrade();
    else if (item == m_pDownloadLog) event = DownloadLogToCard();
    else if (item == m_pWriteSetup) event = WriteSetupToFile();
    else if (item == m_pReadSetup) event = ReadSetupFromFile();
    else if (item == m_pWriteBasic) event = WriteBasicToCard();
    else if (item == m_pReadBasic) event = ReadBasicFromCard();
    else if (item == m_pFormat) event = FormatSDCard();
    else return TDisplayMenu::OnSetSubItem();
    // Refreshes only after one of this menu's own actions has run.
    UpdateDisplays();
    return event;
}

// ---- the actions ----

EDisplayEvents WriteBasicToCard() {
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    // The trailing backslash lets program names be appended directly below.
    const CString folder = CardModelFolder() + L"\\";
    // When this fails, the first copy fails.
    if (!Path::DirExists(folder)) CreateDirectory(folder, nullptr);

    const TStringArray programs = SortedBasicPrograms(FLASH_DISK_FOLDER);
    if (programs.empty()) return MenuAnswer(ShowItemMessage(L"There are no basic", L"files to write", L"SET to continue"));
    for (const CString& name : programs) {
        const CString target = folder + name;
        // The question is asked only when the card already holds a file of that name.
        if (Path::FileExists(target)) {
            const CString question = L"Overwrite " + name + L"?";
            const EDisplayEvents answer = dorsel.YesNo(question.GetString());
            if (Ends(answer)) return MenuAnswer(answer);
            // Any other answer skips only this program, and the loop goes on with the next.
            if (answer != SET) continue;
        }
        dorsel.Write(L"Writing:", name);
        // A failed copy leaves the card's file as it was, never a part of the new one.
        if (!CopyFileWhole(FLASH_DISK_FOLDER + name, target)) {
            const EDisplayEvents shown = ShowItemMessage(L"Write failed", target, L"SET to continue");
            if (Ends(shown)) return MenuAnswer(shown);
            // A failure that did not end the action stops the loop, but the completion message
            // below is still shown.
            break;
        }
    }
    return MenuAnswer(ShowItemMessage(L"Write basic has", L"completed.", L"SET to continue"));
}

EDisplayEvents ReadBasicFromCard() {
    EDisplayEvents event = SetupRightsGate();
    if (!GatePassed(event)) return MenuAnswer(event);
    // False means the deletion step ended the action, and event holds the answer to return.
    if (!OfferBasicDeletion(L"Unable to delete Basic file %s", event)) return MenuAnswer(event);
    if (Ends(event)) return MenuAnswer(event);

    CString folder = CardModelFolder() + L"\\";
    TStringArray programs = SortedBasicPrograms(folder);
    // The card's root is tried only when the model folder holds no programs.
    if (programs.empty()) {
        folder = L"\\SD Card\\";
        programs = SortedBasicPrograms(folder);
    }
    if (programs.empty()) return MenuAnswer(ShowItemMessage(L"There are no basic", L"files to read", L"SET to continue"));

    int copied = 0;
    event = EDisplayEvents(0);
    for (const CString& name : programs) {
        const CString question = L"Read " + name + L"?";
        const EDisplayEvents answer = dorsel.YesNo(question.GetString());
        if (Ends(answer)) {
            // An ending answer stops the loop, but programs already copied are still restarted
            // below.
            event = answer;
            break;
        }
        if (answer != SET) continue;
        dorsel.Write(L"Reading:", name);
        // Basic never finds half a program under its name.
        const CString target = FLASH_DISK_FOLDER + name;
        if (!CopyFileWhole(folder + name, target)) {
            event = ShowItemMessage(L"Read failed", target, L"SET to continue");
            break;
        }
        ++copied;
    }
    // Programs that arrived before a failure are new on the disk: Basic must run them.
    if (copied > 0) {
        // Quiet when the event ends the action, so the ending key is returned as it is; for
        // example, after two reads and then CANCEL, Basic restarts silently and CANCEL is
        // returned.
        const EDisplayEvents shown = RestartBasic(Ends(event));
        // Otherwise the restart message's answer replaces a non-ending one, such as the key that
        // closed "Read failed".
        if (!Ends(event)) event = shown;
    }
    return MenuAnswer(event);
}

EDisplayEvents FormatSDCard() {
    EDisplayEvents event = SetupRightsGate();
    if (!GatePassed(event)) return MenuAnswer(event);
    event = dorsel.YesNo(L"Are you sure?");
    // Only SET formats the card; any other answer is returned through MenuAnswer.
    if (event != SET) return MenuAnswer(event);
    dorsel.Write(L"Formatting SD Card", L"...");

    platform::UniqueHandle volume(
        CreateFile(L"\\SD CARD\\VOL:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume)
        return MenuAnswer(ShowItemMessage(L"Unable to open SD Card", L"volume to format.", L"SET to continue"));
    DWORD options[CARD_FORMAT_OPTIONS_SIZE / sizeof(DWORD)] = {CARD_FORMAT_FIRST_OPTION, 0, 0, 0};
    DWORD returned = 0;
    const bool formatted = DeviceIoControl(volume.get(), IOCTL_DISK_FORMAT_VOLUME, options, sizeof options, nullptr,
                                           0, &returned, nullptr) != FALSE;
    // The model folder is made again so that later writes to the card find it; a failure here is
    // not reported.
    if (formatted) CreateDirectory(CardModelFolder(), nullptr);
    event = ShowItemMessage(L"Formatting SD Card", formatted ? L"Completed." : L"Failed.", L"SET to continue");
    // The volume stays open until the result message has been answered.
    volume.reset();
    return MenuAnswer(event);
}
