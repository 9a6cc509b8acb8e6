// The file actions of Terminal Operations: the setup, the setup listing, the Basic programs and
// any chosen file sent to the terminal program, and a setup (imported), Basic programs (Basic
// restarted) or any files received from it, all by YMODEM over the borrowed session.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/programfiles.h"
#include "mainprogram/menus/terminalops.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "setup/setup.h"
#include "setup/station.h"

namespace {

// Sent to the terminal as the receive session starts.
const wchar_t* const RECEIVE_PROMPT = L"Ready to receive YModem file(s) (press ESC to abort)\r\n";
// Each lock try in the setup wait lasts this long, so keys are polled between tries about ten
// times a second.
constexpr DWORD SETUP_LOCK_STEP_MS = 100;

bool Ends(EDisplayEvents event) { return MenuAnswer(event) != EDisplayEvents(0); }

// Case-insensitive, and needs at least one character before ".bas", so a name that is only ".bas"
// is refused.
bool EndsWithBas(const CString& name) {
    return name.GetLength() > 4 && name.Right(4).CompareNoCase(L".bas") == 0;
}

}  // namespace

// Both paths are mapped to host paths and compared exactly or by std::filesystem::equivalent, so
// another spelling of a withheld file also matches. An error in equivalent counts as no match. A
// path that can't be mapped is not withheld.
bool IsWithheldFile(const CString& path) {
    std::string host;
    if (!MapBoardPath(path.GetString(), host)) return false;
    for (const wchar_t* withheld : {TUsers::FileName, TUsers::OldFileName, REGISTRY_BACKUP_FILE}) {
        std::string other;
        if (!MapBoardPath(withheld, other)) continue;
        std::error_code ec;
        if (host == other || std::filesystem::equivalent(host, other, ec)) return true;
    }
    return false;
}

// ---- sending ----

void TTerminalOperationsMenu::SendDiskFile(const CString& path, const CString& name, bool first, CString& failure) {
    CFile in;
    // A withheld file fails exactly like one that can't be opened, with the same failure text.
    if (IsWithheldFile(path) || !in.Open(path, CFile::modeRead | CFile::shareDenyNone)) {
        m_bTransferOK = false;
        failure = L"Could not open file";
        return;
    }
    const DWORD size = static_cast<DWORD>(in.GetLength());
    // The first file opens the YMODEM batch and later ones continue it; if this call fails,
    // failure keeps the text the caller set.
    if (!(first ? OpenTerminalSendFile(name, size) : NextTerminalSendFile(name, size))) {
        m_bTransferOK = false;
        return;
    }
    char buffer[1024];
    try {
        // Reads 1024-byte blocks until end of file, a cancel seen on the transfer, or an earlier
        // failure. A read exception fails the transfer instead of leaving the method.
        while (m_bTransferOK) {
            const UINT n = in.Read(buffer, sizeof buffer);
            if (n == 0) break;
            m_pTransfer->WriteXmodem(buffer, n);
            if (m_pTransfer->GetCancel()) m_bTransferOK = false;
        }
    } catch (const CFileException&) {
        m_bTransferOK = false;
    }
}

EDisplayEvents TTerminalOperationsMenu::SendSetupToTerminal() {
    m_bTransferOK = true;
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    const CString name = Setup.GetStationSetupName();
    // Stays on the flash disk; the next export replaces it.
    const CString temp = FLASH_DISK_FOLDER + name + L".tmp";
    // A failed export shows its message before any terminal session is taken.
    if (!Setup.Export(temp))
        return MenuAnswer(ShowItemMessage(L"Unable to export the", L"setup for transfer.", L"SET to continue"));
    // Without the session nothing is shown here and the zero event is returned.
    if (!BeginTerminalSend()) return EDisplayEvents(0);
    CString failure = L"Get Setup failed!";
    SendDiskFile(temp, name, true, failure);
    EndTerminalSend();
    return MenuAnswer(m_bTransferOK ? dorsel.Message(name + L" sent", L"Get Setup complete")
                                    : dorsel.Message(name, failure));
}

