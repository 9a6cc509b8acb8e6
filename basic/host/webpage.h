// Basic's part of the station's web server: the dynamic pages. A request whose path begins with
// "cgi-bin/" runs the public FUNCTION CGI_name, whose result is the reply; a public FUNCTION
// WEB_MANAGER sees every request first. The reply is a whole reply of the web protocol, or
// empty when the web server is to answer itself.
#pragma once
#include <string>
#include <vector>

#include "basic_api.h"
#include "base/values/data.h"
#include "platform/net/net.h"
#include "platform/text/strings.h"

// The CGI call a request asks for: the function's name and the decoded parameter values.
struct TBasicCgiCall {
    std::string function;
    std::vector<std::string> values;
};

// '+' as a blank, then each "%" with two hexadecimal digits as that byte, in one pass; any other
// "%" stays as it is.
BASIC_API std::string BasicUrlDecode(const std::string& value);
// The values of the name=value segments from start on, each ended by '&', until a segment
// without an '=' after its first character.
BASIC_API void BasicWebParameters(const std::string& text, size_t start, std::vector<std::string>& values);
// The CGI call of a request: GET (exactly) or POST (exactly) of a path that starts with
// "cgi-bin/" in any case; false for any other request.
BASIC_API bool BasicCgiRequest(const std::string& method, const std::string& path, const std::string& request,
                               TBasicCgiCall& call);

// Called by the web server for every request (a connection's socket, which stays the web
// server's); answers the reply, empty for none.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" BASIC_API TData HandleWebPage(SOCKET socket, const CString& peer, const TData& method, const CString& path,
                                         const TData& request);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
