/*
 * Runs the board's self-test and keeps a running record of it in RESULTS_FILE. Run decides from
 * that file whether to start a new series or recover one cut short by power loss, then repeats
 * RunIteration while the operator keeps saying yes. Each iteration steps through the enabled
 * hardware tests in a fixed order, showing each step on the front panel through dorsel, which also
 * supplies the waits and answers. Every test writes its problems as FAIL entries, and Summary
 * later counts tags in the file to give PASS, FAIL or ABORT. Ending, Seen, Wait, Ask and Pause all
 * honour a close request or the engine's exit, so the run can stop between steps.
 */
#include "mainprogram/core/selftest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/ports/serialcomm.h"
#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "base/values/ttime.h"
#include "buses/i2c/analogio.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/core/apprunner.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"
#include "platform/text/errors.h"

// The one self-test object; its constructor sets up the six switch properties.
TSelfTest theSelfTest;

namespace {

// The record's tags; Summary and EndedCleanly search the file for these exact byte strings, so
// changing one breaks the reading of older files.
const char kStartTag[] = "TEST START";
const char kEndTag[] = "END";
const char kResetTag[] = "RESET";
const char kIterationTag[] = "ITR #";
const char kFailTag[] = "FAIL";
const char kCrLf[] = "\r\n";

// Compared with the ticks since boot, not with the time the power step began, so a board that has
// been up longer than this does not wait at all.
constexpr DWORD kPowerWaitTotalMs = 75000;
constexpr DWORD kPowerKeyPollMs = 250;
constexpr DWORD kDisplayOffWaitMs = 30000;
constexpr DWORD kRtcWaitMs = 1100;
// Equals 16 MB and 30 MB, matching the texts of the two failure entries that use these limits.
constexpr DWORD kMinMemory = 16777216;
constexpr uint64_t kMinFlash = 31457280;
constexpr DWORD kClockWaitMs = 1000;
constexpr int kClockTries = 10;
// Each UART's registers lie at its own base plus the register offset; UART 2's scratch register,
// for example, is 0x15000000 + 2 * 0x100000 + 0x1C = 0x1520001C.
constexpr DWORD kUartBase = 0x15000000;
constexpr DWORD kUartStep = 0x100000;
constexpr DWORD kScratch = 0x1C;
constexpr DWORD kMcr = 0x10;
constexpr BYTE kLoopbackBit = 0x10;
constexpr DWORD kLoopbackMs = 500;
constexpr DWORD kKeyWaitMs = 60000;
constexpr DWORD kEthernetSettleMs = 20000;
constexpr int kUarts = 8;

// The UART index starts at 0 and maps to COM port index + 2 elsewhere in this file.
DWORD UartAddress(int uart) { return kUartBase + kUartStep * static_cast<DWORD>(uart); }

// The board's present time as the records write it.
void AppendNow(std::string& out, bool withIteration, int iteration) {
    // Written as month/day/year then the time; with an iteration the number comes first followed
    // by a comma, and without one a leading space separates the time from the tag before it.
    const TTime now = TTime::GetCurrentTime();
    char text[64];
    if (withIteration)
        std::snprintf(text, sizeof text, "%d, %02d/%02d/%04d %02d:%02d:%02d", iteration, now.GetMonth(), now.GetDay(),
                      now.GetYear(), now.GetHour(), now.GetMinute(), now.GetSecond());
    else
        std::snprintf(text, sizeof text, " %02d/%02d/%04d %02d:%02d:%02d", now.GetMonth(), now.GetDay(), now.GetYear(),
                      now.GetHour(), now.GetMinute(), now.GetSecond());
    out += text;
}

// Narrows text to ANSI bytes so it can go into the byte-oriented results file.
std::string Narrow(const CString& text) { return WideToAnsi(text.GetString()); }

// Counts the occurrences of a word behind a position, each counted once.
int CountFrom(const std::string& text, size_t from, const char* word) {
    // The search restarts just past each match, so matches never overlap, and anything before from
    // is ignored.
    int n = 0;
    const size_t len = std::strlen(word);
    for (size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + len)) ++n;
    return n;
}

}  // namespace

// Each switch is a yes/no property that starts enabled and carries the label the settings show.
TSelfTest::TSelfTest() {
    const struct {
        TProperty& property;
        const wchar_t* label;
    } switches[] = {{ExternalLoopback, L"External Loopbacks"}, {SDCard, L"SD Card Read/Write"},
                    {PowerConsumption, L"Power Consumption"},  {LumsaButton, L"Display Buttons"},
                    {LumsaIOHeader, L"I/O Modules"},           {Ethernet, L"Ethernet IP & DHCP"}};
    for (const auto& s : switches) {
        s.property.Init(true, s.label);
        s.property.SetMetaType(TProperty::metaYesNo);
    }
    // The Velk board has no Ethernet to test by default.
    Ethernet = !API_IsVelk();
}

TSelfTest::~TSelfTest() = default;

// ---- the results file ----

