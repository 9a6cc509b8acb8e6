// The built-ins that act on the station as a whole: the station clock, report-log lines,
// starting programs, rebooting, the board's registers and bus bytes, checksums, printf-style
// text and random numbers, and the three that do nothing useful on this board.
#include "basic/backend/internal/sysbuiltins.h"

#include <string>
#include <vector>

#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/functions.h"
#include "basic/backend/runtime.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/process.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"

namespace basicsys {

namespace {

// Year, month and day of a Time value; 1 for anything else (which the clock refuses).
void DateFields(const TBasicValue& v, SYSTEMTIME& st) {
    const bool time = v.IsTime();
    const TTime t(time ? v.GetTicks() : 0);
    st.wYear = static_cast<WORD>(time ? t.GetYear() : 1);
    st.wMonth = static_cast<WORD>(time ? t.GetMonth() : 1);
    st.wDay = static_cast<WORD>(time ? t.GetDay() : 1);
}

// Hour, minute and second of a Time or a TimeSpan; 0 for anything else.
void TimeFields(const TBasicValue& v, SYSTEMTIME& st) {
    int h = 0, m = 0, s = 0;
    if (v.IsTime()) {
        const TTime t(v.GetTicks());
        h = t.GetHour();
        m = t.GetMinute();
        s = t.GetSecond();
    } else if (v.IsTimeSpan()) {
        const TTimeSpan span(v.GetTicks());
        h = span.GetHours();
        m = span.GetMinutes();
        s = span.GetSeconds();
    }
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(m);
    st.wSecond = static_cast<WORD>(s);
}

// The station clock's local time with some fields replaced; the milliseconds stay. The platform
// refuses fields that make no date, and tells every clock-change listener of a change.
void ChangeClock(const TBasicValue& v, void (*fields)(const TBasicValue&, SYSTEMTIME&)) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    fields(v, st);
    SetLocalTime(&st);
}

DWORD Word(TBasicBuiltinFrame& f, int i) { return static_cast<DWORD>(f.Arg(i).ArgInt64()); }

uint32_t Crc16(uint32_t initial, uint32_t type, const TData& data) {
    const uint32_t poly = type & 0xFFFF;
    uint32_t reg = initial & 0xFFFF;
    for (int i = 0; i < data.GetLength(); ++i) {
        uint32_t byte = static_cast<unsigned char>(data[i]);
        if (type & 0x20000) byte = ReverseBits(byte, 8);
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = (byte >> bit) & 1;
            reg = in != ((reg >> 15) & 1) ? (reg << 1) ^ poly : reg << 1;
            reg &= 0xFFFF;
        }
    }
    return type & 0x10000 ? ReverseBits(reg, 16) : reg;
}

}  // namespace

void SetDate(TBasicBuiltinFrame& f) { ChangeClock(f.Arg(0), &DateFields); }
void SetTime(TBasicBuiltinFrame& f) { ChangeClock(f.Arg(0), &TimeFields); }

// The text goes through "%s", so that its own percent signs stay text.
void ErrorMsg(TBasicBuiltinFrame& f) { Report.Error(L"%s", f.ArgText(0)); }
void WarningMsg(TBasicBuiltinFrame& f) { Report.Warning(L"%s", f.ArgText(0)); }
void StatusMsg(TBasicBuiltinFrame& f) { Report.Status(L"%s", f.ArgText(0)); }

