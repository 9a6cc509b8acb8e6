/*
 * Runs the text commands of a local BXP connection and sends their replies as special-data
 * messages. RunCommand picks the handler from the command code, and each handler ends by calling
 * SendSpecialEnd. Long text goes through SendSpecial, which splits it into acknowledged pieces.
 * While recording or shutdown stops or starts the engine, a TCommandReportSink is hooked into the
 * report log, so status, warning and error lines reach the peer as they are written, with a
 * bounded queue and a limit on unacknowledged messages. One process-wide registry of sinks sits
 * behind a single report handler, and show and measure share a TListing that holds the pending
 * section header and the result of the last send.
 */
#include "mainprogram/core/textcommands.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "base/services/boardapi.h"
#include "base/values/bxpdata.h"
#include "base/services/dctag.h"
#include "base/net/remoteclients.h"
#include "base/services/report.h"
#include "base/net/socket.h"
#include "base/values/ttime.h"
#include "base/values/value.h"
#include "cellular/gprsmgr.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/loglisting.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/core/textformat.h"
#include "platform/kernel/clock.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"
#include "setup/setup.h"
#include "setup/station.h"

namespace {

// Milliseconds that socket.Write gets for each message written by WriteSpecial.
constexpr int kWriteTimeout = 60000;
// Milliseconds that each ReadAck waits for the peer's answer; a sink that sees this expire treats
// the peer as gone for the rest of the command.
constexpr int kAckTimeout = 60000;
// The text of one message, in characters: the message must fit the Data field's 16-bit length
// with its file name; a longer text goes in several messages.
constexpr int kMaxMessageText = 60000;
// A longer file name is cut to its first 1000 characters before it is written.
constexpr int kMaxFileName = 1000;

// The default CommandShutdownAction: it runs after the shutdown command's reply has been sent,
// sleeps one second, then calls API_Shutdown with the reboot flag.
void DefaultShutdown(bool reboot) {
    Sleep(1000);
    API_Shutdown(L"Shutdown", reboot);
}

// Writes one reply message; no waiting for the answer.
bool WriteSpecial(TSocket& socket, const CString& text, bool final, const CString& fileName) {
    TBXPData msg;
    msg.StartEncapsulate();
    // Message layout: an optional OpSpecialCmd with the file name, an optional OpSpecialData with
    // the text, then OpSpecialDataEnd when final. With an empty text and no file name, a final
    // message carries only the end marker and a non-final one carries nothing.
    if (!fileName.IsEmpty()) {
        msg.Write(TProtoOpcode::OpSpecialCmd);
        msg.Write(fileName.Left(kMaxFileName).GetString());
    }
    if (!text.IsEmpty()) {
        msg.Write(TProtoOpcode::OpSpecialData);
        msg.Write(text.GetString());
    }
    if (final) msg.Write(TProtoOpcode::OpSpecialDataEnd);
    msg.StopEncapsulate();
    return socket.Write(msg, kWriteTimeout);
}

// One message from the peer; true when its first field is Ack.
bool ReadAck(TSocket& socket, int ms) {
    // The message is read and used up whether or not it is an Ack; a failed or timed-out read also
    // gives false.
    TBXPData answer;
    if (!socket.Read(answer, ms)) return false;
    return answer.GetFirstOpcode() == TProtoOpcode::Ack;
}

// ---- the report hook's registry ----
// One handler is hooked into the report log while any command listens; it hands each line to
// every listening command. (The report log unhooks by handler, so two commands hooking the same
// handler would unhook each other.)

std::mutex& SinksLock() {
    // The lock and the sink list are allocated once and never destroyed, so a sink that unhooks
    // late in the program's exit still finds them.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::vector<TCommandReportSink*>& Sinks() {
    static auto* sinks = new std::vector<TCommandReportSink*>;
    return *sinks;
}
// Guards hooking and unhooking the handler; taken before the report log's lock, never under it.
std::mutex& HookLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Counts the hooked sinks and is guarded by HookLock; the report handler is hooked when the count
// goes from 0 to 1 and unhooked when it goes from 1 to 0.
int& HookCount() {
    static int count = 0;
    return count;
}

// The report log calls this for each line. SinksLock is held while every registered sink gets the
// line through CommandReportHook, which drops lines of other levels, so UnHook's removal waits for
// any hand-over in progress.
void DispatchCommandLines(void*, int level, LPCTSTR text) {
    std::lock_guard<std::mutex> hold(SinksLock());
    for (TCommandReportSink* sink : Sinks()) CommandReportHook(sink, level, text);
}

// ---- commands ----

CString Upper(CString text) {
    text.MakeUpper();
    return text;
}

bool Contains(const CString& text, const wchar_t* part) { return text.Find(part) >= 0; }

CString ValueText(const TValue& value) { return value.AsCString(); }

// "CHANNEL" -> "Channel": the last part of a path as show gives it.
CString ShownPropertyName(const CString& path) {
    // For example "SETUP.CHANNEL" gives "Channel", and a path with no dot is used whole: "NAME"
    // gives "Name".
    const int dot = path.ReverseFind(L'.');
    CString name = dot >= 0 ? path.Mid(dot + 1) : path;
    name.MakeLower();
    if (!name.IsEmpty()) name.SetAt(0, static_cast<wchar_t>(std::towupper(name[0])));
    return name;
}

}  // namespace

