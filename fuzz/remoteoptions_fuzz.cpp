// Remote's option text (command line and "\flash disk\remote.opt") with its switches and port
// specifications, and the station file: any bytes give specifications of ports 0 to 19 in the
// order of their colons, each with a name and device built from its own fields, values of /T and
// /F that are pieces of the text, and a station name without control characters.
// fuzz-links: RemoteCore
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzzsupport.h"
#include "platform/files/boardpath.h"
#include "remote/startup/identity.h"
#include "remote/startup/options.h"
#include "remote/startup/portspecification.h"
#include "remote/startup/remoteapp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const CString options(fuzz::Text(bytes));

    int pos = 0, previous = 0;
    TPortSpec spec;
    CString name, device;
    int found = 0;
    while (NextPortSpec(options, pos, spec, name, device)) {
        FUZZ_CHECK(pos > previous && pos <= options.GetLength());
        FUZZ_CHECK(options[pos - 1] == L':');
        previous = pos;
        FUZZ_CHECK(spec.PortNumber >= 0 && spec.PortNumber <= MAX_SPEC_PORT);
        FUZZ_CHECK(spec.ReplyTimeoutMs >= 0 && spec.WaitTimeoutMs >= 0 && spec.KeyDelayMs >= 0);
        FUZZ_CHECK(name == CString(WFormat(L"%s%d:%d", spec.Kind.GetString(), spec.PortNumber, spec.BaudRate)));
        FUZZ_CHECK(device == CString(WFormat(L"COM%d:", spec.PortNumber)));
        FUZZ_CHECK(++found <= options.GetLength());
    }
    for (const TPlannedSession& p : PlanPortSessions(options, true)) FUZZ_CHECK(p.spec.PortNumber != 1);

    for (const wchar_t* sw : {L"/T", L"/F"}) {
        CString value;
        if (GetOptionValue(options, sw, value)) FUZZ_CHECK(options.Find(value) >= 0);
    }
    ParseOptions(options);

    // The same bytes as the station file: its first line, when not empty, names the station.
    std::string host;
    if (MapBoardPath(L"\\flash disk\\station.dat", host)) {
        std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
        const CString before = StationNameCopy();
        ReadStationFile();
        const CString after = StationNameCopy();
        for (int i = 0; i < after.GetLength(); ++i) FUZZ_CHECK(after[i] >= 32);
        if (bytes.empty() || static_cast<unsigned char>(bytes[0]) < 32 || static_cast<unsigned char>(bytes[0]) >= 128)
            FUZZ_CHECK(after == before);
    }
    return 0;
}
