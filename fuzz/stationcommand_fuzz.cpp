// Basic's station-command bridge on what it reads: any command line split into its word and
// arguments, and any reply message of the local BXP server collected into the reply text. The
// word comes back in lower case and the arguments without spaces at their ends; the reply text
// never holds more characters than the message has bytes.
// fuzz-links: Basic Utils
// fuzz-options: -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/values/bxpdata.h"
#include "basic/backend/stationcommand.h"
#include "platform/text/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    CString word, arguments;
    const int index = SplitStationCommand(CString(bytes.c_str(), static_cast<int>(bytes.size())), word, arguments);
    if (index >= BASIC_STATION_COMMANDS) std::abort();
    if (index >= 0 && word != g_BasicStationCommands[index]) std::abort();
    CString lower = word;
    lower.MakeLower();
    if (lower != word) std::abort();
    if (!arguments.IsEmpty() && (arguments[0] == L' ' || arguments[arguments.GetLength() - 1] == L' ')) std::abort();

    TData raw;
    raw.AddData(bytes.data(), static_cast<int>(bytes.size()));
    TBXPData message;
    message.Set(raw);
    message.Rewind();
    CString reply;
    AppendStationReply(message, reply);
    if (reply.GetLength() > static_cast<int>(size)) std::abort();
    return 0;
}