// An atomic function pointer, so the shutdown action can be swapped while commands run; the
// shutdown command calls it with true when its argument contains "/REBOOT".
std::atomic<TCommandShutdown> CommandShutdownAction{DefaultShutdown};

// The name is padded with spaces to width, then the value and CRLF follow. ("File", "Version", 30)
// gives "File", 26 spaces and "Version\r\n". A name longer than width still gets one separating
// space.
CString FormatPair(const CString& name, const CString& value, int width) {
    const int pad = width - name.GetLength();
    CString line = name;
    if (pad < 0)
        line += L' ';
    else
        line += CString(L' ', pad);
    line += value;
    line += L"\r\n";
    return line;
}

// True when the last dot-separated part of the path ends in "password", ignoring case.
// "NET.FtpPassword" and "PASSWORD" match; "PASSWORDS" and "Pass" do not.
bool IsPasswordSetting(const CString& path) {
    const std::wstring& p = path.str();
    const size_t dot = p.find_last_of(L'.');
    const std::wstring last = dot == std::wstring::npos ? p : p.substr(dot + 1);
    static const std::wstring word = L"password";
    if (last.size() < word.size()) return false;
    return CompareNoCase(std::wstring_view(last).substr(last.size() - word.size()), word) == 0;
}

// An empty value stays empty, so the reader can tell that no password is set. Any other value
// becomes eight stars, whatever its length.
CString MaskedPassword(const CString& value) { return value.IsEmpty() ? CString() : CString(L"********"); }

// `"My Tag" 12` gives name My Tag and value 12. `Temp   3.5` gives Temp and "3.5", because
// TrimLeft removes the extra spaces. A quote with no closing quote gives false. An argument that
// starts with a space has its first space at 0, so it all becomes the name.
bool SplitNameAndValue(const CString& argument, CString& name, CString& value) {
    name.Empty();
    value.Empty();
    if (argument.IsEmpty()) return false;
    if (argument[0] == L'"') {
        const int close = argument.Find(L'"', 1);
        if (close < 0) return false;
        name = argument.Mid(1, close - 1);
        // After a closing quote, only a following space starts the value; anything else leaves the
        // value empty.
        if (argument[close + 1] == L' ') value = argument.Mid(close + 2);
    } else {
        const int space = argument.Find(L' ');
        if (space > 0) {
            name = argument.Left(space);
            value = argument.Mid(space + 1);
        } else {
            name = argument;
        }
    }
    value.TrimLeft();
    return !name.IsEmpty();
}

