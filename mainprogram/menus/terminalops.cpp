/*
 * Runs the "Terminal Operations" front-panel menu, where each item's SET starts an action that
 * exchanges files with the connected terminal program by YMODEM. Every action follows one order.
 * Borrow opens the active session and wraps its socket in an XMODEM_SOCKET. The Open and Next
 * calls then move through the batch one file at a time, and the End calls close or cancel the
 * batch before GiveBack frees the transfer and closes the session. m_bTransferOK is the shared
 * outcome: each action sets it true, any failing step clears it, and GiveBack returns it. The
 * upgrade action unpacks the received archive as it arrives and keeps its files only after a whole
 * batch.
 */
#include "mainprogram/menus/terminalops.h"

#include <cstring>

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/fpiserver.h"
#include "logs/logmanager/logdesc.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/files/fileapi.h"

namespace {
// Abort flag shared between the static progress callback and TerminalDownloadLog; it is reset
// before each export and read afterwards to choose "Download aborted".
bool g_bTerminalAborted = false;

// The name as the 8-bit text of a YMODEM header.
void ToHeaderName(const CString& name, char (&buffer)[XMODEM::NameSize]) {
    const std::string text = name.ToAnsi();
    // Zero-filling first and copying at most NameSize-1 bytes keeps the header NUL-terminated; a
    // longer name keeps only its first NameSize-1 bytes.
    std::memset(buffer, 0, sizeof buffer);
    std::strncpy(buffer, text.c_str(), sizeof buffer - 1);
}
}  // namespace

TTerminalOperationsMenu::TTerminalOperationsMenu() {
    SetTitle(L"Terminal Operations");
    // Visibility is decided once, when the menu is constructed, from whether a terminal is active.
    m_bVisible = dorsel.IsTerminalActive();
}

TTerminalOperationsMenu::~TTerminalOperationsMenu() {
    // A transfer never outlives its action; this only guards the session.
    if (m_pTransfer || m_pSession) GiveBack();
}

void TTerminalOperationsMenu::BuildMenu() {
    // The application name returned here is appended to the labels of the send and get items.
    const CString model = API_GetApp();
    // Each item is allocated, registered with AddItem and returned, so the member pointers can
    // identify the chosen item in OnSetSubItem by identity.
    auto add = [this](const CString& name, const wchar_t* hint) {
        auto* item = new TDisplayItem(name, L"", hint);
        AddItem(*item);
        return item;
    };
    m_pDownloadLog = add(L"Download log", L"Press SET to download");
    m_pSendBasic = add(L"Send Basic to " + model, L"Press SET to send");
    m_pGetBasic = add(L"Get Basic from " + model, L"Press SET to get");
    m_pSendSetup = add(L"Send setup to " + model, L"Press SET to send");
    m_pGetSetup = add(L"Get setup from " + model, L"Press SET to get");
    m_pGetFormatted = add(L"Get formatted setup", L"Press SET to get");
    m_pSendFile = add(L"Send file to " + model, L"Press SET to send");
    m_pGetFile = add(L"Get file from " + model, L"Press SET to get");
    m_pRemoveUpgrade = add(L"Remove Upgrade Files", L"Press SET to clean");
    m_pUpgrade = add(L"Upgrade Firmware", L"Press SET to upgrade");
}

void TTerminalOperationsMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    // Only the remove item's visibility is recomputed, on every update, before the base class
    // handles the item.
    if (item && item == m_pRemoveUpgrade) item->m_bVisible = FlashDiskHasUpgrade();
    TDisplayMenu::UpdateItem(index);
}