// The program is a board path, relative to the current directory unless it starts with '\';
// the platform runs it without a shell and without a search path, the arguments as one text.
void Shell(TBasicBuiltinFrame& f) {
    CString program = f.ArgText(0);
    if (program.IsEmpty() || program[0] != L'\\') {
        CString dir = f.GetRuntime().GetFileTable()->CurDir();
        if (dir.IsEmpty() || dir[dir.GetLength() - 1] != L'\\') dir += L"\\";
        program = dir + program;
    }
    if (program.Find(L'.') < 0) program += L".exe";
    const CString arguments = f.ArgText(1);
    PROCESS_INFORMATION pi{};
    if (!CreateProcess(program, arguments, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
        f.SetError(BASIC_ERR_SHELL_FAILED);
        return;
    }
    // Not waited for.
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    f.SetError(BASIC_ERR_OK);
}

void Reboot(TBasicBuiltinFrame&) { API_Shutdown(L"Basic", true); }

// The board library's register table of the logic device, and its bus bytes.
void Out(TBasicBuiltinFrame& f) {
    NORVOAPI::WriteRegister(Word(f, 0), Word(f, 1));
    f.SetError(BASIC_ERR_OK);
}
void Inp(TBasicBuiltinFrame& f) {
    f.SetResult(TBasicValue(static_cast<int>(NORVOAPI::ReadRegister(Word(f, 0)))));
    f.SetError(BASIC_ERR_OK);
}
void Poke(TBasicBuiltinFrame& f) {
    NORVOAPI::WriteByte(Word(f, 0), static_cast<BYTE>(Word(f, 1) & 0xFF));
    f.SetError(BASIC_ERR_OK);
}
void Peek(TBasicBuiltinFrame& f) {
    f.SetResult(TBasicValue(static_cast<int>(NORVOAPI::ReadByte(Word(f, 0)))));
    f.SetError(BASIC_ERR_OK);
}

void ComputeCRC(TBasicBuiltinFrame& f) {
    const TData data = f.Arg(2).GetBytes();
    const uint32_t type = static_cast<uint32_t>(f.ArgInteger(1));
    const uint32_t initial = static_cast<uint32_t>(f.ArgInteger(0));
    if (type == 0) {
        uint32_t sum = initial;
        for (int i = 0; i < data.GetLength(); ++i) sum += static_cast<unsigned char>(data[i]);
        f.SetResult(TBasicValue(static_cast<int>(sum)));
        return;
    }
    f.SetResult(TBasicValue(static_cast<int>(Crc16(initial, type, data))));
}

// Each value is one argument of its own kind (any other kind as its text), so that a format
// that does not fit a value prints "<?>" for it and never reads or writes memory.
void Format(TBasicBuiltinFrame& f) {
    const int n = f.GetCount();
    if (n < 1) {
        f.SetResult(TBasicValue(""));
        return;
    }
    std::vector<std::wstring> texts;
    texts.reserve(static_cast<size_t>(n));
    std::vector<zfmt::Arg> args;
    for (int i = 1; i < n; ++i) {
        const TBasicValue& v = f.Arg(i);
        if (v.IsInteger()) {
            args.push_back(zfmt::MakeArg(static_cast<int32_t>(v.GetInteger())));
        } else if (v.IsDouble()) {
            args.push_back(zfmt::MakeArg(v.GetDouble()));
        } else {
            texts.push_back(v.ToText().GetString());
            args.push_back(zfmt::MakeArg(texts.back()));
        }
    }
    const std::wstring format = f.ArgText(0).GetString();
    TBasicValue result;
    result.SetString(CString(zfmt::FormatW(format.c_str(), args.data(), args.size())));
    f.SetResult(std::move(result));
}

void Rnd(TBasicBuiltinFrame& f) {
    double low = 0.0, high = 1.0;
    if (f.GetCount() == 1) {
        high = f.ArgDouble(0);
    } else if (f.GetCount() >= 2) {
        low = f.ArgDouble(0);
        high = f.ArgDouble(1);
    }
    const double r = static_cast<double>(PlatformRandom32());
    f.SetResult(TBasicValue(low + (high - low) * r / 4294967295.0));
}

void Msgbox(TBasicBuiltinFrame& f) { f.SetError(BASIC_ERR_UNSUPPORTED_OPERATION); }
void IsNorvo(TBasicBuiltinFrame&) {}

}  // namespace basicsys