// ---- the report sink ----

TCommandReportSink::TCommandReportSink(TLocalBXPConnection& connection, TSocket& socket)
    : m_Connection(connection), m_Socket(socket), m_Owner(std::this_thread::get_id()) {}

// A sink still hooked when it leaves scope is unhooked and drained here, so the registry never
// keeps a pointer to a destroyed sink.
TCommandReportSink::~TCommandReportSink() {
    if (m_bHooked) UnHook();
}

void TCommandReportSink::Hook() {
    if (m_bHooked) return;
    std::lock_guard<std::mutex> hook(HookLock());
    {
        std::lock_guard<std::mutex> hold(SinksLock());
        Sinks().push_back(this);
    }
    // The sink is registered before the handler can be hooked, so the first line dispatched
    // already finds it. A second Hook on the same sink returns early at the top.
    if (HookCount()++ == 0) Report.Hook(DispatchCommandLines, nullptr);
    m_bHooked = true;
}

void TCommandReportSink::UnHook() {
    if (!m_bHooked) return;
    // The command is not done before the peer has taken its lines: meanwhile lines of other
    // threads still come in and go out, but never more than the queue holds, so that a busy
    // logger cannot keep the command going.
    Drain(kMaxQueued);
    {
        // HookLock is held across the removal and the count change, so a concurrent Hook cannot
        // see the count at zero while the handler is still hooked.
        std::lock_guard<std::mutex> hook(HookLock());
        {
            // Waits for a line being handed to this sink right now.
            std::lock_guard<std::mutex> hold(SinksLock());
            auto& sinks = Sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
        }
        if (--HookCount() == 0) Report.UnHook(DispatchCommandLines);
        m_bHooked = false;
    }
    // No line comes in any more: what is queued goes out, each line acknowledged.
    Drain(kMaxQueued + kMaxUnacked);
    // Dropped counts lines refused by a full queue and lines still queued when the peer stopped
    // answering. The note about them is sent only while the peer still answers, and SendSpecial
    // reads its acknowledgement.
    const int dropped = Dropped();
    if (dropped > 0) {
        CString line;
        line.Format(L"%d report lines were dropped\r\n", dropped);
        if (!m_bPeerGone && !m_Connection.SendSpecial(m_Socket, line, false)) m_bPeerGone = true;
    }
}

// OnLine on other threads increments m_nDropped under m_Lock, so it is read under the same lock.
int TCommandReportSink::Dropped() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_nDropped;
}

// A null context, or a level with none of the status, warning or error bits, is ignored.
void CommandReportHook(void* context, int level, LPCTSTR text) {
    if (!context || !(level & (REPORT_STATUS | REPORT_WARNING | REPORT_ERROR))) return;
    static_cast<TCommandReportSink*>(context)->OnLine(level, text);
}

void TCommandReportSink::OnLine(int, LPCTSTR text) {
    CString line = text ? text : L"";
    line += L"\r\n";
    // Lines from other threads are queued only while fewer than kMaxQueued are waiting, and any
    // beyond that are counted as dropped. The owner thread's own lines are always queued.
    const bool own = std::this_thread::get_id() == m_Owner;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!own && m_Queue.size() >= kMaxQueued) {
            ++m_nDropped;
            return;
        }
        m_Queue.push_back(line);
    }
    // The command's own line goes out now, behind what other threads queued before it; the
    // acknowledgements are read once the command's work is done, so nobody waits under the
    // report log's lock.
    if (own) WriteQueued(false, kMaxQueued + kMaxUnacked);
}

// Returns true with nothing read when no acknowledgement is owed. One failed or non-Ack read marks
// the peer as gone for good, and every later call returns false.
bool TCommandReportSink::CollectAck(int ms) {
    if (m_bPeerGone || m_nUnacked == 0) return !m_bPeerGone;
    if (!ReadAck(m_Socket, ms)) {
        m_bPeerGone = true;
        return false;
    }
    --m_nUnacked;
    return true;
}

