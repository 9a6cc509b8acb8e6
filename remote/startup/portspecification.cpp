/*
 * Parses port specifications out of the option text, one per call. NextPortSpec finds a colon and
 * reads the kind from the word before it, matched against kKinds. It reads the port number from
 * the one or two digits before the colon, then fills the record with the kind's flags and any
 * numbers after the colon. It leaves pos past the colon for the next call. Times given in seconds
 * become milliseconds through SecondsToMs.
 */
#include "remote/startup/portspecification.h"

#include <cmath>
#include <cwchar>
#include <limits>

#include "platform/text/format.h"
#include "remote/startup/debugout.h"

namespace {

struct TKind {
    const wchar_t* name;
    bool direct, modem, radio, voice, packet, rs;
};

constexpr TKind kKinds[] = {
    {L"COM", true, false, false, false, false, false},
    {L"BXP", false, false, false, false, true, false},
    {L"RADIO", false, false, true, false, true, false},
    {L"RS", false, false, false, false, true, true},
    {L"MODEM", false, true, false, false, false, false},
    {L"VOICE", false, true, false, true, false, false},
};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Seconds as milliseconds; a value that is no number, negative or beyond an int keeps the bound.
int SecondsToMs(float seconds, int fallback) {
    if (std::isnan(seconds)) return fallback;
    // Example: 2.5 seconds gives 2500 ms, and any fraction of a millisecond is cut off.
    const double ms = static_cast<double>(seconds) * 1000.0;
    if (ms <= 0) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

}  // namespace

void ReadLineControl(const CString& options, TPortSpec& spec) {
    // For port 3 the searches are for "/HS3+", "/HS3-", "/DTR3+" and "/DTR3-"; a plus form and a
    // minus form can both be set at once.
    auto has = [&](const wchar_t* fmt) { return options.Find(WFormat(fmt, spec.PortNumber).c_str()) >= 0; };
    spec.HandshakeOn = has(L"/HS%d+");
    spec.HandshakeOff = has(L"/HS%d-");
    spec.DtrOn = has(L"/DTR%d+");
    spec.DtrOff = has(L"/DTR%d-");
}

bool NextPortSpec(const CString& options, int& pos, TPortSpec& spec, CString& name, CString& device) {
    for (;;) {
        const int colon = options.Find(L':', pos < 0 ? 0 : pos);
        if (colon < 0) return false;
        // A colon with no digit before it ends the search; the loop does not go on to a later
        // colon.
        if (colon == 0 || !IsDigit(options[colon - 1])) return false;
        int start = colon;
        while (start > 0 && options[start - 1] != L' ') --start;
        const CString word = options.Mid(start, colon - start);
        const TKind* kind = nullptr;
        for (const TKind& k : kKinds) {
            // The kinds are tried in table order and the first name that starts the word is taken,
            // so "RADIO3" matches RADIO and "RS2" matches RS.
            if (word.Left(static_cast<int>(std::wcslen(k.name))) == k.name) {
                kind = &k;
                break;
            }
        }
        if (!kind) return false;
        int number = options[colon - 1] - L'0';
        // Example: "RADIO13:" gives 3 plus 10 times 1, which is port 13.
        if (colon - 2 >= start && IsDigit(options[colon - 2])) number += 10 * (options[colon - 2] - L'0');
        if (number > MAX_SPEC_PORT) {
            RemoteDebug(L"Port specification %s: no serial port numbered %d, skipped.\r\n", word.GetString(), number);
            // Moving past this colon lets the next pass look for a later specification.
            pos = colon + 1;
            continue;
        }

        TPortSpec s;
        s.Kind = kind->name;
        s.IsDirect = kind->direct;
        s.IsModem = kind->modem;
        s.IsRadio = kind->radio;
        s.IsVoice = kind->voice;
        s.IsPacketPort = kind->packet;
        s.IsRS485 = kind->rs;
        s.PortNumber = number;
        // Numbers that WScan does not reach keep these starting values. "RADIO3:1200,5,3,10,2"
        // gives baud 1200, a 5000 ms reply, 3 retries, a 10000 ms wait and a 2000 ms key delay.
        // "COM2:9600" keeps 3000, 3, 10000 and 1000.
        int baud = s.BaudRate, retries = s.Retries;
        float reply = 3.0f, wait = 10.0f, key = 1.0f;
        WScan(options.GetString() + colon, L":%d,%f,%d,%f,%f", &baud, &reply, &retries, &wait, &key);
        s.BaudRate = baud;
        s.Retries = retries;
        s.ReplyTimeoutMs = SecondsToMs(reply, 3000);
        s.WaitTimeoutMs = SecondsToMs(wait, 10000);
        s.KeyDelayMs = SecondsToMs(key, 1000);
        ReadLineControl(options, s);
        spec = s;
        name.Format(L"%s%d:%d", s.Kind.GetString(), s.PortNumber, s.BaudRate);
        device.Format(L"COM%d:", s.PortNumber);
        pos = colon + 1;
        return true;
    }
}