EDisplayEvents TTerminalOperationsMenu::SendFormattedSetupToTerminal() {
    m_bTransferOK = true;
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    const CString name = Station.GetStationName() + L".txt";
    const CString temp = FLASH_DISK_FOLDER + name + L".tmp";
    if (!WriteSetupListingFile(temp))
        return MenuAnswer(ShowItemMessage(L"Unable to export the", L"setup for transfer.", L"SET to continue"));
    // Unlike the setup export, this temporary is deleted on every path once it was written.
    if (!BeginTerminalSend()) {
        DeleteFile(temp);
        return EDisplayEvents(0);
    }
    CString failure = L"Get Setup failed!";
    SendDiskFile(temp, name, true, failure);
    EndTerminalSend();
    DeleteFile(temp);
    return MenuAnswer(m_bTransferOK ? dorsel.Message(name + L" sent", L"Get Setup complete")
                                    : dorsel.Message(name, failure));
}

EDisplayEvents TTerminalOperationsMenu::SendBasicToTerminal() {
    m_bTransferOK = true;
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    // Programs are taken from the flash disk folder only, in sorted order.
    const TStringArray programs = SortedBasicPrograms(FLASH_DISK_FOLDER);
    if (programs.empty())
        return MenuAnswer(ShowItemMessage(L"There are no basic", L"files to send", L"SET to continue"));
    if (!BeginTerminalSend()) return EDisplayEvents(0);
    CString failure = L"Get Basic failed!", last;
    // Stops at the first failed file; last then names that file in the message.
    for (size_t i = 0; i < programs.size() && m_bTransferOK; ++i) {
        last = programs[i];
        // Only i == 0 opens the batch, so all programs go in one YMODEM session.
        SendDiskFile(FLASH_DISK_FOLDER + last, last, i == 0, failure);
    }
    EndTerminalSend();
    if (!m_bTransferOK) return MenuAnswer(dorsel.Message(last, failure));
    // One program is named in the message; several are counted, e.g. "3 files sent".
    if (programs.size() == 1) return MenuAnswer(dorsel.Message(last + L" sent", L"Get Basic complete"));
    return MenuAnswer(
        dorsel.Message(CString(WFormat(L"%d files sent", static_cast<int>(programs.size()))), L"Get Basic complete"));
}

EDisplayEvents TTerminalOperationsMenu::SendFileToTerminal() {
    m_bTransferOK = true;
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    CString path = FLASH_DISK_FOLDER;
    const EDisplayEvents chosen = dorsel.GetOpenFileNameW(path, L"*.*");
    if (chosen != SET) return MenuAnswer(chosen);
    if (!BeginTerminalSend()) return EDisplayEvents(0);
    const CString name = Path::GetFileName(path);
    CString failure = L"Get file failed!";
    SendDiskFile(path, name, true, failure);
    EndTerminalSend();
    return MenuAnswer(m_bTransferOK ? dorsel.Message(name + L" sent", L"Get file complete")
                                    : dorsel.Message(name, failure));
}

// ---- receiving ----

bool TTerminalOperationsMenu::ReceiveInto(CFile& out) {
    char buffer[1024];
    DWORD count = 0;
    try {
        while (m_bTransferOK) {
            // Each block's count bytes are written, including on the last call, before more being
            // false ends the loop.
            const bool more = m_pTransfer->ReadXmodem(buffer, sizeof buffer, count);
            if (count > 0) out.Write(buffer, count);
            if (!more) break;
        }
    } catch (const CFileException&) {
        m_bTransferOK = false;
        // A disk write failure cancels the YMODEM transfer so the sender stops.
        m_pTransfer->CancelXmodem();
    }
    // Only a file that ended with its end of file arrived whole.
    if (m_pTransfer->GetCancel() || !m_pTransfer->GetEOT()) m_bTransferOK = false;
    return m_bTransferOK;
}