// Writes at most limit queued lines. Before each one, it takes acknowledgements already waiting
// (GetInputCount(0) does not block). With waitForEach, every outstanding acknowledgement is
// collected first, so at most one is owed at a time; otherwise the loop stops once kMaxUnacked are
// owed.
void TCommandReportSink::WriteQueued(bool waitForEach, size_t limit) {
    for (size_t written = 0; written < limit; ++written) {
        if (m_bPeerGone) break;
        // Acknowledgements that have come in already.
        while (m_nUnacked > 0 && m_Socket.GetInputCount(0) > 0)
            if (!CollectAck(kAckTimeout)) break;
        if (waitForEach) {
            while (m_nUnacked > 0)
                if (!CollectAck(kAckTimeout)) break;
        } else if (m_nUnacked >= kMaxUnacked) {
            break;
        }
        // The breaks in the acknowledgement loops above only leave those loops, so this check is
        // what stops the writing after a failed acknowledgement.
        if (m_bPeerGone) break;
        CString line;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            // An empty queue ends the loop before the limit is reached.
            if (m_Queue.empty()) break;
            line = m_Queue.front();
            m_Queue.pop_front();
        }
        if (!WriteSpecial(m_Socket, line, false, CString())) {
            m_bPeerGone = true;
            break;
        }
        ++m_nUnacked;
    }
    // Once the peer is gone, the lines left can never be sent, so they are added to the dropped
    // count that UnHook reports.
    if (m_bPeerGone) {
        // Nobody listens any more: the lines left are lost.
        std::lock_guard<std::mutex> hold(m_Lock);
        m_nDropped += static_cast<int>(m_Queue.size());
        m_Queue.clear();
    }
}

// WriteQueued leaves the acknowledgement of the last line it wrote still owed; the loop below
// collects it and any others, stopping at the first failure.
void TCommandReportSink::Drain(size_t limit) {
    WriteQueued(true, limit);
    while (m_nUnacked > 0 && CollectAck(kAckTimeout)) {
    }
}

// ---- the reply messages ----

bool TLocalBXPConnection::SendSpecial(TSocket& socket, const CString& text, bool final, const CString& fileName) {
    // A text too long for one message is sent in pieces, each acknowledged; the last piece
    // carries the end.
    CString rest = text;
    CString name = fileName;
    // With 130000 characters, two pieces of 60000 are each written and acknowledged, and the last
    // 10000 carry the final flag. Only the first piece has the file name.
    while (rest.GetLength() > kMaxMessageText) {
        if (!WriteSpecial(socket, rest.Left(kMaxMessageText), false, name) || !ReadAck(socket, kAckTimeout))
            return false;
        rest = rest.Mid(kMaxMessageText);
        name.Empty();
    }
    if (!WriteSpecial(socket, rest, final, name)) return false;
    // A final message is not waited on here; only an intermediate one needs its acknowledgement
    // before this returns true.
    if (final) return true;
    return ReadAck(socket, kAckTimeout);
}

// ---- the commands ----

namespace {

// The state of one show or measure.
class TListing {
public:
    TListing(TLocalBXPConnection& connection, TSocket& socket, bool headers)
        : m_Connection(connection), m_Socket(socket), m_bHeaders(headers) {}