bool TSelfTest::OpenForRecord(CFile& file, bool create) {
    // Only the start tag creates the file, and modeNoTruncate keeps what an earlier series wrote;
    // every other writer opens without create, so it fails with a warning when the file is
    // missing.
    const UINT flags = CFile::modeWrite | (create ? CFile::modeCreate | CFile::modeNoTruncate : 0);
    if (!file.Open(RESULTS_FILE, flags)) {
        Report.Warning(L"Self-test: Failed opening results file.");
        return false;
    }
    try {
        // Moving to the end makes every write append; a failure to seek is ignored, so the write
        // would then go at the start.
        file.SeekToEnd();
    } catch (CFileException&) {
    }
    return true;
}

namespace {

// Writes bytes, reporting a failure with the file system's code; false when it failed.
bool WritePart(CFile& file, const std::string& bytes, const wchar_t* failure) {
    // Every record writer reports errors here and carries on to close the file, so one failed
    // write never leaves the file open.
    try {
        file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        return true;
    } catch (CFileException& e) {
        Report.Error(failure, static_cast<int>(e.m_lOsError));
        return false;
    }
}

// Flush pushes the bytes to the disk before closing; if either throws, Abort closes the handle
// without throwing again.
void CloseRecord(CFile& file) {
    try {
        file.Flush();
        file.Close();
    } catch (CFileException&) {
        file.Abort();
    }
}

}  // namespace

void TSelfTest::WriteStartTag() {
    CFile file;
    if (!OpenForRecord(file, true)) return;
    // Builds the start tag, the time, then one token per switch, prefixed by "+" when enabled and
    // "-" when not.
    std::string line = kStartTag;
    AppendNow(line, false, 0);
    const TProperty* switches[] = {&ExternalLoopback, &SDCard, &PowerConsumption, &LumsaButton, &LumsaIOHeader, &Ethernet};
    const char* tokens[] = {"EXTLPBCK", "SDCard", "PWR", "LUDBTN", "LUIOHDR", "ETHERNET"};
    // The loop bound must match the six entries of both arrays above.
    for (size_t i = 0; i < 6; ++i) {
        line += static_cast<bool>(*switches[i]) ? " +" : " -";
        line += tokens[i];
    }
    line += kCrLf;
    WritePart(file, line, L"Failed writing start tag in TSelfTest::WriteStartTag(), errcode: %d");
    CloseRecord(file);
}

void TSelfTest::WriteIterationTag() {
    CFile file;
    if (!OpenForRecord(file, false)) return;
    // The tag and the numbered time go out in two writes, so a failure can leave the tag without
    // its time.
    WritePart(file, kIterationTag, L"Failed writing tag in TSelfTest::WriteIterationTag, errcode: %d");
    std::string rest;
    AppendNow(rest, true, m_nIteration);
    rest += kCrLf;
    WritePart(file, rest, L"Failed writing tag in TSelfTest::WriteIterationTag(), errcode: %d");
    CloseRecord(file);
}

void TSelfTest::WriteEndTag() {
    CFile file;
    if (!OpenForRecord(file, false)) return;
    WritePart(file, std::string(kEndTag) + kCrLf, L"Failed writing tag in TSelfTest::WriteEndTag(), errcode: %d");
    CloseRecord(file);
}

void TSelfTest::WriteResetTag() {
    CFile file;
    if (!OpenForRecord(file, false)) return;
    // The reset tag starts on a fresh line, since a power loss may have left the last line
    // incomplete.
    WritePart(file, std::string(kCrLf) + kResetTag + kCrLf, L"Failed writing tag in TSelfTest::WriteResetTag, errcode: %d");
    CloseRecord(file);
}

void TSelfTest::WriteFailEntry(const CString& text) {
    CFile file;
    if (!OpenForRecord(file, false)) return;
    // A FAIL line is followed by the failure text itself, which may hold several lines.
    WritePart(file, std::string(kFailTag) + kCrLf + Narrow(text) + kCrLf,
              L"Failed writing entry in TSelfTest::WriteFailEntry(), errcode: %d");
    CloseRecord(file);
}

