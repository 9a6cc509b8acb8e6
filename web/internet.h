// TInternet: the station's small HTTP server on port 80. Each connection carries one request:
// Basic's dynamic pages answer first; otherwise a GET is served from "\flash disk\web\", with the
// built-in page "weblog" of the latest readings, or with a short 404 body. Replies carry no
// status line (HTTP/0.9 style).
#pragma once
#include <string>

#include "internet_api.h"
#include "base/net/socketserver.h"

class INTERNET_API TInternet : public TSocketServer {
public:
    TInternet();
    ~TInternet() override;

    void OnAppInit();
    void OnAppExit();

    void ServerThread(TServerThread* thread, TSocket& socket) override;

    // Never set: no setting defines it.
    bool m_bDisabled = false;

    // One request on a connection, as read by ServerThread.
    bool HandleRequest(TSocket& socket, const std::string& request, const CString& peer);
    bool SendFile(TSocket& socket, const std::string& name);
    bool SendWebLog(TSocket& socket);
};

extern INTERNET_API TInternet Internet;

INTERNET_API LPCTSTR GetInternetPath();
INTERNET_API LPCTSTR GetInternetVersion();

namespace web {

constexpr int kWaitMs = 60000;
constexpr size_t kHeadLimit = 8192;    // request line and headers
constexpr size_t kBodyLimit = 65536;   // a POST's Content-Length body
constexpr size_t kPieceSize = 10240;
constexpr size_t kPathLimit = 259;

enum class TRequestState { NeedMore, Complete, TooLarge };

// Whether the bytes so far make a whole request: the request line alone when it has no "HTTP/"
// version, else the headers up to their blank line and, for a POST, the Content-Length body.
INTERNET_API TRequestState RequestState(const std::string& request);

enum class TReadResult { Request, Nothing, TooLarge };

// Reads one request, bounded by kWaitMs in all and by the size limits. A request cut by the
// time-out is handed on as it came; nothing read (or a peer that closed first) gives Nothing.
INTERNET_API TReadResult ReadRequest(TSocket& socket, std::string& request, int& lastResult);

// The method (to the first blank) and the name (to the next blank, without one leading "/").
INTERNET_API void SplitRequest(const std::string& request, std::string& method, std::string& name);

// "\flash disk\web\" and the name, cut to 259 characters, every character outside the allowed
// set turned into "!".
INTERNET_API std::string SanitizeFileName(const std::string& name);
// Cut to 64 characters; control and 8-bit characters become ".".
INTERNET_API std::string SanitizeForLog(const std::string& text);
// The board path of the file a sanitised path names, or false when it is refused: a ".."
// component, a NUL, or a place outside the web folder (symbolic links followed).
INTERNET_API bool ConfinedWebPath(const std::string& path, bool hasNul, CString& boardPath);
// "<", ">", "&" and '"' as entities.
INTERNET_API CString HtmlEscape(const CString& text);

}  // namespace web
