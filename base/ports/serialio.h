// Terminal output. SERIALIO writes text to a terminal on a port and lets the user steer it while it
// runs: ESC or Ctrl-C stops it, "M" switches to paged output, which stops after every 23 lines at
// "-- More --". SUPERIO can instead send the same output as a YMODEM file, zipped on the fly when
// asked, so that a long command output is saved on the user's computer.
#pragma once
#include <memory>

#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class CGenericPort;
class YMODEM;
class YZIP;

class UTILS_API SERIALIO {
public:
    static constexpr int PageLines = 23;
    static constexpr DWORD KeyWaitMs = 60000;

    SERIALIO(CGenericPort& port, bool paged);
    virtual ~SERIALIO();
    SERIALIO(const SERIALIO&) = delete;
    SERIALIO& operator=(const SERIALIO&) = delete;

    // All answer the writing flag: false once the output was stopped.
    virtual bool Write(const void* data, int length);
    bool Write(const CString& text);
    bool Write(const char* text);

protected:
    bool WriteMore(const void* data, int length);

    CGenericPort& m_Port;
    bool m_bPaged;
    bool m_bWriting = true;
    int m_Lines = 0;
    int m_Columns = 0;
};

class UTILS_API SUPERIO : public SERIALIO {
public:
    SUPERIO(CGenericPort& port, bool paged, bool ymodem, bool streaming, bool zip, const CString& fileName);
    // Ends the download: completes the archive, ends the file and the batch.
    ~SUPERIO() override;

    bool Write(const void* data, int length) override;
    bool Write(const CString& text) { return SERIALIO::Write(text); }
    bool Write(const char* text) { return SERIALIO::Write(text); }
    bool Write(char c) { return Write(&c, 1); }
    // Before the first write.
    void SetFileName(const CString& name) { m_FileName = name; }
    bool GetCancel();

private:
    CGenericPort& m_Port2;
    bool m_bStarted = false;
    CString m_FileName;
    std::unique_ptr<YZIP> m_pZip;
    std::unique_ptr<YMODEM> m_pTransfer;
    bool m_bStreaming;
};