    // Replaces any header not yet sent, so a section that sends no line shows no header. Without
    // headers, nothing is pending.
    void Section(const wchar_t* header) {
        m_strPending = m_bHeaders ? CString(header) + L"\r\n" : CString();
    }
    CString Indent() const { return m_bHeaders ? CString(L"   ") : CString(); }
    // An intermediate message with the pending header in front.
    bool Send(const CString& text) {
        const CString all = m_strPending + text;
        m_strPending.Empty();
        m_bLastOk = m_Connection.SendSpecial(m_Socket, all, false);
        return m_bLastOk;
    }
    // Sends the pending header as well, and leaves m_bLastOk unchanged.
    void SendFinal(const CString& text) {
        const CString all = m_strPending + text;
        m_strPending.Empty();
        m_Connection.SendSpecialEnd(m_Socket, all);
    }
    bool LastOk() const { return m_bLastOk; }

private:
    TLocalBXPConnection& m_Connection;
    TSocket& m_Socket;
    bool m_bHeaders;
    CString m_strPending;
    bool m_bLastOk = true;
};

void ListSensors(TListing& out, const CString& patterns, bool measure, bool csv) {
    out.Section(L"SENSOR");
    // The setup read lock keeps the measurements in place while they are walked. If it cannot be
    // taken within one second, the error goes out as an ordinary line and the other sections still
    // follow.
    if (!Setup.LockRead(1000)) {
        out.Send(out.Indent() + szSetupPropertyError[SPE_SetupLocked] + L"\r\n");
        return;
    }
    for (TMeasurement* m : Measurements) {
        for (int i = 0; i < m->GetInputCount(); ++i) {
            TInput* input = m->m_Inputs[static_cast<size_t>(i)];
            const CString moniker = input->GetQualifiedMoniker();
            const CString wiring = input->GetIOConfig();
            const CString label = moniker + L": " + wiring;
            // An input is listed when the patterns match its moniker, its wiring, or the two
            // joined as "moniker: wiring".
            if (!MatchNamePattern(patterns, moniker) && !MatchNamePattern(patterns, wiring) &&
                !MatchNamePattern(patterns, label))
                continue;
            if (measure) input->Execute(TTime::GetCurrentTime(), true, false);
            const CSensorData reading = input->GetData();
            const CString value = ValueText(reading.m_Value);
            CString line;
            if (csv)
                line = label + L"," + value + L"," + reading.GetQualStr() + L"," + reading.m_Units + L"\r\n";
            else
                line = out.Indent() + AlignValue(label, value, 20) + L" " + reading.GetQualStr() + L" " +
                       reading.m_Units + L"\r\n";
            out.Send(line);
        }
        // LastOk is checked once per measurement, so the walk stops after the measurement during
        // which the last send failed.
        if (!out.LastOk()) break;
    }
    Setup.UnlockRead();
}

void ListTags(TListing& out, const CString& patterns, bool measure, bool csv) {
    out.Section(L"TAG");
    // A failed send in the sensor section ends the command's listing here as well.
    if (!out.LastOk()) return;
    DCTagLock.LockRead();
    POSITION pos = DCTagList.GetStartPosition();
    while (pos && out.LastOk()) {
        CString key;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, key, tag);
        if (!tag) continue;
        const int n = tag->GetNumValues();
        int first = 0, last = n - 1;
        if (!MatchTagPattern(patterns, key, n, first, last)) continue;
        for (int j = first; j <= last && out.LastOk(); ++j) {
            // When measuring a tag that holds three values, its first row shows the value at index
            // 2 instead of index 0.
            const int index = measure && n == 3 && j == 0 ? 2 : j;
            int type = 0, quality = 0;
            TValue value;
            if (!tag->GetTag(index, type, value, quality)) continue;
            CString shown = key;
            // Tags with four or more values show each value as key:1, key:2 and so on, within the
            // range that MatchTagPattern narrowed. Smaller tags stop after the first value in that
            // range.
            if (n >= 4) shown.Format(L"%s:%d", key.GetString(), j + 1);
            const CString valueText = ValueText(value);
            const CString qual = CSensorData::QualityToStr(quality);
            const CString alarm = CSensorData::AlarmToStr(static_cast<DWORD>(tag->GetAlarm()));
            CString line;
            if (csv)
                line = shown + L"," + valueText + L"," + qual + L"," + alarm + L"\r\n";
            else
                line = out.Indent() + AlignValue(shown, valueText, 20) + L" " + qual + L" " + alarm + L"\r\n";
            out.Send(line);
            if (n < 4) break;
        }
    }
    DCTagLock.UnlockRead();
}

