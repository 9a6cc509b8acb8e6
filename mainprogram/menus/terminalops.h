// "Terminal Operations": file exchanges with the terminal program connected to the front panel's
// terminal server, over that same connection by YMODEM. The menu is shown only when a terminal
// was active as the main menu built it.
//
// A transfer borrows the terminal's session: its thread pauses and the display lock is held
// (another terminal cannot take the display) from Begin to End; the End operations free the
// transfer and give the session back on every path. Each operation answers the transfer-ok
// flag, which every failure clears and which decides the final message.
#pragma once
#include "base/transfer/xmodem.h"
#include "base/values/ttime.h"
#include "frontpanel/displaymenu.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"

class TFPISession;

// The users file and the registry backup (it holds the internal login's secret), which never
// leave the station, whatever path names them.
bool IsWithheldFile(const CString& path);
class TUpgradeUnzip;

class TTerminalOperationsMenu : public TDisplayMenu {
public:
    TTerminalOperationsMenu();
    ~TTerminalOperationsMenu() override;

    void BuildMenu() override;
    // "Remove Upgrade Files" is shown only while the flash disk holds upgrade files.
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // ---- the transfer session ----
    // Borrows the session and prompts the terminal to receive; false (after "A terminal must" /
    // "start the transfer") without a terminal.
    bool BeginTerminalSend();
    // The YMODEM header of the first file (size 0: left out of the header).
    bool OpenTerminalSendFile(const CString& name, DWORD size);
    // Ends the file being sent and opens the next.
    bool NextTerminalSendFile(const CString& name, DWORD size);
    // Ends the last file and the batch (a failed batch is cancelled), gives the session back.
    bool EndTerminalSend();
    bool BeginTerminalReceive(const CString& prompt);
    // The handshake and the first header; false when the terminal itself waits to receive.
    bool OpenTerminalReceiveFile(CString& name, DWORD& size);
    // Ends the file being received and reads the next header; false at the end of the batch
    // (the flag unchanged) or when the file did not end properly (the flag cleared).
    bool NextTerminalReceiveFile(CString& name, DWORD& size);
    bool EndTerminalReceive();

    // The transfer under way (null outside one): the actions move the data with it.
    XMODEM* GetTransfer() { return m_pTransfer; }
    bool TransferOK() const { return m_bTransferOK; }

    // "Download log": the range dialog, then the CSV as one YMODEM file to the terminal.
    EDisplayEvents TerminalDownloadLog();
    // As the card download's progress; a front-panel key stops the export.
    static bool TerminalDownloadProgress(const TTime& time);

    // ---- the file actions ("Send" items receive at the station, "Get" items send from it) ----
    // The setup (exported to "\Flash Disk\<name>.ett.tmp", which stays) and the setup listing.
    EDisplayEvents SendSetupToTerminal();
    EDisplayEvents SendFormattedSetupToTerminal();
    // Every "\Flash Disk\*.bas" in one batch.
    EDisplayEvents SendBasicToTerminal();
    // One file chosen on the front panel; the users file and the registry backup are never sent.
    EDisplayEvents SendFileToTerminal();
    // One setup file, imported under the setup's write lock (recording stopped meanwhile).
    EDisplayEvents ReceiveSetupFromTerminal();
    // Programs (names ending in ".bas"), then Basic restarted; any files. A received name must be
    // one plain file name; each file replaces its destination only once it arrived whole.
    EDisplayEvents ReceiveBasicFromTerminal();
    EDisplayEvents ReceiveFilesFromTerminal();

    // "Upgrade Firmware": receives the upgrade archive (or re-applies the old upgrade), unpacks it
    // while it arrives, and runs the upgrade. The archive's files reach the flash disk's upgrade
    // folder only when the whole archive arrived whole.
    EDisplayEvents UpgradeFromTerminal();

private:
    bool Borrow(const CString& prompt, const wchar_t* line1, const wchar_t* line2);
    bool GiveBack();
    bool OpenSend(const CString& name, DWORD size);
    bool OpenReceive(CString& name, DWORD& size);
    void ToTerminal(const CString& text);

    bool m_bTransferOK = false;
    XMODEM_SOCKET* m_pTransfer = nullptr;
    TFPISession* m_pSession = nullptr;
    // Reads the archive from the transfer into the unpacker; false when it failed or was refused.
    bool ReceiveArchive(TUpgradeUnzip& unzip);

    // Sends the disk file under the name (the batch's first file, or the next one); a file that
    // cannot be opened sends nothing and sets the failure text.
    void SendDiskFile(const CString& path, const CString& name, bool first, CString& failure);
    // Writes the file being received into the open file; false when it did not arrive whole.
    bool ReceiveInto(CFile& out);
    // The texts of a receiving action.
    struct TReceiveTexts {
        const wchar_t* failure;
        const wchar_t* createError;
        const wchar_t* added;
        const wchar_t* renameError;
        const wchar_t* complete;
        const wchar_t* completeMany;
        bool basicOnly;
    };
    // Receives a batch into "\Flash Disk\"; the number of files that took their place.
    int ReceiveFiles(const TReceiveTexts& texts, EDisplayEvents& event);

    TDisplayItem* m_pDownloadLog = nullptr;
    TDisplayItem* m_pSendBasic = nullptr;
    TDisplayItem* m_pGetBasic = nullptr;
    TDisplayItem* m_pSendSetup = nullptr;
    TDisplayItem* m_pGetSetup = nullptr;
    TDisplayItem* m_pGetFormatted = nullptr;
    TDisplayItem* m_pSendFile = nullptr;
    TDisplayItem* m_pGetFile = nullptr;
    TDisplayItem* m_pRemoveUpgrade = nullptr;
    TDisplayItem* m_pUpgrade = nullptr;
};