bool TSelfTest::ReadResults(std::string& bytes) {
    CFile file;
    // Opened with shareDenyNone so reading works even while another handle has the file open; a
    // missing file returns false.
    if (!file.Open(RESULTS_FILE, CFile::modeRead | CFile::shareDenyNone)) return false;
    bytes.clear();
    try {
        char buffer[4096];
        // Reads in 4 KB chunks until Read returns 0; Abort then closes without throwing.
        for (UINT n; (n = file.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    } catch (CFileException&) {
        file.Abort();
        return false;
    }
    file.Abort();
    return true;
}

bool TSelfTest::EndedCleanly(const std::string& file) {
    // An empty file counts as a clean end, so a new series may start on it.
    if (file.empty()) return true;
    // Looks only at the last ten bytes and strips trailing whitespace, so "END\r\n" passes while a
    // file ending in an ITR or FAIL line, as after a power loss mid-iteration, does not.
    std::string tail = file.substr(file.size() > 10 ? file.size() - 10 : 0);
    while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.pop_back();
    return tail.size() >= 3 && tail.compare(tail.size() - 3, 3, kEndTag) == 0;
}

CString TSelfTest::Summary(const std::string* file) {
    CString text = L"Results file not found.\r";
    int iterations = 0, failures = 0;
    if (file) {
        if (file->empty()) text = L"Results file empty.\r";
        else text = CString(AnsiToWide(file->data(), file->size()).c_str());
        // Only tags after the last start tag count, so earlier series in the same file do not
        // change the status.
        const size_t start = file->rfind(kStartTag);
        if (start != std::string::npos) {
            iterations = CountFrom(*file, start, kIterationTag);
            // A reset tag counts as a failure; for example, a series holding two ITR tags, one
            // FAIL and one RESET gives two iterations and two failures, so FAIL.
            failures = CountFrom(*file, start, kFailTag) + CountFrom(*file, start, kResetTag);
        }
    }
    // "Stauts" as the system has always shown it.
    const wchar_t* status = iterations == 0 ? L"Stauts: ABORT\r" : failures ? L"Status: FAIL\r" : L"Status: PASS\r";
    return CString(status) + text;
}

// ---- the run ----

bool TSelfTest::Ending() {
    // True when a shutdown event was seen, the program was asked to close, or the engine's exit
    // event is set; the wait of 0 only polls it.
    return m_bShutdown || TAppRunner::CloseRequested() || WaitForSingleObject(Engine.m_hExitEvent, 0) == WAIT_OBJECT_0;
}

EDisplayEvents TSelfTest::Seen(EDisplayEvents event) {
    // Latches a shutdown event so that every later Ending call returns true.
    if (event == APPSHUTDOWN) m_bShutdown = true;
    return event;
}

EDisplayEvents TSelfTest::Wait(DWORD ms) { return Ending() ? APPSHUTDOWN : Seen(dorsel.Read(ms)); }

EDisplayEvents TSelfTest::Ask(const wchar_t* question) {
    return Ending() ? APPSHUTDOWN : Seen(dorsel.YesNo(question, QUESTION_MS));
}

bool TSelfTest::Pause(DWORD ms) {
    // The wait ends early on either event, so Pause returns false as soon as the program begins to
    // close.
    const HANDLE ends[2] = {TAppRunner::CloseRequestEvent(), Engine.m_hExitEvent};
    if (!Ending()) WaitForMultipleObjects(2, ends, FALSE, ms);
    return !Ending();
}

void TSelfTest::RunIteration() {
    WriteIterationTag();
    const struct {
        const wchar_t* line1;
        const wchar_t* line2;
        DWORD cancelMs;
        const TProperty* onlyWhen;
        void (TSelfTest::*test)();
    } steps[] = {
        {L"Power consumption test...", L"CANCEL to abort", 3000, &PowerConsumption, &TSelfTest::TestPowerConsumption},
        {L"Verifying RTC communication...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestRTC},
        {L"Verifying physical memory...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestPhysicalMemory},
        {L"Verifying flash disk...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestFlashDisk},
        {L"Verifying watchdog...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestWatchdog},
        {L"Verifying com ports...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestComPorts},
        {L"Verifying I2C devices...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestI2C},
        {L"Verifying SD Card...", L"CANCEL to abort", 500, &SDCard, &TSelfTest::TestSDCard},
        {L"Verifying display buttons...", L"", 500, nullptr, &TSelfTest::TestButtons},
        {L"Verifying battery voltage...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestBattery},
        {L"Verifying I/O Modules...", L"CANCEL to abort", 500, &LumsaIOHeader, &TSelfTest::TestIOModules},
        {L"Verifying ethernet...", L"CANCEL to abort", 500, &Ethernet, &TSelfTest::TestEthernet},
        {L"Verifying temperature...", L"CANCEL to abort", 500, nullptr, &TSelfTest::TestTemperature},
    };
    // Steps whose switch is off are skipped without being shown.
    for (const auto& step : steps) {
        if (Ending()) break;
        if (step.onlyWhen && !static_cast<bool>(*step.onlyWhen)) continue;
        dorsel.Write(step.line1, step.line2);
        // CANCEL ends the iteration before the step's test; so does the program's end.
        if (Wait(step.cancelMs) == CANCEL || Ending()) break;
        (this->*step.test)();
    }
    // The count rises even when the iteration was cut short, so only iteration 1 ever runs the
    // Ethernet test.
    ++m_nIteration;
}

EDisplayEvents TSelfTest::Run(THardwareWatchdog& watchdog, bool force) {
    m_nIteration = 1;
    m_bShutdown = false;
    std::string file;
    // With no results file and no force, no test runs and the event returned is 0.
    if (!ReadResults(file) && !force) return EDisplayEvents(0);

    // A missing file under force reads as empty, which counts as a clean end and starts a fresh
    // series.
    if (EndedCleanly(file) || force) {
        Report.Status(L"Self-test: Initiating.");
        WriteStartTag();
        RunIteration();
        ShowResults();
    } else {
        Report.Status(L"Self-test: Initiating recovery.");
        const EDisplayEvents reset =
            Ask(L"There was an interruption to power during the last self-test. Should it be counted as a reset? "
                L"(Press \"Yes\" if power was removed intentionally, otherwise press \"No\"");
        // A timed-out question is treated as yes, so an unattended board records the reset and
        // goes on testing.
        if (reset == SET || reset == TIMEOUT) WriteResetTag();
        if (reset == TIMEOUT) {
            RunIteration();
            ShowResults();
        } else if (reset == SET || reset == CANCEL) {
            const EDisplayEvents show =
                Ask(L"Display most recent test results? If you select \"No\", the next iteration of self-tests will begin.");
            // Answering no, or not answering, runs another iteration before the results are shown;
            // yes shows them at once. Any other answer, such as a shutdown, skips both.
            if (show == CANCEL || show == TIMEOUT) RunIteration();
            ShowResults();
        }
    }

    EDisplayEvents answer;
    for (;;) {
        answer = Ask(L"Continue testing?");
        // SET or no answer keeps testing, so an unattended board loops indefinitely; any other
        // event ends the loop and is returned.
        if (answer != SET && answer != TIMEOUT) break;
        // The caller's watchdog is kicked between iterations so a long series does not trip it.
        watchdog.Kick();
        // An END tag before each further iteration lets a power loss between iterations count as a
        // clean end rather than a reset.
        WriteEndTag();
        RunIteration();
        ShowResults();
    }
    WriteEndTag();
    // Only a SET answer deletes the file; without it, Run finds the file on the next start and
    // tests again.
    if (Ask(L"Do you want to delete the results file so that self-tests are not run automatically on future "
            L"power-ups?") == SET)
        DeleteFile(RESULTS_FILE);
    return answer;
}

EDisplayEvents TSelfTest::ShowResults() {
    if (Ending()) return APPSHUTDOWN;
    std::string file;
    const bool found = ReadResults(file);
    // A missing file shows the "not found" summary; the list shows the status line followed by the
    // whole file.
    TDisplayList list(L"Selftest Results", Summary(found ? &file : nullptr));
    return Seen(list.ShowNow());
}

// ---- the tests of a board ----

void TSelfTest::TestPowerConsumption() {
    // A CF card is only a warning shown for the operator to acknowledge; the test still runs.
    TStorageCards cards;
    cards.RefreshList();
    if (cards.IsCFPresent()) {
        const CString text = L"CF Card installed. Power consumption test may fail.";
        Report.Warning(L"Self-test: %s", text);
        Seen(dorsel.WriteScroll(text, L"", L"SET to Continue", QUESTION_MS));
    }
    dorsel.Write(L"Please wait for", L"power off complete...");
    // CANCEL or a shutdown cuts the wait short; other keys keep polling every 250 ms.
    while (TTime::GetTicksSinceBoot() < static_cast<int64_t>(kPowerWaitTotalMs)) {
        const EDisplayEvents event = Wait(kPowerKeyPollMs);
        if (event == CANCEL || event == APPSHUTDOWN) break;
    }
    // The display is switched off for up to 30 s through Wait, then on again, whatever happened
    // during the wait.
    dorsel.DisplayOff();
    Wait(kDisplayOffWaitMs);
    dorsel.DisplayOn(true);
}

void TSelfTest::TestRTC() {
    SYSTEMTIME first{};
    if (!NORVOAPI::ReadRtc(&first)) {
        WriteFailEntry(L"Failed getting Dallas RTC time.");
        return;
    }
    const int64_t start = TTime::GetTicksSinceBoot();
    SYSTEMTIME now = first;
    // Polls every 10 ms until the second changes or 1100 ms have passed; waiting longer than one
    // second means a working clock must tick at least once.
    while (now.wSecond == first.wSecond && TTime::GetTicksSinceBoot() - start < kRtcWaitMs) {
        Sleep(10);
        if (!NORVOAPI::ReadRtc(&now)) {
            WriteFailEntry(L"Failed getting Dallas RTC time.");
            return;
        }
    }
    // One more read after the loop, so the final comparison uses fresh values even when the wait
    // ran out.
    if (!NORVOAPI::ReadRtc(&now)) {
        WriteFailEntry(L"Failed getting Dallas RTC time.");
        return;
    }
    if (now.wSecond == first.wSecond) WriteFailEntry(L"Dallas RTC second failed to change.");
}

void TSelfTest::TestPhysicalMemory() {
    // dwLength must be set before the query, as the status structure requires.
    board::MEMORYSTATUS memory{};
    memory.dwLength = sizeof memory;
    board::GlobalMemoryStatus(&memory);
    if (memory.dwTotalPhys < kMinMemory) {
        CString text;
        text.Format(L"Total physical memory less than 16MB. Detected: %d", static_cast<int>(memory.dwTotalPhys));
        WriteFailEntry(text);
    }
}

void TSelfTest::TestFlashDisk() {
    ULARGE_INTEGER free{}, total{}, totalFree{};
    // Any failure to query the flash disk is recorded and ends the test.
    if (!GetDiskFreeSpaceEx(L"\\Flash Disk\\", &free, &total, &totalFree)) {
        WriteFailEntry(L"Unable to detect flash disk size.");
        return;
    }
    if (total.QuadPart < kMinFlash) {
        CString text;
        // The size is cast to int for the message, so only the comparison above uses the full
        // 64-bit value.
        text.Format(L"Total flash disk size less than 30MB. Detected: %d", static_cast<int>(total.QuadPart));
        WriteFailEntry(text);
    }
}

namespace {

// Waits for the watchdog clock counter to leave the value: its new value and the tick of the
// change, false when it did not change within the wait.
bool NextClockChange(DWORD from, int64_t since, DWORD& value, int64_t& at) {
    // Spins, yielding with Sleep(0), until the counter holds a value other than from at a tick
    // later than since, or 1000 ms have passed since since.
    for (;;) {
        const DWORD v = NORVOAPI::ReadByte(board::kWatchdogClockRegister);
        const int64_t now = TTime::GetTicksSinceBoot();
        // Requiring a later tick than since keeps the two changes in TestWatchdog at distinct
        // ticks, so their span is never zero.
        if (v != from && now > since) {
            value = v;
            at = now;
            return true;
        }
        // The timeout counts from since, not from the call, so a caller passing an old tick gets
        // less time.
        if (now - since >= static_cast<int64_t>(kClockWaitMs)) return false;
        Sleep(0);
    }
}

}  // namespace

void TSelfTest::TestWatchdog() {
    // Raised priority keeps the polling loop from being delayed between reads, which would
    // lengthen the measured span; it is set back to normal before any failure is written.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    int64_t span = -1;
    bool counting = true;
    // Up to ten attempts, stopping at the first usable span.
    for (int attempt = 0; attempt < kClockTries && span < 0; ++attempt) {
        const DWORD first = NORVOAPI::ReadByte(board::kWatchdogClockRegister);
        DWORD changed = 0, next = 0;
        int64_t start = 0, end = 0;
        // Passing the current tick minus one lets a change be accepted at once; the tick of that
        // first change becomes the start of the span.
        if (!NextClockChange(first, TTime::GetTicksSinceBoot() - 1, changed, start)) {
            counting = false;
            break;
        }
        // An attempt in which either value read is zero is discarded and retried.
        if (first == 0 || changed == 0) continue;
        // The span runs from the first change to the next one, so it measures one full step of the
        // counter.
        if (!NextClockChange(changed, start, next, end)) {
            counting = false;
            break;
        }
        // A zero span, or a change to zero that came sooner than the full wait, is retried rather
        // than used.
        if (end == start || (next == 0 && end - start < static_cast<int64_t>(kClockWaitMs))) continue;
        span = end - start;
    }
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    if (!counting || span <= 0) {
        WriteFailEntry(L"Watchdog timer counting error. No counting detected.");
        return;
    }
    // Integer division: a span of 500 ticks gives 32768 Hz, 499 gives 32833 and 501 gives 32702,
    // all accepted, while 498 (32899) and 502 (32637) fall outside, so only spans of 499 to 501
    // pass.
    const int hz = static_cast<int>(16384000 / span);
    if (hz < 32668 || hz > 32868) {
        CString text;
        text.Format(L"Watchdog timer counting error. Expected 32768 Hz +/- 100. Detected: %dHz", hz);
        WriteFailEntry(text);
    }
}

// ---- serial ports ----

namespace {

CString PortName(int com) {
    CString name;
    name.Format(L"COM%d:", com);
    return name;
}

// Opens the port as 8 data bits, no parity, one stop bit.
bool OpenPort(CSerialComm& port, int com, ULONG baud) {
    port.SetCommPort(PortName(com));
    port.SetConfiguration(baud, 8, NOPARITY, ONESTOPBIT, 0);
    return port.OpenComm();
}

void Line(CSerialComm& port, DWORD function) { EscapeCommFunction(port.GetHandle(), function); }

// False both when the status query fails and when the bit is clear.
bool Status(CSerialComm& port, DWORD bit) {
    DWORD status = 0;
    return GetCommModemStatus(port.GetHandle(), &status) && (status & bit) != 0;
}

// Sends "a" from one port and reads it at the other with the port's time-outs.
bool CarriesA(CSerialComm& from, CSerialComm& to) {
    from.PutAndWait("a", 1);
    char c = 0;
    return to.Get(&c, 1) == 1 && c == 'a';
}

// A line of the driver shows at the other end while it is on and not while it is off.
bool Follows(CSerialComm& driver, DWORD on, DWORD off, CSerialComm& receiver, DWORD bit) {
    // Each line is checked while set and again after clearing, so a line stuck high or stuck low
    // both fail.
    Line(driver, on);
    const bool high = Status(receiver, bit);
    Line(driver, off);
    const bool low = !Status(receiver, bit);
    return high && low;
}


// The UART's modem control register changed between the board's brackets.
void SetLoopback(CSerialComm& port, int uart, bool on) {
    // The loopback bit is changed by read-modify-write inside the board's begin/end bracket, so
    // the other bits of the modem control register are kept.
    const DWORD mcr = UartAddress(uart) + kMcr;
    NORVOAPI::BeginUartChange(port.GetHandle());
    const BYTE v = NORVOAPI::ReadByte(mcr);
    NORVOAPI::WriteByte(mcr, on ? BYTE(v | kLoopbackBit) : BYTE(v & ~kLoopbackBit));
    NORVOAPI::EndUartChange(port.GetHandle());
}

}  // namespace

void TSelfTest::TestComPorts() {
    CString text;
    bool passed[kUarts] = {};
    // Each UART gets a different value, 0xA1 to 0xA8, so a read that answers from another UART's
    // register does not pass.
    for (int n = 0; n < kUarts; ++n) NORVOAPI::WriteByte(UartAddress(n) + kScratch, BYTE(0xA1 + n));
    for (int n = 0; n < kUarts; ++n) passed[n] = NORVOAPI::ReadByte(UartAddress(n) + kScratch) == BYTE(0xA1 + n);
    // UARTs are taken in pairs, 0-1, 2-3, 4-5 and 6-7, one pair per chip.
    for (int chip = 0; chip < kUarts / 2; ++chip) {
        const int a = 2 * chip, b = a + 1;
        if (passed[a] == passed[b]) continue;
        // One of the two answered: the chip again, with other values and the next chip's first
        // scratch register written in between.
        NORVOAPI::WriteByte(UartAddress(a) + kScratch, BYTE(0x10 + a));
        NORVOAPI::WriteByte(UartAddress(b) + kScratch, BYTE(0x10 + b));
        // For the last chip the modulo wraps this write round to UART 0.
        NORVOAPI::WriteByte(UartAddress((2 * (chip + 1)) % kUarts) + kScratch, 0xEF);
        passed[a] = NORVOAPI::ReadByte(UartAddress(a) + kScratch) == BYTE(0x10 + a);
        passed[b] = NORVOAPI::ReadByte(UartAddress(b) + kScratch) == BYTE(0x10 + b);
    }
    for (int chip = 0; chip < kUarts / 2; ++chip) {
        const int a = 2 * chip, b = a + 1;
        if (!passed[a] && !passed[b]) {
            // A chip with neither UART answering is reported only for the first two chips, and the
            // first only when the board is not a Velk; the other chips missing is not a failure.
            if (chip == 0 && !API_IsVelk()) text += L"UART1 not found.\r\n";
            if (chip == 1) text += L"UART2 not found.\r\n";
            continue;
        }
        for (int n : {a, b})
            if (!passed[n]) text.AppendFormat(L"UART%d found but Com%d scratch-test1 failed.\r\n", chip + 1, n + 2);
    }
    for (int n = 0; n < kUarts; ++n) {
        if (!passed[n]) continue;
        // Walks a single set bit through the scratch register, 0x01 to 0x80, and stops at the
        // first mismatch so each UART gives at most one message.
        for (int bit = 0; bit < 8; ++bit) {
            const BYTE value = BYTE(1u << bit);
            NORVOAPI::WriteByte(UartAddress(n) + kScratch, value);
            const BYTE read = NORVOAPI::ReadByte(UartAddress(n) + kScratch);
            if (read != value) {
                text.AppendFormat(L"Com%d scratch-test2 failed. Expected 0x%02x, read 0x%02x.\r\n", n + 2, int(value), int(read));
                break;
            }
        }
    }
    const char kTestString[] = "Test string.";
    constexpr int kTestLength = 12;
    // Only UARTs that passed the first scratch test get the loopback test and the later tests.
    for (int n = 0; n < kUarts; ++n) {
        if (!passed[n]) continue;
        CSerialComm port;
        if (!OpenPort(port, n + 2, 115200)) {
            text.AppendFormat(L"Failed opening Com%d.\r\n", n + 2);
            continue;
        }
        SetLoopback(port, n, true);
        // The buffer is one byte longer than the text, so it stays null-terminated for the %hs in
        // the message.
        char buffer[kTestLength + 1] = {};
        // A first read of up to 500 ms drains bytes already waiting before the test string is
        // sent.
        port.Get(buffer, kTestLength, kLoopbackMs);
        port.PutAndWait(kTestString, kTestLength);
        std::memset(buffer, 0, sizeof buffer);
        port.Get(buffer, kTestLength, kLoopbackMs);
        if (std::memcmp(buffer, kTestString, kTestLength) != 0)
            text.AppendFormat(L"Com%d internal loopback test failed. Expected \"%hs\", read \"%hs\".\r\n", n + 2, kTestString,
                              buffer);
        // Loopback is cleared again before the port is closed, so the UART is left in normal mode.
        SetLoopback(port, n, false);
        port.CloseComm();
    }

    if (static_cast<bool>(ExternalLoopback)) {
        // Pairs are COM numbers; subtracting 2 gives the UART index used by passed.
        for (const auto& [a, b] : {std::pair{2, 3}, std::pair{6, 7}, std::pair{8, 9}}) {
            if (!passed[a - 2] || !passed[b - 2]) continue;
            CSerialComm pa, pb;
            const CString na = PortName(a), nb = PortName(b);
            if (!OpenPort(pa, a, 115200)) {
                text.AppendFormat(L"Failed opening %s.\r\n", na);
                continue;
            }
            if (!OpenPort(pb, b, 115200)) {
                text.AppendFormat(L"Failed opening %s.\r\n", nb);
                continue;
            }
            pa.FlushInput();
            pb.FlushInput();
            // Before each transfer the sender's RTS and the receiver's DTR are raised, and inputs
            // are flushed so only the sent byte is read back.
            Line(pa, SETRTS);
            Line(pb, SETDTR);
            if (!CarriesA(pa, pb)) text.AppendFormat(L"%s to %s Tx/Rx error.\r\n", na, nb);
            pa.FlushInput();
            pb.FlushInput();
            Line(pb, SETRTS);
            Line(pa, SETDTR);
            if (!CarriesA(pb, pa)) text.AppendFormat(L"%s to %s Tx/Rx error.\r\n", nb, na);
            if (!Follows(pa, SETDTR, CLRDTR, pb, MS_DSR_ON)) text.AppendFormat(L"%s to %s DTR-DSR error.\r\n", na, nb);
            if (!Follows(pb, SETDTR, CLRDTR, pa, MS_DSR_ON)) text.AppendFormat(L"%s to %s DTR-DSR error.\r\n", nb, na);
            if (!Follows(pa, SETRTS, CLRRTS, pb, MS_CTS_ON)) text.AppendFormat(L"%s to %s RTS-CTS error.\r\n", na, nb);
            if (!Follows(pb, SETRTS, CLRRTS, pa, MS_CTS_ON)) text.AppendFormat(L"%s to %s RTS-CTS error.\r\n", nb, na);
            pa.CloseComm();
            pb.CloseComm();
        }
        // COM4 is tested alone: its own RTS and DTR must show on its own CTS and DSR, and a byte
        // sent must come back to it.
        if (passed[4 - 2]) {
            CSerialComm com4;
            if (!OpenPort(com4, 4, 115200)) {
                text += L"Failed opening COM4:.\r\n";
            } else {
                com4.FlushInput();
                Line(com4, SETRTS);
                Line(com4, SETDTR);
                if (!CarriesA(com4, com4)) text += L"COM4: to COM4: Tx/Rx error.\r\n";
                if (!Status(com4, MS_DSR_ON)) text += L"COM4: to COM4: DTR-DSR error.\r\n";
                Line(com4, CLRDTR);
                if (Status(com4, MS_DSR_ON)) text += L"COM4: to COM4: DTR-DSR error.\r\n";
                if (!Status(com4, MS_CTS_ON)) text += L"COM4: to COM4: RTS-CTS error.\r\n";
                Line(com4, CLRRTS);
                if (Status(com4, MS_CTS_ON)) text += L"COM4: to COM4: RTS-CTS error.\r\n";
                com4.CloseComm();
            }
        }
        if (passed[5 - 2]) {
            CSerialComm com5;
            // COM5 is opened at 1200 baud and checked for data only, with no modem-line tests.
            if (!OpenPort(com5, 5, 1200)) {
                text += L"Failed opening COM5:.\r\n";
            } else {
                Line(com5, SETRTS);
                com5.FlushInput();
                if (!CarriesA(com5, com5)) text += L"COM5 Tx/Rx error.\r\n";
                com5.CloseComm();
            }
        }
    }
    // All problems of this test go into one FAIL entry; trimming drops the last line break, and
    // nothing is written when every check passed.
    text.TrimRight();
    if (!text.IsEmpty()) WriteFailEntry(text);
}

void TSelfTest::TestI2C() {
    const int count = i2cMgr.GetDeviceCount();
    // Three or more devices pass; fewer are recorded along with any line problems the CPLD's extra
    // register reports.
    if (count >= 3) return;
    CString text;
    text.Format(L"Expected at least three (3)  I2C modules, found %d.", count);
    const BYTE extra = API_GetCPLDXtraRegister();
    if (extra & 0x40) text += L"\r\nSCL held low.";
    if (extra & 0x80) text += L"\r\nSDA held low.";
    if (extra & 0x01) text += L"\r\nPower off.";
    WriteFailEntry(text);
}

void TSelfTest::TestSDCard() {
    const CString card = L"\\SD Card";
    const CString path = card + L"\\$$temp$$.tmp";
    const char kText[] = "This is a test to verify storage card.";
    // The length equals the 38 characters of the text, leaving out its terminating null.
    constexpr UINT kLength = 38;
    CString message;
    // The card must exist as a directory; otherwise the test stops before creating any file.
    const DWORD attributes = GetFileAttributes(card);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        message.Format(L"%s read/write test failed. Card not found.", card);
        WriteFailEntry(message);
        return;
    }
    CFile out;
    if (!out.Open(path, CFile::modeCreate | CFile::modeWrite)) {
        message.Format(L"%s read/write test failed opening test file for writing.", path);
        WriteFailEntry(message);
        return;
    }
    try {
        out.Write(kText, kLength);
    } catch (CFileException& e) {
        message.Format(L"%s write test failed, errcode: %d.", path, static_cast<int>(e.m_lOsError));
    }
    // Abort closes the handle without throwing, whether or not the write succeeded.
    out.Abort();
    CFile in;
    if (!in.Open(path, CFile::modeRead)) {
        message.Format(L"%s read/write test failed opening test file for reading.", path);
    } else {
        char buffer[kLength] = {};
        UINT got = 0;
        try {
            got = in.Read(buffer, kLength);
        } catch (CFileException&) {
        }
        // A short read or any differing byte fails; otherwise the message is cleared.
        if (got < kLength || std::memcmp(buffer, kText, kLength) != 0)
            message.Format(L"%s read/write test failed, contents differed.", path);
        else
            message.Empty();
        in.Abort();
        // The test file is deleted only when it could be opened again for reading.
        DeleteFile(path);
    }
    if (!message.IsEmpty()) WriteFailEntry(message);
}

void TSelfTest::TestButtons() {
    // The step always shows, but with the switch off it checks nothing.
    if (!static_cast<bool>(LumsaButton)) return;
    const struct {
        EDisplayEvents key;
        const wchar_t* prompt;
        const wchar_t* failure;
    } keys[] = {{LEFT, L"Press left button.", L"Left button press test failed."},
                {UP, L"Press up button.", L"Up button press test failed."},
                {RIGHT, L"Press right button.", L" Right button press test failed."},
                {DOWN, L"Press down button.", L" Down button press test failed."},
                {SET, L"Press set button.", L"Set button press test failed."},
                {CANCEL, L"Press cancel button.", L"Cancel button press test failed."}};
    CString text;
    // Six prompts in a fixed order; a wrong key adds that button's failure and moves on to the
    // next prompt.
    for (const auto& k : keys) {
        dorsel.Write(k.prompt, L"");
        // Through the front panel's one reader, so that no key goes to another.
        const EDisplayEvents event = Wait(kKeyWaitMs);
        if (event == k.key) continue;
        text += k.failure;
        // No key within 60 s, a shutdown or the display being taken ends the remaining prompts, so
        // one absent operator gives one failure, not six.
        if (event == TIMEOUT || event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN) break;
    }
    if (!text.IsEmpty()) WriteFailEntry(text);
}

void TSelfTest::TestBattery() {
    bool ok = false;
    const double volts = IntBatt(&ok);
    if (!ok) {
        WriteFailEntry(L"Battery voltage measurement failed");
        return;
    }
    // Voltages from 9 to 14 inclusive pass.
    if (volts > 14.0 || volts < 9.0) {
        CString text;
        text.Format(L"Battery voltage out of range: %f", volts);
        WriteFailEntry(text);
    }
}

void TSelfTest::TestEthernet() {
    // Runs only in the first iteration of a series, since the 20 s wait would otherwise repeat
    // every time.
    if (m_nIteration != 1) return;
    API_SetDevicePwr(API_DEVICE_ETHERNET, API_POWER_ON);
    // The program's end cuts the wait short, and an address not yet had is then no failure.
    if (!Pause(kEthernetSettleMs)) {
        if (static_cast<bool>(PowerConsumption)) API_SetDevicePwr(API_DEVICE_ETHERNET, API_POWER_OFF);
        return;
    }
    CString address;
    WSADATA data{};
    // Requests Winsock 2.2; if start-up fails, the address stays empty and the test records a
    // failure.
    if (WSAStartup(0x0202, &data) == 0) {
        char name[256] = {};
        if (winsock::gethostname(name, sizeof name) == 0)
            if (const hostent* host = winsock::gethostbyname(name); host && host->h_addr_list && host->h_addr_list[0]) {
                in_addr a{};
                std::memcpy(&a, host->h_addr_list[0], sizeof a);
                address = CString(AnsiToWide(IPv4Text(a)).c_str());
            }
        WSACleanup();
    }
    // No address at all is a failure too: the record then names none.
    if (address.IsEmpty() || address == L"127.0.0.1" || address == L"0.0.0.0" || address == L"255.255.255.255")
        WriteFailEntry(L"Ethernet test failed. Reported IP = " + address);
    else
        Report.Debug(L"IP addr: %s", address);
    // Ethernet is switched off again only when the power consumption test is enabled.
    if (static_cast<bool>(PowerConsumption)) API_SetDevicePwr(API_DEVICE_ETHERNET, API_POWER_OFF);
}

void TSelfTest::TestTemperature() {
    // Reads channel 9 of analog module 1; a missing module counts as a failed measurement.
    AnalogIO* analog = IOModList.GetAnalogIO(1);
    double volts = 0;
    bool ok = false;
    if (analog) {
        const CAnalogChannel channel(9);
        // The module's configuration is locked around the warm-up change and the reading, and
        // freed again even when the reading fails.
        analog->LockConfig();
        analog->SetWarmUpDelay(channel, 0);
        ok = analog->SingleVoltageReading(channel, volts) == 0;
        analog->FreeConfig();
    }
    if (!ok) {
        WriteFailEntry(L"Temperature measurement failed");
        return;
    }
    const double c = std::fabs(volts);
    // A fifth-order polynomial in the absolute voltage; a reading of exactly 0 gives 0, which lies
    // inside the accepted range.
    const double t = c == 0 ? 0
                            : 10.61 * std::pow(c, 5) - 61.952 * std::pow(c, 4) + 148.99 * std::pow(c, 3) -
                                  180.7 * c * c + 149.3 * c - 58.208;
    // Values from -40 to 80 inclusive pass.
    if (t > 80.0 || t < -40.0) {
        CString text;
        text.Format(L"Temperature measurement out of range: %f", t);
        WriteFailEntry(text);
    }
}