// False when the command has ended (a locked setup).
bool ListSetup(TListing& out, const CString& argument, bool csv) {
    out.Section(L"SETUP");
    for (const CString& path : SplitNameWords(argument)) {
        if (!out.LastOk()) break;
        TStringArray names, values;
        ESetupPropertyError r = SetupPropertyMgr.Show(path, names, values);
        // A locked setup ends the whole reply with a final message, and the false return stops
        // ShowOrMeasure from sending a second end.
        if (r == SPE_SetupLocked || r == SPE_CannotLockExecution) {
            out.SendFinal(out.Indent() + szSetupPropertyError[r] + L"\r\n");
            return false;
        }
        if (r == SPE_OK) {
            CString text;
            for (size_t i = 0; i < names.size(); ++i) {
                const CString name = names[i];
                CString value = i < values.size() ? values[i] : CString();
                // Each name that Show returns is checked, so a password inside a listed group is
                // masked too.
                if (IsPasswordSetting(name)) value = MaskedPassword(value);
                text += csv ? name + L"," + value + L"\r\n" : out.Indent() + FormatPair(name, value, 20);
            }
            if (!text.IsEmpty()) out.Send(text);
            continue;
        }
        TValue value;
        r = SetupPropertyMgr.Get(path, value);
        if (r == SPE_SetupLocked || r == SPE_CannotLockExecution) {
            out.SendFinal(out.Indent() + szSetupPropertyError[r] + L"\r\n");
            return false;
        }
        // Any other error from Get ends the setup section, and the words after this one are not
        // listed.
        if (r != SPE_OK) break;
        const CString shown = ShownPropertyName(path);
        CString valueText = ValueText(value);
        if (IsPasswordSetting(path)) valueText = MaskedPassword(valueText);
        out.Send(csv ? shown + L"," + valueText + L"\r\n" : out.Indent() + FormatPair(shown, valueText, 20));
    }
    return true;
}

}  // namespace

// The argument is upper-cased before switches and patterns are read. With no section switch, all
// three sections are listed with headers; /CSV removes the headers; measure never lists setup. For
// example "/CSV" on measure lists sensors and tags without headers.
void TLocalBXPConnection::ShowOrMeasure(TSocket& socket, const CString& argument, bool measure) {
    const CString text = Upper(argument);
    const CString patterns = BuildNamePatterns(text);
    bool tags = Contains(text, L"/TAG"), sensors = Contains(text, L"/SENSOR"), setup = Contains(text, L"/SETUP");
    bool headers = false;
    if (!tags && !sensors && !setup) {
        tags = sensors = setup = true;
        headers = true;
    }
    const bool csv = Contains(text, L"/CSV");
    if (csv) headers = false;
    if (measure) setup = false;
    TListing out(*this, socket, headers);
    if (sensors) ListSensors(out, patterns, measure, csv);
    if (tags) ListTags(out, patterns, measure, csv);
    if (setup && !ListSetup(out, text, csv)) return;
    // The closing empty end message goes out only if the last send worked.
    if (out.LastOk()) SendSpecialEnd(socket, CString());
}