EDisplayEvents TTerminalOperationsMenu::OnSetSubItem() {
    TDisplayItem* item = GetItem(m_nIndex);
    EDisplayEvents event;
    // With no item at the current index, the base class handles SET.
    if (!item) return TDisplayMenu::OnSetSubItem();
    // Labels are from the terminal's point of view, so "Send ... to" items run a Receive action at
    // the station and "Get ... from" items run a Send action; an unmatched item goes to the base
    // class without a redraw.
    if (item == m_pDownloadLog) event = TerminalDownloadLog();
    else if (item == m_pSendBasic) event = ReceiveBasicFromTerminal();
    else if (item == m_pGetBasic) event = SendBasicToTerminal();
    else if (item == m_pSendSetup) event = ReceiveSetupFromTerminal();
    else if (item == m_pGetSetup) event = SendSetupToTerminal();
    else if (item == m_pGetFormatted) event = SendFormattedSetupToTerminal();
    else if (item == m_pSendFile) event = ReceiveFilesFromTerminal();
    else if (item == m_pGetFile) event = SendFileToTerminal();
    else if (item == m_pRemoveUpgrade) event = PromptRemoveUpgradeFiles();
    else if (item == m_pUpgrade) event = UpgradeFromTerminal();
    else return TDisplayMenu::OnSetSubItem();
    // Redrawn after every action, so UpdateItem can re-evaluate things such as the remove item's
    // visibility after the action changed the flash disk.
    UpdateDisplays();
    return event;
}

// ---- the session ----

void TTerminalOperationsMenu::ToTerminal(const CString& text) {
    // Text is dropped while no session is borrowed.
    if (m_pSession) m_pSession->Write(text);
}

bool TTerminalOperationsMenu::Borrow(const CString& prompt, const wchar_t* line1, const wchar_t* line2) {
    // Resetting first keeps an earlier failure from carrying over; a missing session clears the
    // flag again below.
    m_bTransferOK = true;
    m_pSession = dorsel.GetFpiServer().OpenActiveSession();
    if (!m_pSession) {
        dorsel.MessageFlash(L"A terminal must", L"start the transfer", -1);
        m_bTransferOK = false;
        return false;
    }
    // The transfer runs over the session's own socket and belongs to this menu until GiveBack
    // deletes it.
    m_pTransfer = new XMODEM_SOCKET(m_pSession->m_Socket);
    // The cursor goes to column 1, row 20, and the screen is cleared from there down before the
    // prompt; GiveBack clears the same region.
    ToTerminal(m_pSession->GotoXY(1, 20) + m_pSession->ClrEos() + prompt);
    dorsel.Write(line1, line2);
    return true;
}

// Also works when nothing was borrowed: deleting a null transfer does nothing and the session
// branch is skipped. The returned flag is the End operations' result.
bool TTerminalOperationsMenu::GiveBack() {
    delete m_pTransfer;
    m_pTransfer = nullptr;
    if (m_pSession) {
        ToTerminal(m_pSession->GotoXY(1, 20) + m_pSession->ClrEos());
        dorsel.GetFpiServer().CloseActiveSession(m_pSession);
    }
    m_pSession = nullptr;
    return m_bTransferOK;
}

bool TTerminalOperationsMenu::BeginTerminalSend() {
    return Borrow(L"Ready to send YModem file(s) (press ESC to abort)\r\n", L"Sending files to",
                  L"terminal with Ymodem");
}

bool TTerminalOperationsMenu::OpenSend(const CString& name, DWORD size) {
    dorsel.Write(L"Sending...", name);
    char header[XMODEM::NameSize];
    ToHeaderName(name, header);
    // The open's result becomes the batch outcome.
    m_bTransferOK = m_pTransfer->OpenXmodem(true, true, true, true, false, false, header, size);
    return m_bTransferOK;
}

bool TTerminalOperationsMenu::OpenTerminalSendFile(const CString& name, DWORD size) {
    // The assignment returns false and also records the failure.
    if (!m_pTransfer) return m_bTransferOK = false;
    return OpenSend(name, size);
}

bool TTerminalOperationsMenu::NextTerminalSendFile(const CString& name, DWORD size) {
    if (!m_pTransfer) return m_bTransferOK = false;
    // A failed file end clears the flag but the file is still closed; a cancel from the other side
    // also clears it, and only then is the next file opened.
    if (!m_pTransfer->WriteXmodemEnd()) m_bTransferOK = false;
    m_pTransfer->CloseXmodem(false);
    if (m_pTransfer->GetCancel()) m_bTransferOK = false;
    if (!m_bTransferOK) return false;
    return OpenSend(name, size);
}

bool TTerminalOperationsMenu::EndTerminalSend() {
    if (m_pTransfer) {
        // A failed batch (perhaps before any file was opened) is only cancelled.
        if (m_bTransferOK && !m_pTransfer->WriteXmodemEnd()) m_bTransferOK = false;
        m_pTransfer->CloseXmodem(true);
        // The terminal program must stop waiting for a batch that failed.
        if (!m_bTransferOK)
            m_pTransfer->CancelXmodem();
        else if (m_pTransfer->GetCancel())
            m_bTransferOK = false;
    }
    return GiveBack();
}

