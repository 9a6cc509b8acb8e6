// A received SMS as the modem gives it: the "+CMGR: " header line, then the text. Its sender and
// lines go through authorisation, the library's own command words (of a device whose modem power
// is not switched and which is stopping, so that a STAP relay ends at once) and a recording
// command line; the answer goes back to the sender. Nothing may crash, a data-level sender
// changes no setting, and no AT command built from the message may hold a quote, CR, LF, Ctrl-Z
// or ESC (which would end or cancel the command early).
// fuzz-links: GPRS Telemetry Station Utils
#include <cstdint>
#include <string>
#include <vector>

#include "cellular/gprs.h"
#include "cellular/sms.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"

namespace {

class FuzzGPRS : public TGPRS {
public:
    FuzzGPRS() : TGPRS(3) { SetEvent(GetStopEvent()); }

protected:
    bool SwitchPower(bool, bool) override { return true; }
};

FuzzGPRS& Device() {
    static FuzzGPRS* device = new FuzzGPRS;  // lives for the process: relays may still end
    return *device;
}

bool SafeInCommand(const CString& text) {
    for (int i = 0; i < text.GetLength(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"' || c == L'\r' || c == L'\n' || c == 0x1A || c == 0x1B) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t eol = bytes.find("\r\n");
    const std::string headerBytes = bytes.substr(0, eol);
    const std::string body = eol == std::string::npos ? std::string() : bytes.substr(eol + 2);
    CString reply;
    for (char c : headerBytes) reply += c;

    CString sender, time;
    int length = 0;
    if (!TSMS::ReadHeader(reply, sender, time, length)) return 0;
    FUZZ_CHECK(time.GetLength() <= 8);
    const size_t want = length < 0 ? 0 : length > 160 ? 160 : static_cast<size_t>(length);
    std::vector<CString> lines = TSMS::SplitBody(body.substr(0, want));
    for (const CString& l : lines) {
        FUZZ_CHECK(!l.IsEmpty() && l.GetLength() <= 160);
        for (int i = 0; i < l.GetLength(); ++i) FUZZ_CHECK(l[i] >= 32 && l[i] <= 126);
    }
    if (lines.empty()) return 0;

    const TSMS::ELevel level = TSMS::Authorize(lines[0], sender, L"Setup1", L"5550100", L"", L"5550199,0044");
    // The device's own words first; the rest to the recording command line, one quiet line each.
    FuzzGPRS& d = Device();
    d.ConnectPrimaryIP = L"10.0.0.1";
    d.ConnectSecondaryIP = L"";
    d.ConnectPort = 2001;
    std::string batch;
    size_t forwarded = 0;
    if (level != TSMS::ELevel::None)
        for (const CString& l : lines) {
            CString answer;
            if (d.SMSCommand(l, sender, answer, level == TSMS::ELevel::Setup)) {
                FUZZ_CHECK(answer.GetLength() >= 2 && answer.Right(2) == L"\r\n");
            } else {
                batch += "!" + l.ToAnsi() + "\r";
                ++forwarded;
            }
        }
    if (level == TSMS::ELevel::Data) {
        FUZZ_CHECK(CString(d.ConnectPrimaryIP.AsCString()) == L"10.0.0.1");
        FUZZ_CHECK(CString(d.ConnectSecondaryIP.AsCString()).IsEmpty());
        FUZZ_CHECK(d.ConnectPort.AsInteger() == 2001);
        FUZZ_CHECK(WaitForSingleObject(d.GetForcePowerOnEvent(), 0) != WAIT_OBJECT_0);
        FUZZ_CHECK(WaitForSingleObject(d.GetForcePowerOffEvent(), 0) != WAIT_OBJECT_0);
    }
    ResetEvent(d.GetForcePowerOnEvent());
    ResetEvent(d.GetForcePowerOffEvent());
    size_t ends = 0;
    for (char c : batch) ends += c == '\r' ? 1 : 0;
    FUZZ_CHECK(ends == forwarded);

    const CString number = TSMS::DialableNumber(sender);
    // What goes between the quotes of AT+CMGS="<number>".
    FUZZ_CHECK(SafeInCommand(number));
    CString text;
    for (const CString& l : lines) text += l + L"\r\n";
    const CString sent = TSMS::SafeBody(text);
    for (int i = 0; i < sent.GetLength(); ++i) FUZZ_CHECK(sent[i] != 0x1A && sent[i] != 0x1B && sent[i] != L'\n');
    return 0;
}