void TLocalBXPConnection::SetValue(TSocket& socket, const CString& argument, const CString& user) {
    CString name, valueText;
    if (!SplitNameAndValue(argument, name, valueText)) {
        SendSpecialEnd(socket, L"Tag name and value expected\r\n");
        return;
    }
    int index = 0;
    // The colon search starts at 1, so "Level:3" sets index 2, while ":0", ":x" or a missing
    // number all give index 0.
    const int colon = name.Find(L':', 1);
    if (colon > 0) {
        const int n = static_cast<int>(std::wcstol(name.Mid(colon + 1).GetString(), nullptr, 10));
        index = n > 0 ? n - 1 : 0;
        name = name.Left(colon);
    }
    int type;
    TValue value;
    // A leading quote gives type 9 with the first and last characters removed. Text containing a
    // dot gives type 8 from wcstod. Anything else gives type 3 from wcstol, and text that does not
    // parse becomes 0.
    if (!valueText.IsEmpty() && valueText[0] == L'"') {
        type = 9;
        value = valueText.GetLength() >= 2 ? valueText.Mid(1, valueText.GetLength() - 2) : CString();
    } else if (valueText.Find(L'.') >= 0) {
        type = 8;
        value = std::wcstod(valueText.GetString(), nullptr);
    } else {
        type = 3;
        value = static_cast<int>(std::wcstol(valueText.GetString(), nullptr, 10));
    }
    bool isTag = false, tagSet = false;
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    // Tags are looked up first; a name that is not a tag is set as a setup property below.
    if (DCTagList.Lookup(name.GetString(), tag) && tag) {
        isTag = true;
        tagSet = tag->SetTag(index, type, value, false);
    }
    DCTagLock.UnlockRead();
    if (isTag && !tagSet) {
        SendSpecialEnd(socket, L"Could not set tag value\r\n");
        return;
    }
    if (!isTag) {
        const ESetupPropertyError r = SetupPropertyMgr.Set(name, value);
        if (r != SPE_OK) {
            // Codes outside 0 to 12 are shown with the SPE_SetRejected text, so only those 13
            // entries of szSetupPropertyError are read.
            const int at = r >= 0 && r < 13 ? static_cast<int>(r) : static_cast<int>(SPE_SetRejected);
            SendSpecialEnd(socket, CString(szSetupPropertyError[at]) + L"\r\n");
            return;
        }
    }
    // The reply goes out before the log line, and no sink is hooked here, so the status line is
    // not streamed to this peer.
    SendSpecialEnd(socket, CString());
    // A password is never written into the log.
    const CString shown = IsPasswordSetting(name) ? MaskedPassword(valueText) : valueText;
    Report.Status(L"Remote user %s set %s to %s", user.GetString(), name.GetString(), shown.GetString());
}

void TLocalBXPConnection::Calibrate(TSocket& socket, const CString& argument, const CString& user) {
    CString name, valueText;
    if (!SplitNameAndValue(argument, name, valueText)) {
        SendSpecialEnd(socket, L"Sensor name and value expected\r\n");
        return;
    }
    // wcstod gives 0 for a value that does not parse, and 0 then becomes the target.
    const double target = std::wcstod(valueText.GetString(), nullptr);
    // The measurements stay while the setup is held.
    if (!Setup.LockRead(2000)) {
        SendSpecialEnd(socket, CString(szSetupPropertyError[SPE_SetupLocked]) + L"\r\n");
        return;
    }
    TInput* input = nullptr;
    for (TMeasurement* m : Measurements) {
        for (TInput* candidate : m->m_Inputs)
            if (candidate->GetQualifiedMoniker().CompareNoCase(name) == 0) {
                input = candidate;
                break;
            }
        if (input) break;
    }
    CString answer;
    if (!input) {
        answer = L"Sensor not found\r\n";
    } else if (!input->SupportsCalibration() || input->GetType() == eInputDiffResistance) {
        answer = L"Cal not supported on this sensor\r\n";
    } else {
        Report.Debug(L"%s: Measuring for cal ", input->GetQualifiedMoniker().GetString());
        input->Execute(TTime::GetCurrentTime(), true, false);
        CSensorData reading = input->GetPreCalData();
        if (reading.m_Quality != 0) {
            answer = L"Cal failed due to measurement failure\r\n";
        } else {
            input->LockCalData();
            input->m_dSlope = 1.0;
            // With slope 1, the offset moves the raw reading onto the target: a reading of 20.3
            // with a target of 20.0 gives an offset of -0.3.
            input->m_dOffset = target - reading.m_Value.AsDouble();
            input->UnlockCalData();
            reading.m_Value = target;
            input->SetData(reading);
            input->SaveCalibrationData();
            Report.Status(L"Remote user %s calibrated %s to %s", user.GetString(), name.GetString(),
                          valueText.GetString());
        }
    }
    // On success the answer stays empty, so the reply is an end with no text.
    Setup.UnlockRead();
    SendSpecialEnd(socket, answer);
}

