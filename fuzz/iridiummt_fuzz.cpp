// What the Iridium modem hands over from the satellite network: a mobile-terminated message as
// +SBDRB delivers it (the echo, 2-byte length, the bytes, 2-byte checksum, OK), and the
// system-time answer to "AT-MSSTM" from which the station clock is set. The first byte chooses
// which. A message that checks is cut at its first zero byte and its lines run as commands:
// passwords stripped, the three Iridium words with their date and number arguments (epochs in
// the registry), the rest on a recording command line. Nothing crashes; a message is taken only
// whole and with its checksum over every byte, a count only from 1 to 8 characters; no line
// runs without its password's level, and the words never reach the command line.
// fuzz-links: Iridium Telemetry Coms Engine Station Utils Platform
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "iridium/iridium.h"

namespace {

const CString kSetup = L"Sx";
const CString kData = L"Dx";

class Device : public TIridium {
public:
    Device() : TIridium(2) {
        SetupPassword = kSetup;
        DataPassword = kData;
        // Replies are not sent: the device is off.
        Enabled = false;
    }
    using TIridium::ProcessMT;
    std::vector<std::pair<CString, CString>> runs;

protected:
    int RunStationCommand(const CString& line, const CString& user, CString& reply, int, unsigned long) override {
        runs.emplace_back(user, line);
        reply = L"done\x03";
        return 0;
    }
};

void CheckMT(const std::string& rest) {
    static Device device;
    if (rest.size() < 2) return;
    const int n = ((static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1])) % (TIridium::MAX_MT_BUFFER + 1);
    const std::string bytes = rest.substr(2);
    const TData answer(bytes.data(), static_cast<int>(bytes.size()));
    CString message;
    unsigned received = 0, computed = 0;
    const bool good = TIridium::ReadMTAnswer(answer, n, message, received, computed);
    if (bytes.size() < static_cast<size_t>(n) + 19) {
        FUZZ_CHECK(!good);
        return;
    }
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<uint8_t>(bytes[11 + i]);
    FUZZ_CHECK(computed == (sum & 0xFFFF));
    FUZZ_CHECK(good == (received == computed));
    FUZZ_CHECK(message.GetLength() <= n && message.Find(L'\0') < 0);
    if (!good) return;

    device.runs.clear();
    device.ProcessMT(message);
    for (const auto& [user, line] : device.runs) {
        FUZZ_CHECK(user == L"IridiumSetup2" || user == L"IridiumData2");
        FUZZ_CHECK(line.GetLength() >= 2 && line[0] == L'!' && line[line.GetLength() - 1] == L'\r');
        CString argument;
        // The words never reach the command line.
        FUZZ_CHECK(TIridium::FindIridiumWord(line, argument) == TIridium::wordNone);
    }
    CString upper = message;
    upper.MakeUpper();
    for (const auto& [user, line] : device.runs) {
        // A level only through its own password.
        CString password = user == L"IridiumSetup2" ? kSetup : kData;
        password.MakeUpper();
        FUZZ_CHECK(upper.Find(password) >= 0);
    }
    FUZZ_CHECK(device.GetCmdHistory().size() <= static_cast<size_t>(TIridium::MAX_CMD_HISTORY));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        const CString reply(fuzz::Text(rest).c_str());
        DWORD count = 0;
        if (TIridium::ParseMSSTM(reply, count)) {
            CString left = reply;
            left.Replace(L"-MSSTM:", L"");
            left.Replace(L"OK", L"");
            left.Trim();
            if (left.IsEmpty() || left.GetLength() > 8) std::abort();
        }
        return 0;
    }
    if (data[0] & 2) {
        CheckMT(rest);
        return 0;
    }
    TData message;
    if (TIridium::DecodeSBDRB(TData(rest.data(), static_cast<int>(rest.size())), message)) {
        const int length = message.GetLength();
        if (length > TIridium::MAX_MT_BUFFER || static_cast<size_t>(length) + 4 > rest.size()) std::abort();
        if (TIridium::ComputeChecksum(message) != ((static_cast<uint8_t>(rest[2 + length]) << 8) |
                                                   static_cast<uint8_t>(rest[3 + length])))
            std::abort();
    }
    return 0;
}
