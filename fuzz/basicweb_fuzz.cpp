// A web request from any peer through the dynamic pages: the method and path as the web server
// takes them from the first line, the CGI split (function name, parameters of the path or of a
// POST body) and the URL decoding, then the look-up of the function in an empty run-time (none is
// found). A decoded value is never longer than its text and the name always starts with "CGI_".
// fuzz-links: Basic Utils
// fuzz-options: -max_len=4096
#include <string>
#include <vector>

#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/host/basic.h"
#include "basic/host/webpage.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    // As the web server splits the first line.
    const size_t lineEnd = std::min(request.find("\r\n"), request.size());
    const std::string line = request.substr(0, lineEnd);
    const size_t blank = line.find(' ');
    const std::string method = line.substr(0, blank);
    std::string path;
    if (blank != std::string::npos) {
        const size_t second = line.find(' ', blank + 1);
        path = line.substr(blank + 1, second == std::string::npos ? std::string::npos : second - blank - 1);
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
    }

    TBasicCgiCall call;
    if (BasicCgiRequest(method, path, request, call)) {
        FUZZ_CHECK(call.function.rfind("CGI_", 0) == 0);
        size_t total = 0;
        for (const std::string& v : call.values) total += v.size();
        FUZZ_CHECK(total <= request.size());
        TBasicValue locals;
        locals.SetArray();
        for (size_t i = 0; i < call.values.size() && i < 64; ++i)
            locals.Element(static_cast<int>(i) + 2)->SetString(TData(call.values[i].data(), static_cast<int>(call.values[i].size())));
        int error = 0;
        TBasic::GetRuntime().CallFunction(error, CString(fuzz::Text(call.function).c_str()), locals, TTime());
        FUZZ_CHECK(error == BASIC_ERR_FUNCTION_NOT_FOUND);
    }
    FUZZ_CHECK(BasicUrlDecode(request).size() <= request.size());

    // Basic has no programs: the web server answers itself.
    const TData reply = HandleWebPage(INVALID_SOCKET, CString(L"127.0.0.1"), TData(method.data(), static_cast<int>(method.size())),
                                      CString(fuzz::Text(path).c_str()), TData(request.data(), static_cast<int>(size)));
    FUZZ_CHECK(reply.IsEmpty());
    return 0;
}