void TLocalBXPConnection::RunCommand(TSocket& socket, int command, const CString& argument, const CString& user) {
    switch (command) {
    case eCmdStation: {
        CString prefix;
        // With no argument the name is only reported. A rename is logged, saved and passed on
        // through RemoteRestart, while a rejected name puts "Invalid station name" in front of the
        // reply.
        if (!argument.IsEmpty()) {
            const CString old = Station.GetStationName();
            if (Station.SetStationName(argument)) {
                Report.Status(L"Remote user %s changed station name from %s to %s", user.GetString(), old.GetString(),
                              argument.GetString());
                Station.SaveStationData();
                if (!RemoteRestart(CString())) Report.Error(L"Unable to inform Remote of station name change");
            } else {
                prefix = L"Invalid station name\r\n";
            }
        }
        CString text;
        text.Format(L"%sThe station is named %s\r\n", prefix.GetString(), Station.GetStationName().GetString());
        SendSpecialEnd(socket, text);
        return;
    }
    case eCmdRecording: {
        CString word = argument;
        word.Trim();
        // "on" and "off" are matched after trimming and ignoring case; any other word leaves the
        // engine as it is and only reports its state.
        const bool on = word.CompareNoCase(L"on") == 0, off = word.CompareNoCase(L"off") == 0;
        if (on || off) {
            // The sink is hooked around the engine call, so the report lines it produces reach the
            // peer. UnHook drains them before the state reply is sent.
            TCommandReportSink sink(*this, socket);
            sink.Hook();
            if (on)
                Engine.Start(false);
            else
                Engine.Stop(false);
            sink.UnHook();
        }
        SendSpecialEnd(socket, Engine.IsRunning() ? L"Recording is ON\r\n" : L"Recording is OFF\r\n");
        return;
    }
    case eCmdShutdown: {
        {
            // The inner scope destroys the sink before the reply and the shutdown action run.
            TCommandReportSink sink(*this, socket);
            sink.Hook();
            Engine.Stop(false);
            sink.UnHook();
        }
        SendSpecialEnd(socket, L"The main application has been shutdown.\r\n");
        Report.Status(L"Shutdown command execute by Remote user %s", user.GetString());
        // The switch is found with a case-sensitive Find, so only "/REBOOT" in capitals asks for a
        // reboot.
        CommandShutdownAction.load()(argument.Find(L"/REBOOT") >= 0);
        return;
    }
    case eCmdAbout: {
        // One row per module gives its path and version, in columns 30 characters wide under a
        // header row and a rule row.
        CString text = FormatPair(L"File", L"Version", 30);
        text += FormatPair(L"===================", L"==============", 30);
        for (int i = 0; i < Station.GetModuleCount(); ++i)
            text += FormatPair(Station.GetModulePath(i), Station.GetModuleVersion(i), 30);
        SendSpecialEnd(socket, text);
        return;
    }
    case eCmdInfo:
        SendSpecialEnd(socket, Station.GetStatus());
        return;
    case eCmdShow:
    case eCmdMeasure:
        ShowOrMeasure(socket, argument, command == eCmdMeasure);
        return;
    case eCmdGet:
        RunGetCommand(*this, socket, argument, user);
        return;
    case eCmdSet:
        SetValue(socket, argument, user);
        return;
    case eCmdCal:
        Calibrate(socket, argument, user);
        return;
    case eCmdList:
        WriteSetupListingSocket(*this, socket);
        return;
    case eCmdSms:
        SendSpecialEnd(socket, GPRSMgr.SMSCommand(argument, user));
        return;
    default:
        SendSpecialEnd(socket, L"Unsupported command\r\n");
        return;
    }
}