int TTerminalOperationsMenu::ReceiveFiles(const TReceiveTexts& texts, EDisplayEvents& event) {
    event = EDisplayEvents(0);
    // Without the session no message is shown, event stays zero and no files are counted.
    if (!BeginTerminalReceive(RECEIVE_PROMPT)) return 0;
    CString name, failure = texts.failure;
    bool refused = false;
    int count = 0;
    DWORD size = 0;
    if (OpenTerminalReceiveFile(name, size)) {
        do {
            // A name from the terminal names one file of the flash disk, nothing else.
            if (!Path::IsPlainFileName(name) || (texts.basicOnly && !EndsWithBas(name))) {
                refused = true;
                m_bTransferOK = false;
                m_pTransfer->CancelXmodem();
                break;
            }
            const CString target = FLASH_DISK_FOLDER + name;
            // WriteFileWhole writes the file through a ".tmp" beside the target, with ReceiveInto
            // as the writer. notCreated and written are handled by name; any other result is an
            // error only if the data arrived whole.
            const EWholeWrite written =
                WriteFileWhole(target, L".tmp", false, [this](CFile& out) { return ReceiveInto(out); });
            // The temporary could not be made: the transfer is cancelled and no later file is
            // taken.
            if (written == EWholeWrite::notCreated) {
                m_bTransferOK = false;
                failure = L"Could not create";
                Report.Error(texts.createError, (target + L".tmp").GetString());
                m_pTransfer->CancelXmodem();
                break;
            }
            // Only files that arrived whole and took their place are counted.
            if (written == EWholeWrite::written) {
                ++count;
                Report.Status(texts.added, target.GetString());
            } else if (m_bTransferOK) {
                // Arrived whole, but could not take the destination's place.
                Report.Error(texts.renameError, target.GetString());
                m_bTransferOK = false;
            }
        } while (m_bTransferOK && NextTerminalReceiveFile(name, size));
    }
    EndTerminalReceive();
    // A refused name is reported first, then a failure, then one file by name, else a count. With
    // no file offered and no failure, the message reads "0 files received".
    if (refused)
        event = dorsel.Message(L"Invalid file name", name);
    else if (!m_bTransferOK)
        event = dorsel.Message(name, failure);
    else if (count == 1)
        event = dorsel.Message(name + L" received", texts.complete);
    else
        event = dorsel.Message(CString(WFormat(L"%d files received", count)), texts.completeMany);
    return count;
}

EDisplayEvents TTerminalOperationsMenu::ReceiveBasicFromTerminal() {
    m_bTransferOK = true;
    EDisplayEvents event = SetupRightsGate();
    if (!GatePassed(event)) return MenuAnswer(event);
    // Existing Basic programs may be deleted first; a failed deletion or an answer that ends the
    // run stops before receiving.
    if (!OfferBasicDeletion(L"Unable to delete Basic file: \"%s\"", event) || Ends(event)) return MenuAnswer(event);
    static const TReceiveTexts texts = {L"Send Basic failed!",
                                        L"Could not create Basic file: \"%s\"",
                                        L"User added Basic file: \"%s\"",
                                        L"Unable to add Basic file: \"%s\"",
                                        L"Get Basic complete",
                                        L"Get Basic complete",
                                        true};
    const int added = ReceiveFiles(texts, event);
    // Programs that arrived before a failure are on the disk: Basic must run them.
    if (added > 0) {
        // Basic is restarted whenever a program landed, even after a later failure; its message
        // replaces event only when event does not already end the run.
        const EDisplayEvents shown = RestartBasic(Ends(event));
        if (!Ends(event)) event = shown;
    }
    return MenuAnswer(event);
}

EDisplayEvents TTerminalOperationsMenu::ReceiveFilesFromTerminal() {
    m_bTransferOK = true;
    EDisplayEvents event = SetupRightsGate();
    if (!GatePassed(event)) return MenuAnswer(event);
    static const TReceiveTexts texts = {L"Send File failed!",
                                        L"Could not create File: \"%s\"",
                                        L"User transfered file: \"%s\"",
                                        L"Unable to transfer file: \"%s\"",
                                        L"Send File complete",
                                        L"Send file complete",
                                        false};
    // The count is not needed: the message left in event already reports it.
    ReceiveFiles(texts, event);
    return MenuAnswer(event);
}

