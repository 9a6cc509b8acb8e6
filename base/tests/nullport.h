// A port with nothing behind it: reads find nothing, writes are taken, line calls do nothing.
// Scripted ports of the tests and the fuzz targets override what they drive.
#pragma once
#include "base/ports/genericport.h"

// Each override gives the neutral answer: reads get false or zero bytes, writes report success,
// and line and state calls return 0 without doing anything. A scripted port derives from it and
// overrides only the calls it drives.
class NullPort : public CGenericPort {
public:
    bool CloseComm() override { return true; }
    bool OpenComm() override { return true; }
    bool IsOpen() override { return true; }
    int ResetWake() override { return 0; }
    // false means no character is waiting, so a reader sees empty input and does not block.
    bool GetChar(wchar_t*) override { return false; }
    bool GetChar(unsigned char*) override { return false; }
    int GetStr(wchar_t*, int) override { return 0; }
    int GetStr(unsigned char*, int) override { return 0; }
    int Get(void*, int, ULONG) override { return 0; }
    int Get(void*, int) override { return 0; }
    bool Put(const void*, int) override { return true; }
    bool Put(const void*, int, ULONG) override { return true; }
    bool PutAndWait(const void*, int) override { return true; }
    bool PutAndWait(const void*, int, ULONG) override { return true; }
    bool PutChar(wchar_t) override { return true; }
    bool PutChar(unsigned char) override { return true; }
    bool PutStr(CString) override { return true; }
    bool PutStr(wchar_t*, int) override { return true; }
    bool PutStr(const unsigned char*, int) override { return true; }
    using CGenericPort::PutStr;
    // Zero bytes waiting agrees with GetChar and Get finding nothing.
    int NumberBytesInputBuffer() override { return 0; }
    bool KeyPressed() override { return false; }
    void FlushInput() override {}
    void WaitOnRx() override {}
    void WaitForTxEmpty(wchar_t) override {}
    void WaitForTxEmpty() override {}
    int SetCommState(DCB*) override { return 0; }
    int GetCommState(DCB*) override { return 0; }
    int SetCommMask(ULONG) override { return 0; }
    int GetCommMask(ULONG*) override { return 0; }
    int EscapeCommFunction(ULONG) override { return 0; }
    int SetCommBreak() override { return 0; }
    int ClearCommBreak() override { return 0; }
    int GetCommModemStatus(ULONG*) override { return 0; }
    int WaitCommEvent(ULONG*) override { return 0; }
};