bool TTerminalOperationsMenu::BeginTerminalReceive(const CString& prompt) {
    return Borrow(prompt, L"Receiving files from", L"terminal with Ymodem");
}

// InitiateXmodem reports the other side's direction and the negotiated CRC and 1K modes; a failed
// handshake, or sending reported true, gives false before any header is read.
bool TTerminalOperationsMenu::OpenReceive(CString& name, DWORD& size) {
    bool sending = false, crc = true, oneK = true;
    if (!m_pTransfer->InitiateXmodem(false, false, sending, crc, oneK) || sending) return false;
    // The header is zeroed so the name read into it ends in NUL, and size is zeroed before the
    // header fills it.
    char header[XMODEM::NameSize] = {};
    size = 0;
    if (!m_pTransfer->OpenXmodem(false, crc, oneK, true, false, false, header, size)) return false;
    name = CString(header);
    dorsel.Write(L"Receiving...", name);
    return true;
}

bool TTerminalOperationsMenu::OpenTerminalReceiveFile(CString& name, DWORD& size) {
    // A flag already cleared earlier also yields false, even when this open succeeds.
    if (!m_pTransfer || !OpenReceive(name, size)) m_bTransferOK = false;
    return m_bTransferOK;
}

bool TTerminalOperationsMenu::NextTerminalReceiveFile(CString& name, DWORD& size) {
    if (!m_pTransfer) return m_bTransferOK = false;
    // A file that did not end properly clears the flag. Otherwise the file is closed and the next
    // header is read, and a false from OpenReceive leaves the flag unchanged.
    if (!m_pTransfer->ReadXmodemEnd()) return m_bTransferOK = false;
    if (!m_bTransferOK) return false;
    m_pTransfer->CloseXmodem(false);
    // A refused handshake or the empty header: the batch has ended (a cancel is caught at the end).
    return OpenReceive(name, size);
}

bool TTerminalOperationsMenu::EndTerminalReceive() {
    if (m_pTransfer) {
        // A failed batch is cancelled so the terminal stops. A cancel from the other side turns an
        // otherwise good batch into a failure.
        m_pTransfer->CloseXmodem(true);
        if (!m_bTransferOK)
            m_pTransfer->CancelXmodem();
        else if (m_pTransfer->GetCancel())
            m_bTransferOK = false;
    }
    return GiveBack();
}

// ---- the log over the terminal ----

bool TTerminalOperationsMenu::TerminalDownloadProgress(const TTime& time) {
    // Static, so it can be passed to ExportLog as a plain function pointer; it reaches the abort
    // state through the file-scope flag.
    return ShowDownloadProgress(time, g_bTerminalAborted);
}

EDisplayEvents TTerminalOperationsMenu::TerminalDownloadLog() {
    m_bTransferOK = true;
    CLogDesc* log = nullptr;
    TTime start, end;
    const EDisplayEvents event = SelectDownloadRange(log, start, end);
    // Any answer other than SET, or no chosen log, ends the action with the dialog's answer.
    if (event != SET || !log) return MenuAnswer(event);
    const CString name = DownloadBaseName(*log) + L".csv";
    // Borrow has already flashed the no-terminal message.
    if (!BeginTerminalSend()) return EDisplayEvents(0);
    bool exported = false;
    g_bTerminalAborted = false;
    // Size 0 because the CSV length is not known before the export streams it into the transfer.
    if (OpenTerminalSendFile(name, 0))
        exported = log->ExportLog(name, 0, CLogDesc::NO_CONNECTION, start, end, &TerminalDownloadProgress,
                                  m_pTransfer);
    // Always runs, even when the open failed, so the session is given back.
    EndTerminalSend();
    // Checked in order: an abort wins over a failure, and an export that succeeded still counts as
    // failed when the batch end cleared the flag.
    const wchar_t* outcome = g_bTerminalAborted                  ? L"Download aborted"
                             : !exported || !m_bTransferOK       ? L"Download failed!"
                                                                 : L"Download complete";
    return MenuAnswer(dorsel.Message(name, outcome));
}

