// TFTP: a File Transfer Protocol client in passive mode. It logs in on a control connection, sends
// commands and reads their replies, and moves files over passive data connections. Uploads go to
// a name with ".partial" appended and are renamed when complete; both directions can resume. The
// Ftp_ functions offer the same with the client as an opaque handle, for callers that look
// functions up by name.
//
// The data connection always goes to the control connection's peer: only the port is taken from
// the server's PASV reply. Arguments holding CR, LF or NUL are refused (the command fails).
#pragma once
#include <atomic>
#include <memory>

#include "utils_api.h"
#include "base/net/socket.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class CTcpPort;
class TData;

class UTILS_API TFTP {
public:
    enum TResult {
        Success = 0,
        CouldNotConnect = 1,
        CouldNotLogin = 2,
        FileDoesNotExist = 3,
        CommandDenied = 4,
        CouldNotRename = 5,
        CouldNotEstablishData = 6,
        CouldNotConnectData = 7,
        CouldNotStore = 8,
        CouldNotOpenSource = 9,
        CouldNotCreateDestination = 10,
        CouldNotReadSource = 11,
        CouldNotWriteDestination = 12,
        SendFailure = 13,
        NoSuccessReply = 14,
        Cancelled = 15,
        NotConnected = 16,
        InvalidHandle = 17,
    };
    static constexpr DWORD TimeoutMs = 90000;
    static constexpr size_t MaxLine = 1048576;

    TFTP(const CString& host, int port, const CString& user, const CString& password);
    ~TFTP();
    // Copies would share the control connection and the cancel event.
    TFTP(const TFTP&) = delete;
    TFTP& operator=(const TFTP&) = delete;

    TResult Connect();
    void Close();
    bool IsConnected();
    void SetFileType(const CString& type) { m_Type = type; }
    // From any thread: a running transfer stops before its next piece with Cancelled.
    void Cancel();
    DWORD GetBytesSent() const { return m_Sent; }
    DWORD GetBytesRetrieved() const { return m_Retrieved; }
    static const wchar_t* GetErrorStr(int result);

    TResult Put(const CString& local, const CString& remote, bool resume);
    TResult Get(const CString& remote, const CString& local, bool resume);
    TResult Store(const TData& data, const CString& remote);
    TResult Append(const TData& data, const CString& remote);

    bool ABOR();
    bool CDUP();
    bool QUIT();
    bool REIN();
    bool ACCT(const CString& arg);
    bool CWD(const CString& arg);
    bool DELE(const CString& arg);
    bool MKD(const CString& arg);
    bool RMD(const CString& arg);
    bool SMNT(const CString& arg);
    bool REST(DWORD offset);
    bool REN(const CString& from, const CString& to);
    bool SIZE(const CString& name, DWORD& size);
    bool HELP(const CString& arg, CString& reply);
    bool SITE(const CString& arg, CString& reply);
    bool STAT(const CString& arg, CString& reply);
    bool PWD(CString& reply);
    bool SYST(CString& reply);
    bool LIST(const CString& arg, CString& listing);
    bool NLST(const CString& arg, CString& listing);

    // A PASV reply's six numbers: the host they name and the port. False when fewer than six
    // numbers parse (the text before "(" may hold only spaces, letters, digits and dots).
    static bool ParsePasv(const CString& reply, CString& host, int& port);

    // The text of the last Ftp_ text query.
    CString m_TextResult;

protected:
    bool USER(const CString& user);
    bool PASS(const CString& password);
    bool TYPE(const CString& type);
    bool STOR(const CString& name);
    bool RETR(const CString& name);
    bool RNFR(const CString& name);
    bool RNTO(const CString& name);
    bool PASV(CString& reply);
    bool Command(const CString& command, const CString& argument, CString& reply);
    bool GETCMD(const CString& command, const CString& argument, CString& listing);
    bool LineInput(std::string& line);
    TResult EstablishDataChannel(TSocket& data);
    TResult SendPieces(TSocket& data, const BYTE* bytes, DWORD length);
    TResult SendBuffer(const TData& buffer, const CString& remote, bool append);
    static DWORD GetFileLen(const CString& path);
    static void SetTimeout(CTcpPort& port);

private:
    bool IsCancelled() const;

    TSocket m_Socket{TCPSocket};
    std::unique_ptr<CTcpPort> m_pPort;
    CString m_Host, m_User, m_Password;
    int m_Port;
    CString m_Type = L"I";
    HANDLE m_hCancel;
    // Read by other threads while a transfer runs (its progress).
    std::atomic<DWORD> m_Sent{0};
    std::atomic<DWORD> m_Retrieved{0};
};

// The client as a handle. A null handle gives InvalidHandle (17), false, 0 or an empty text; a
// client not connected gives NotConnected (16) for transfers and false, 0 or an empty text for
// the rest. A returned text stays valid until the next text query on the client.
using HFTP = void*;
extern "C" {
UTILS_API HFTP Ftp_Open(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password);
UTILS_API int Ftp_Close(HFTP ftp);
UTILS_API int Ftp_Connect(HFTP ftp);
UTILS_API bool Ftp_IsConnected(HFTP ftp);
UTILS_API void Ftp_Cancel(HFTP ftp);
UTILS_API void Ftp_SetFileType(HFTP ftp, const wchar_t* type);
UTILS_API DWORD Ftp_GetBytesSent(HFTP ftp);
UTILS_API DWORD Ftp_GetBytesRetrieved(HFTP ftp);
UTILS_API const wchar_t* Ftp_GetErrorStr(int result);
UTILS_API int Ftp_Put(HFTP ftp, const wchar_t* local, const wchar_t* remote, int resume);
UTILS_API int Ftp_Get(HFTP ftp, const wchar_t* remote, const wchar_t* local, int resume);
UTILS_API int Ftp_Store(HFTP ftp, const wchar_t* text, const wchar_t* remote);
UTILS_API int Ftp_Append(HFTP ftp, const wchar_t* text, const wchar_t* remote);
UTILS_API bool Ftp_ABOR(HFTP ftp);
UTILS_API bool Ftp_CDUP(HFTP ftp);
UTILS_API bool Ftp_QUIT(HFTP ftp);
UTILS_API bool Ftp_REIN(HFTP ftp);
UTILS_API bool Ftp_ACCT(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_CWD(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_DELE(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_MKD(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_RMD(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_SMNT(HFTP ftp, const wchar_t* arg);
UTILS_API bool Ftp_REST(HFTP ftp, DWORD offset);
UTILS_API bool Ftp_REN(HFTP ftp, const wchar_t* from, const wchar_t* to);
UTILS_API DWORD Ftp_SIZE(HFTP ftp, const wchar_t* name);
UTILS_API const wchar_t* Ftp_HELP(HFTP ftp, const wchar_t* arg);
UTILS_API const wchar_t* Ftp_SITE(HFTP ftp, const wchar_t* arg);
UTILS_API const wchar_t* Ftp_STAT(HFTP ftp, const wchar_t* arg);
UTILS_API const wchar_t* Ftp_LIST(HFTP ftp, const wchar_t* arg);
UTILS_API const wchar_t* Ftp_NLST(HFTP ftp, const wchar_t* arg);
UTILS_API const wchar_t* Ftp_PWD(HFTP ftp);
UTILS_API const wchar_t* Ftp_SYST(HFTP ftp);
}
