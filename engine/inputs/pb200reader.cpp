// The PB200 weather station: NMEA-0183 sentences at 4800 baud on a serial port. One capture
// reads MDA (wind, pressure, temperature, humidity, dew point) and GGA (position) sentences into
// a composite reading of eight (value, quality) pairs that the inputs on the same port share;
// each input takes the parameter its PB200Param names. With SyncToGPSTime the capture also waits
// for a ZDA sentence and sets the station's clock from it. The port is reserved as "PB200" in the
// port registry while an input of this type uses it.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/net/rasdial.h"
#include "base/values/data.h"
#include "base/services/report.h"
#include "base/ports/serialport.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "platform/kernel/clock.h"
#include "ports/coms.h"

namespace {

constexpr const wchar_t* kParams[8] = {L"Dir", L"Speed", L"BP", L"AT", L"RH", L"DewPoint", L"LAT", L"LON"};
constexpr int kElements = 16;
constexpr unsigned long kCaptureMs = 1200;
constexpr int kLineCapacity = 100;
constexpr DWORD kBaud = 4800;
constexpr int kRs485 = 4;

// MDA field -> element of its value.
struct MdaField {
    int field;
    int element;
};
constexpr MdaField kMda[] = {{14, 0}, {20, 2}, {4, 4}, {6, 6}, {10, 8}, {12, 10}};

bool StartsWith(const TData& line, const char* prefix) {
    const int n = static_cast<int>(std::strlen(prefix));
    if (line.GetLength() < n) return false;
    return std::memcmp(static_cast<const char*>(line), prefix, static_cast<size_t>(n)) == 0;
}

CString Text(const TData& data) {
    CString s;
    for (int i = 0; i < data.GetLength(); ++i) s += static_cast<wchar_t>(static_cast<unsigned char>(data[i]));
    return s;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// ---- fields ----

bool TInput::GetCSVField(const TData& line, int field, TData& text) {
    const int length = line.GetLength();
    int start = 0;
    for (int n = 1; n < field; ++n) {
        const int comma = line.Find(',', start);
        if (comma < 0) return false;
        start = comma + 1;
    }
    if (field < 1 || start >= length) return false;
    int end = line.Find(',', start);
    if (end < 0) end = length;
    if (end == start) return false;
    text = line.Mid(start, end - start);
    return true;
}

bool TInput::GetCSVField(const TData& line, int field, float& value) {
    TData text;
    if (!GetCSVField(line, field, text)) return false;
    const CString wide = Text(text);
    value = static_cast<float>(std::wcstod(static_cast<LPCTSTR>(wide), nullptr));
    return true;
}

bool TInput::GetCSVField(const TData& line, int field, int& value) {
    TData text;
    if (!GetCSVField(line, field, text)) return false;
    const CString wide = Text(text);
    errno = 0;
    const long v = std::wcstol(static_cast<LPCTSTR>(wide), nullptr, 10);
    // A number beyond an int is no date or time: it reads as one the checks refuse.
    value = (errno == ERANGE || v > 2147483647L || v < -2147483647L) ? -1 : static_cast<int>(v);
    return true;
}

bool TInput::TGpsTime::IsValid() const {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return false;
    const int last = days[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    return day <= last && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

TInput::EPB200Sentence TInput::ParsePB200Line(const TData& line, TValue& elements, TGpsTime* gps) {
    if (StartsWith(line, "$WIMDA")) {
        for (const MdaField& f : kMda) {
            float v = 0.0f;
            // A number too large for the station's precision is no reading.
            if (!GetCSVField(line, f.field, v) || !std::isfinite(v)) continue;
            CString text;
            text.Format(L"%e", static_cast<double>(v));
            elements.SetArray(f.element, text);
            elements.SetArray(f.element + 1, L"G");
        }
        return ePB200MDA;
    }
    if (StartsWith(line, "$GPGGA,")) {
        TData text;
        // A position is stored as sent; a comma cannot be in a field.
        if (GetCSVField(line, 3, text)) {
            elements.SetArray(12, Text(text));
            elements.SetArray(13, L"G");
        }
        if (GetCSVField(line, 5, text)) {
            elements.SetArray(14, Text(text));
            elements.SetArray(15, L"G");
        }
        return ePB200GGA;
    }
    if (StartsWith(line, "$GPZDA,")) {
        TData time;
        int day = 0, month = 0, year = 0;
        if (gps && GetCSVField(line, 2, time) && GetCSVField(line, 3, day) && GetCSVField(line, 4, month) &&
            GetCSVField(line, 5, year)) {
            TGpsTime t;
            t.present = true;
            t.day = day;
            t.month = month;
            t.year = year;
            // hhmmss, two digits each; the fraction is not used.
            int digits[6] = {};
            bool ok = time.GetLength() >= 6;
            for (int i = 0; ok && i < 6; ++i) {
                const char c = time[i];
                ok = c >= '0' && c <= '9';
                digits[i] = c - '0';
            }
            if (ok) {
                t.hour = digits[0] * 10 + digits[1];
                t.minute = digits[2] * 10 + digits[3];
                t.second = digits[4] * 10 + digits[5];
            } else {
                t.hour = -1;  // refused by IsValid
            }
            *gps = t;
        }
        return ePB200ZDA;
    }
    return ePB200Other;
}

// ---- the port ----

namespace {

// The digit of "COMn:"; 0 when the text names no port this way.
// The whole number of "COM12:": 12, not 1.
int PortNumber(const CString& port) { return TRasDial::PortNumber(port.c_str()); }

}  // namespace

bool TInput::ReservePB200Port() {
    const int port = PortNumber(m_COMPort.AsCString());
    if (port == 0) return false;
    return Coms.ReservePort(port, L"PB200", nullptr, nullptr);
}

void TInput::ReleasePB200Port() {
    const int port = PortNumber(m_COMPort.AsCString());
    if (port == 0) return;
    if (Coms.GetPrefix(port) == L"PB200") Coms.ReleasePort(port);
}

// ---- the reading ----

void TInput::ExecutePB200(CSensorData& sample) {
    sample.m_Quality = qualityGood;
    sample.m_Value = L"";
    for (int i = 0; i < kElements; i += 2) {
        sample.m_Value.SetArray(i, L"0.0");
        sample.m_Value.SetArray(i + 1, L"B");
    }
    const CString name = m_COMPort.AsCString();
    CSerialPort port;
    port.SetCommPort(name);
    port.SetConfiguration(kBaud, 8, NOPARITY, ONESTOPBIT, 0);
    COMMTIMEOUTS timeouts = {10, 0, kCaptureMs, 0, kCaptureMs};
    port.SetTimeouts(timeouts);
    if (!port.OpenComm()) {
        Report.Error(L"%s: Failed opening %s", GetFullName(), name);
        return;
    }
    if (m_RS485.AsInteger() != 0 && name == L"COM4:") port.SetUartMode(kRs485);
    CaptureAndParsePB200(sample, port, kCaptureMs);
    port.CloseComm();
}

int TInput::ReadLine(TData& line, CSerialPort& port, unsigned long timeoutMs) {
    line.Empty();
    const DWORD start = GetTickCount();
    bool full = false;
    for (;;) {
        if (GetTickCount() - start >= timeoutMs) break;
        unsigned char c = 0;
        if (!port.GetChar(&c)) break;
        if (line.IsEmpty() && c != '$') continue;
        line += static_cast<char>(c);
        if (c == '\n') return line.GetLength();
        if (line.GetLength() >= kLineCapacity) {
            full = true;
            break;
        }
    }
    if (!line.IsEmpty()) {
        Report.Warning(full ? L"%s: buffer overflow" : L"%s: timeout with partial buffer", GetFullName());
        return line.GetLength();
    }
    Report.Warning(L"%s: no response from sensor", GetFullName());
    return 0;
}

void TInput::CaptureAndParsePB200(CSensorData& sample, CSerialPort& port, unsigned long timeoutMs) {
    Report.Debug(L"%s: capturing...", GetFullName());
    const bool sync = m_SyncToGPSTime.AsInteger() != 0;
    bool timeSettled = !sync, mda = false, gga = false;
    TGpsTime gps;
    const DWORD start = GetTickCount();
    TData line;
    while (!(mda && gga && timeSettled)) {
        if (GetTickCount() - start >= timeoutMs || !Engine.IsRunning()) break;
        if (ReadLine(line, port, timeoutMs) == 0) continue;
        TGpsTime seen;
        switch (ParsePB200Line(line, sample.m_Value, sync ? &seen : nullptr)) {
            case ePB200MDA: mda = true; break;
            case ePB200GGA: gga = true; break;
            case ePB200ZDA:
                timeSettled = true;
                if (seen.present) gps = seen;
                break;
            default: break;
        }
    }
    if (!gps.present) return;
    // A sentence whose date or time cannot be is never put on the clock.
    if (!gps.IsValid()) {
        Report.Warning(L"%s: invalid GPS time %02d/%02d/%04d %02d:%02d:%02d skipped", GetFullName(), gps.month, gps.day,
                       gps.year, gps.hour, gps.minute, gps.second);
        return;
    }
    // GPS time is universal time: it is compared with and written to the station's UTC clock.
    const TTime gpsTime(gps.year, gps.month, gps.day, gps.hour, gps.minute, gps.second, 0);
    const int64_t diff = gpsTime.GetTicks() - StationUtcMs();
    if (diff > 1000 || diff < -1000) {
        Report.Status(L"%s: Setting system time to %02d/%02d/%04d %02d:%02d:%02d.", GetFullName(), gps.month, gps.day,
                      gps.year, gps.hour, gps.minute, gps.second);
        SYSTEMTIME st;
        gpsTime.GetAsSystemTime(st);
        if (!SetSystemTime(&st)) Report.Warning(L"%s: setting the system time failed", GetFullName());
    }
}

void TInput::ExtractPB200Param(CSensorData& sample) {
    const CString param = m_PB200Param.AsCString();
    int p = -1;
    for (int i = 0; i < 8; ++i)
        if (param == kParams[i]) p = i;
    if (p < 0) {
        Report.Error(L"%s: PB200Param %s not found", GetFullName(), param);
        sample.m_Value = 0.0;
        sample.m_Quality = qualityBad;
        return;
    }
    const TValue text = sample.m_Value.GetArray(2 * p);
    const CString quality = sample.m_Value.GetArray(2 * p + 1).AsCString();
    double number = 0.0;
    if (p >= 6) {
        sample.m_Value = text.AsCString();
    } else {
        number = text.AsCString().IsEmpty() ? 0.0 : std::wcstod(static_cast<LPCTSTR>(text.AsCString()), nullptr);
        sample.m_Value = std::isfinite(number) ? number : 0.0;
    }
    if (sample.m_Quality == qualityGood) sample.m_Quality = CSensorData::StrToQuality(quality);
    if (!std::isfinite(number)) sample.m_Quality = qualityBad;
    Report.Debug(L"%s: extracted and converted %s with %s qual, to %f from PB200 cache", GetFullName(), param, quality,
                 p >= 6 ? 0.0 : sample.m_Value.AsDouble());
}