// ---- the upgrade archive from the terminal ----

bool TTerminalOperationsMenu::ReceiveArchive(TUpgradeUnzip& unzip) {
    // Nothing is read unless staging can begin.
    if (!unzip.BeginStaging()) return false;
    char buffer[1024];
    DWORD count = 0;
    bool more = false, done = false;
    unsigned long result = 0;
    for (bool going = true; going;) {
        // ReadXmodem returns false at the end of the file, but the bytes of that last call are
        // still unpacked, because count is checked before the loop condition.
        going = m_pTransfer->ReadXmodem(buffer, sizeof buffer, count);
        if (count) result = unzip.Unpack(buffer, count, more, done);
        while (result == 0 && more && !unzip.HasError()) result = unzip.Unpack(nullptr, 0, more, done);
        if (result != 0 || unzip.HasError()) {
            // Cancelling makes the terminal stop sending an archive that can no longer be
            // unpacked.
            m_pTransfer->CancelXmodem();
            return false;
        }
    }
    // An archive cut before its central directory is no archive.
    return !m_pTransfer->GetCancel() && unzip.Complete();
}

EDisplayEvents TTerminalOperationsMenu::UpgradeFromTerminal() {
    m_bTransferOK = true;
    const EDisplayEvents gate = SetupRightsGate();
    // Without the rights the gate's answer ends the action.
    if (!GatePassed(gate)) return MenuAnswer(gate);
    CString name = L"Zavo_vx.x.x.zip", failure;
    bool reapply = false;
    if (FlashDiskHasUpgrade()) {
        const EDisplayEvents answer = dorsel.YesNo(
            L"Files from a previous upgrade are present on the system, would you like to re-apply the old upgrade?");
        reapply = answer == SET;
        // Yes re-applies the old files. Another answer returns when MenuAnswer turns it into a
        // nonzero event, and otherwise falls through to a fresh reception.
        if (!reapply && MenuAnswer(answer) != EDisplayEvents(0)) return MenuAnswer(answer);
    }
    if (!reapply) {
        // Old upgrade files are removed before a new archive is received.
        RemoveUpgradeFiles();
        dorsel.Write(L"Upgrade Firmware", L"(receiving...)");
        if (BeginTerminalReceive(L"Ready to receive Firmware Upgrade ZIP Archive (Zavo_vx.x.x.zip)\r\n"
                                 L"Send it now using YModem (press ESC to abort)\r\n")) {
            failure = L"Upgrade failed!";
            DWORD size = 0;
            // Declared outside the file branch, so Commit or Discard runs even when no file header
            // arrived.
            TUpgradeUnzip unzip;
            if (OpenTerminalReceiveFile(name, size)) {
                const CString logPath = FLASH_UPGRADE_FOLDER + name;
                // The extension test ignores case, and a name shorter than four characters, such
                // as "a.z", is rejected.
                if (name.GetLength() < 4 || name.Right(4).CompareNoCase(L".zip") != 0) {
                    Report.Warning(L"Firmware upgrade file should be in .zip format: \"%s\"", logPath.GetString());
                    failure = L"expected .Zip format";
                    m_bTransferOK = false;
                } else {
                    // The upgrade folder is created if missing, before unpacking starts.
                    if (!Path::DirExists(FLASH_UPGRADE_FOLDER)) CreateDirectory(FLASH_UPGRADE_FOLDER, nullptr);
                    if (!ReceiveArchive(unzip)) m_bTransferOK = false;
                    if (!m_bTransferOK || m_pTransfer->GetCancel())
                        Report.Error(L"Unable to transfer upgrade file: \"%s\"", logPath.GetString());
                    else
                        Report.Status(L"User transferred upgrade file: \"%s\"", logPath.GetString());
                }
            }
            // The session is given back before the staged files are committed.
            EndTerminalReceive();
            // Only a whole batch puts the archive's files in place; anything else leaves none.
            if (!m_bTransferOK || !unzip.Commit()) {
                unzip.Discard();
                m_bTransferOK = false;
            }
        }
    }
    // The re-apply path gets here with the flag still true from the start and runs the upgrade
    // without receiving anything.
    if (m_bTransferOK) return MenuAnswer(PerformUpgrade());
    return MenuAnswer(dorsel.Message(name, failure));
}