EDisplayEvents TTerminalOperationsMenu::ReceiveSetupFromTerminal() {
    m_bTransferOK = true;
    EDisplayEvents event = SetupRightsGate();
    if (!GatePassed(event)) return MenuAnswer(event);
    // The setup arrives in one fixed temporary on the flash disk, deleted at the end whatever
    // happened.
    const CString temp = FLASH_DISK_FOLDER + Setup.GetStationSetupName() + L".tmp";
    CString name, failure = L"Send Setup failed!";
    event = EDisplayEvents(0);

    if (BeginTerminalReceive(RECEIVE_PROMPT)) {
        DWORD size = 0;
        if (OpenTerminalReceiveFile(name, size)) {
            DeleteFile(temp);
            CFile out;
            if (!out.Open(temp, CFile::modeCreate | CFile::modeWrite)) {
                m_bTransferOK = false;
                failure = L"Could not create";
                Report.Error(L"Could not create setup file: \"%s\"", temp.GetString());
                m_pTransfer->CancelXmodem();
            } else {
                ReceiveInto(out);
                // Abort closes the file without throwing, whether or not the data arrived whole.
                out.Abort();
            }
            if (!m_bTransferOK) Report.Warning(L"Failed receiving setup via Ymodem: \"%s\"", name.GetString());
        }
        // Only the first file is taken: a further one is cancelled, and fails the transfer.
        EndTerminalReceive();
    }
    if (!m_bTransferOK) {
        event = dorsel.Message(name, failure);
    } else {
        // Waits for the setup, staying responsive to CANCEL while another part holds it.
        const DWORD start = GetTickCount();
        dorsel.Write(L"Waiting for setup", L"CANCEL to abort");
        bool locked = false;
        while (!locked) {
            // Gives up with TIMEOUT once the display timeout has passed; the unsigned DWORD
            // difference stays correct across a GetTickCount wrap.
            if (GetTickCount() - start > dorsel.GetTimeout()) {
                event = TIMEOUT;
                break;
            }
            // Each try blocks at most 100 ms, then one key is polled without waiting.
            locked = Setup.LockWrite(SETUP_LOCK_STEP_MS);
            if (locked) break;
            const EDisplayEvents key = dorsel.Read(0);
            // Cancel, shutdown or the display being taken end the wait, and that event is
            // returned.
            if (key == CANCEL || key == APPSHUTDOWN || key == EVENT_DISPLAYTAKEN) {
                event = key;
                break;
            }
        }
        if (!locked) {
            m_bTransferOK = false;
            Report.Warning(L"User cancelled wait for the setup to be available, after downloading new setup: \"%s\"",
                           name.GetString());
        } else {
            const bool wasRunning = Engine.IsRunning();
            if (wasRunning) {
                dorsel.Write(L"Stopping recording...", L"Please wait");
                // Recording is stopped under the write lock before import, and restart is offered
                // only if it was running.
                Engine.Stop(false);
            }
            Report.Debug(L"File \"%s\" selected for import", name.GetString());
            dorsel.Write(L"Importing setup", L"Please wait...");
            if (!Setup.Import(temp)) {
                m_bTransferOK = false;
                event = dorsel.Message(L"Import setup failed!", L"See system.log");
            } else if (wasRunning) {
                event = dorsel.YesNo(L"Restart recording?");
                if (event == SET) {
                    dorsel.Write(L"Starting recording...", L"Please wait");
                    Engine.Start(false);
                }
            }
            // Released before the final message, so the setup is free while the user reads it.
            Setup.UnlockWrite();
            if (m_bTransferOK) {
                Report.Status(L"Imported new setup file via Ymodem: \"%s\"", name.GetString());
                // A restart answer that ended the run is passed on instead of the completion
                // message.
                if (!Ends(event)) event = dorsel.Message(name, L"Send Setup complete");
            }
        }
    }
    DeleteFile(temp);
    return MenuAnswer(event);
}
