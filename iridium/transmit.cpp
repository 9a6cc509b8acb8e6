// The Iridium device's transmissions: messages cut into SBD packets, the session of one packet,
// the self-timed message with the retransmission of missed ones, the alarm message and the
// powering of the modem for listening windows.
#include <cstdio>
#include <cwchar>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "iridium/iridium.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "setup/station.h"

namespace {

// Session syncs the time again once the last sync is at least this old.
constexpr int64_t kDayMs = 86400000;
// A failing self-timed message repowers the modem only this long after its slot.
constexpr int64_t kRepowerAfterMs = 900000;
// An alarm keeps trying for at least 80% of this.
constexpr int64_t kAlarmIntervalFloorMs = 1800000;
// The cellular device's outcome is awaited this much longer than a plain first wait.
constexpr DWORD kFallbackWaitMs = 180000;

// Formats up to four integers with a printf format into a 64-byte buffer, used for packet headers.
// An encoding error gives empty data.
TData Text(const char* format, int a, int b = 0, int c = 0, int d = 0) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
    return TData(buffer, n < 0 ? 0 : n);
}

// The station's name as bytes, for the ",N=" field of a packet header.
TData NameBytes() { return TData(Station.GetStationName()); }

}  // namespace

// ---- packets ----

bool TIridium::IsCut(int length, bool header, bool stationName) {
    // With a header, the room taken by an uncut packet's header counts against the buffer. That is
    // 1 byte for a one-digit type, or the name plus 5 for the type digit, ",N=" and ':'. For
    // example, name "ABC" reserves 8 bytes, so a message is cut when its length plus 8 exceeds
    // MAX_MO_BUFFER.
    if (!header) return length > MAX_MO_BUFFER;
    const int reserved = stationName ? NameBytes().GetLength() + 5 : 1;
    return length + reserved > MAX_MO_BUFFER;
}

// Returns the packet that starts at offset and moves offset past the data it took. The result is
// empty when the message is empty or offset is outside it. An uncut message gets "type" (plus
// ",N=name:"). A cut one gets "type+1,seq,0,length[,N=name]:" on its first packet and
// "type+1,seq,offset:" on later ones, so the receiver can rejoin the parts.
TData TIridium::Packetize(const TData& message, int type, int sequence, int& offset, bool header,
                          bool stationName) {
    const int length = message.GetLength();
    if (length == 0 || offset < 0 || offset >= length) return TData();
    TData packet;
    if (header) {
        const TData name = stationName ? NameBytes() : TData();
        if (!IsCut(length, true, stationName)) {
            packet = Text("%d", type);
            if (stationName) {
                packet += ",N=";
                packet += name;
                packet += ':';
            }
        } else if (offset == 0) {
            packet = Text("%d,%d,%d,%d", type + 1, sequence, 0, length);
            if (stationName) {
                packet += ",N=";
                packet += name;
            }
            packet += ':';
        } else {
            packet = Text("%d,%d,%d:", type + 1, sequence, offset);
        }
    }
    // The header is built first, so the data fills only what is left of MAX_MO_BUFFER, and the
    // last packet takes just the remainder.
    const int room = MAX_MO_BUFFER - packet.GetLength();
    const int take = length - offset < room ? length - offset : room;
    packet += TData(message(offset), take);
    offset += take;
    return packet;
}

// Cuts 390 letters (A to Z repeating), once from raw bytes and once from a wide string, with type
// 0 and sequence 5. Each must give "1,5,0,390:" plus 330 letters, then "1,5,330:" plus the last
// 60, then an empty packet. Any difference returns false.
bool TIridium::Test() {
    std::string text;
    for (int i = 0; i < 390; ++i) text += static_cast<char>('A' + i % 26);
    const TData expected[2] = {TData("1,5,0,390:") + TData(text.substr(0, 330).c_str()),
                               TData("1,5,330:") + TData(text.substr(330).c_str())};
    const TData sources[2] = {TData(text.data(), 390), TData(CString(std::wstring(text.begin(), text.end()).c_str()))};
    for (const TData& message : sources) {
        int offset = 0;
        for (const TData& want : expected)
            if (Packetize(message, 0, 5, offset, true, false) != want) return false;
        if (!Packetize(message, 0, 5, offset, true, false).IsEmpty()) return false;
    }
    return true;
}

int TIridium::AdvanceSequence() {
    // The sequence wraps from 99 to 0, so it always fits two digits in a header.
    int next = (m_nSequence.load() + 1) % 100;
    m_nSequence = next;
    return next;
}

// ---- one session ----

bool TIridium::TxRx(const TData& packet) { return Session(packet, nullptr); }

// Holds the session lock for the whole exchange. An empty packet skips LoadMO, so SBDIX only
// checks for incoming mail. A waiting message (mtStatus 1) goes to fetched when given, else to
// ProcessMT. EndSession runs on every path once StartSession succeeded, and the result is SBDIX's.
bool TIridium::Session(const TData& packet, std::vector<CString>* fetched) {
    TSessionLock g(*this);
    if (!StartSession()) {
        Report.Debug(L"%s TxRx aborting due to failed session start", GetFullName());
        return false;
    }
    bool result = false;
    if (!CheckForValidTime(60000)) {
        Report.Debug(L"%s invalid system time", GetFullName());
    } else {
        if (packet.IsEmpty() || LoadMO(packet)) {
            result = SBDIX();
            if (result) {
                ClearMO();
                CString message;
                // Read, the message is cleared from the modem; a failed read leaves it there.
                if (m_SBDI.mtStatus == 1 && LoadMT(message)) {
                    ClearMT();
                    if (fetched)
                        fetched->push_back(message);
                    else
                        ProcessMT(message);
                }
            }
        }
        const int64_t now = TTime::GetCurrentTime().GetTicks(), last = m_tLastTimeSync.Get().GetTicks();
        // The resync runs when the last sync is a day old, or when it is at or after the current
        // time, as happens after the clock moved back.
        if (Enabled.AsInteger() != 0 && SyncTime.AsInteger() != 0 && (now - last >= kDayMs || last >= now)) {
            Report.Debug(L"%s invoking SyncTime()", GetFullName());
            SetState(L"Syncing Time");
            SyncTimeNow();
        }
    }
    EndSession();
    return result;
}

// Retries EnableRingAlerts until it succeeds, with no limit on attempts. Between tries it waits up
// to 10 s for an event, and any event from evRingAlert to evStop ends the attempt with false.
// Every 30th failure logs a warning.
bool TIridium::DoPwrOn(bool on) {
    const LPCTSTR word = on ? L"true" : L"false";
    Report.Debug(L"%s in PwrOn(%s)", GetFullName(), word);
    int failures = 0;
    while (!EnableRingAlerts(on)) {
        const EEvents e = CheckForEvent(10000, false);
        if (e >= evRingAlert && e <= evStop) {
            Report.Debug(L"%s aborting PwrOn(%s) due to event", GetFullName(), word);
            return false;
        }
        if (++failures % 30 == 0)
            Report.Warning(L"%s retrying %s, attempt # %d", GetFullName(), on ? L"PwrOn" : L"PwrOff", failures);
    }
    return true;
}

// ---- self-timed messages ----

TIridium::EEvents TIridium::RetryPause(int& attempts, LPCTSTR sleeping, LPCTSTR warning, bool alarm) {
    // Pauses Random(30000, false) plus 2000 ms and logs a warning on every 20th attempt. In alarm
    // mode only non-alarm events cut the pause short, so a new alarm does not interrupt a retry.
    const DWORD ms = static_cast<DWORD>(Random(30000, false) + 2000);
    Report.Debug(sleeping, GetFullName(), static_cast<int>(ms));
    if (++attempts % 20 == 0) Report.Warning(warning, GetFullName(), attempts);
    return alarm ? CheckForNonAlarmEvent(ms) : CheckForEvent(ms, false);
}

bool TIridium::FallbackAllowed(LPCTSTR sending) {
    ResetFallBackSignals();
    // The fallback is refused, and counted as skipped, once the day's transmit counter reaches
    // MaxDailyBytes.
    if (GetCounter(cntTx) >= MaxDailyBytes.AsInteger()) {
        Report.Debug(L"%s: skipping fallback transmission due to max daily limit", GetFullName());
        AddCounter(cntSkipped, 1);
        return false;
    }
    Report.Debug(sending, GetFullName());
    return true;
}

bool TIridium::DoSelfTimed() {
    Report.Debug(L"%s in self-timed tx, with retransmit", GetFullName());
    const TTime at = m_tNextTask.Get();
    const bool result = DoSelfTimedTxRx(at, false);
    if (result) {
        // Missed slots are caught up only after a slot succeeded over Iridium itself: not after a
        // handover to the cellular device, and not in fallback-only mode.
        if (!m_bLeftToGPRS && GetMissedTxTime(0).GetTicks() != 0 && TxOnGPRSFailOnly.AsInteger() == 0)
            DoMissedSelfTimed();
    } else if (GetMissedTxTime(0).GetTicks() == 0) {
        // Only the first failure is recorded, so the earliest missed slot stays the starting point
        // of the catch-up.
        SetMissedTxTime(at, 0);
    }
    return result;
}

bool TIridium::DoSelfTimedTxRx(const TTime& time, bool retransmit) {
    const CString name = GetFullName();
    Report.Debug(L"%s in self-timed tx/rx", name);
    m_bLeftToGPRS = false;
    bool result = false, sent = false;
    int attempts = 0, offset = 0;
    TData message;
    const TTime taskTime = m_tNextTask.Get();
    const bool fallback = TxOnGPRSFailOnly.AsInteger() != 0;
    // The first attempt waits a random 2 s or more, or none for a retransmission. In fallback mode
    // 180 s are added, so the cellular device's outcome can arrive first.
    DWORD wait = retransmit ? 0 : static_cast<DWORD>(Random(60000, false) + 2000);
    if (fallback) wait += kFallbackWaitMs;
    EEvents e = CheckForEvent(wait, false);
    for (;;) {
        const int64_t interval = SettingSpan(TxInterval).GetTotalMilliseconds();
        if (e == evStop) {
            Report.Debug(L"%s aborting ST tx, app stop", name);
            return result;
        }
        if (interval <= 0) {
            Report.Debug(L"%s aborting ST tx, interval <= 0", name);
            return result;
        }
        if (Enabled.AsInteger() == 0) {
            Report.Debug(L"%s aborting ST tx, iridium disabled", name);
            return result;
        }
        if (!Engine.IsRunning()) {
            Report.Debug(L"%s aborting ST tx, recording stopped", name);
            return result;
        }
        // Cellular success counts only before any packet has gone. Once sending has started, the
        // rest of the message goes out over Iridium.
        if (!sent && e == evGPRSSuccess) {
            Report.Debug(L"%s aborting ST tx due to GPRS success", name);
            ResetFallBackSignals();
            // Done by the cellular device: nothing for the retransmission to catch up.
            m_bLeftToGPRS = true;
            return true;
        }
        if (!sent) {
            if ((fallback || e == evGPRSFailure) && !FallbackAllowed(L"%s transmitting due to GPRS failure"))
                return false;
            message = TData();
            FormatSelfTimed(message, time, retransmit ? 4 : 1);
            // The sequence advances once per cut message, before its first packet, so all of its
            // packets share one number.
            if (IsCut(message.GetLength(), IncludeHeader.AsInteger() != 0, IncludeStationName.AsInteger() != 0))
                AdvanceSequence();
        }
        const int start = offset;
        const TData packet = Packetize(message, 0, m_nSequence.load(), offset, IncludeHeader.AsInteger() != 0,
                                       IncludeStationName.AsInteger() != 0);
        if (packet.IsEmpty()) {
            Report.Debug(L"%s exiting ST tx, no more data", name);
            return result;
        }
        // After each sent packet the loop continues with no wait. The packet that comes back empty
        // ends the loop, returning the last packet's result.
        result = TxRx(packet);
        if (result) {
            sent = true;
            wait = 0;
            e = CheckForEvent(wait, false);
            continue;
        }
        if (retransmit) {
            Report.Debug(L"%s aborting retransmit due to TxRx failure", name);
            return false;
        }
        const int64_t now = TTime::GetCurrentTime().GetTicks(), slot = m_tNextSelfTimed.Get().GetTicks();
        // The modem is restarted only when it is listening and the failure is past both 15 minutes
        // and half the interval after the slot. For example, with a 1 h interval that is 30
        // minutes after the slot.
        if (m_bRingAlertsOn && now - slot > kRepowerAfterMs && now - slot > interval / 2) {
            Report.Warning(L"%s 50%% ST interval failure: repowering modem", name);
            DoPwrOn(false);
            DoPwrOn(true);
        }
        // Gives up once 80% of the interval after the task time has passed. For example, with a 1
        // h interval that is 48 minutes after the task time.
        if (now > taskTime.GetTicks() + interval - interval / 5) {
            Report.Debug(L"%s aborting ST tx, 80%% of tx interval exhausted", name);
            return false;
        }
        // The offset goes back to where this packet began, so the failed packet is sent again
        // rather than skipped.
        offset = start;
        e = RetryPause(attempts, L"%s sleeping %d ms before next ST tx attempt", L"%s self-timed retry attempt # = %d",
                       false);
    }
}

// Starting at the first missed slot, it resends one slot per interval until it reaches the current
// task time. After each success the stored missed time moves forward, so a later call resumes
// there. A failed resend stops the loop and keeps the stored time.
void TIridium::DoMissedSelfTimed() {
    const CString name = GetFullName();
    Report.Debug(L"%s doing missed self-timed", name);
    const TTime taskTime = m_tNextTask.Get();
    TTime t = GetMissedTxTime(0);
    while (t.GetTicks() != 0) {
        if (!DoSelfTimedTxRx(t, true)) break;
        const int64_t interval = SettingSpan(TxInterval).GetTotalMilliseconds();
        t = TTime(t.GetTicks() + interval);
        // Nothing is left once the next slot reaches the current task time, or when the interval
        // is not positive. A zero time then clears the stored missed time.
        if (interval <= 0 || !(t < taskTime)) t = TTime();
        SetMissedTxTime(t, 0);
        if (t.GetTicks() == 0) break;
        if (Enabled.AsInteger() == 0 || TxRetransmit.AsInteger() == 0) {
            Report.Debug(L"%s aborting ST re-tx due to disabled setting", name);
            break;
        }
        if (TTime::GetCurrentTime().GetTicks() > taskTime.GetTicks() + interval - interval / 5) {
            Report.Debug(L"%s aborting ST re-tx, 80%% of tx interval exhausted", name);
            break;
        }
    }
    Report.Debug(L"%s done missed self-timed", name);
}

// ---- alarm messages ----

bool TIridium::DoAlarm() {
    // Works like the self-timed loop, with a packet type of 2 when entering alarm, else 4. It
    // waits only on non-alarm events and clears the alarm event once the message is built or
    // refused. A cellular success before any packet was sent returns the current result, which is
    // false then.
    const CString name = GetFullName();
    Report.Debug(L"%s in alarm tx", name);
    bool result = false, sent = false;
    int attempts = 0, offset = 0;
    TData message;
    const TTime taskTime = m_tNextTask.Get();
    const bool fallback = TxOnGPRSFailOnly.AsInteger() != 0;
    DWORD wait = static_cast<DWORD>(Random(60000, false) + 2000);
    if (fallback) wait += kFallbackWaitMs;
    EEvents e = CheckForNonAlarmEvent(wait);
    for (;;) {
        if (e == evStop) {
            Report.Debug(L"%s aborting alarm tx, app stop", name);
            return result;
        }
        if (Enabled.AsInteger() == 0) {
            Report.Debug(L"%s aborting alarm tx, iridium disabled", name);
            return result;
        }
        if (!Engine.IsRunning()) {
            Report.Debug(L"%s aborting alarm tx, recording stopped", name);
            return result;
        }
        if (!sent && e == evGPRSSuccess) {
            Report.Debug(L"%s aborting ALARM tx due to GPRS success", name);
            ResetEvent(GetAlarmEvent());
            ResetFallBackSignals();
            return result;
        }
        if (!sent) {
            if ((fallback || e == evGPRSFailure) && !FallbackAllowed(L"%s transmitting ALARM due to GPRS failure")) {
                ResetEvent(GetAlarmEvent());
                return false;
            }
            message = TData();
            FormatAlarm(message, TTime::GetCurrentTime(), 1, 2);
            // An alarm that comes later sets it again.
            ResetEvent(GetAlarmEvent());
            if (IsCut(message.GetLength(), IncludeHeader.AsInteger() != 0, IncludeStationName.AsInteger() != 0))
                AdvanceSequence();
        }
        const int start = offset;
        const TData packet = Packetize(message, IsEnteringAlarm() ? 2 : 4, m_nSequence.load(), offset,
                                       IncludeHeader.AsInteger() != 0, IncludeStationName.AsInteger() != 0);
        if (packet.IsEmpty()) {
            Report.Debug(L"%s exiting alarm tx, no more data", name);
            return result;
        }
        result = TxRx(packet);
        if (result) {
            sent = true;
            e = CheckForNonAlarmEvent(0);
            continue;
        }
        int64_t interval = SettingSpan(TxInterval).GetTotalMilliseconds();
        // Short intervals are raised to 30 minutes for the timing below. For example, a 10-minute
        // TxInterval restarts the modem after 15 minutes and gives up after 24 minutes.
        if (interval < kAlarmIntervalFloorMs) interval = kAlarmIntervalFloorMs;
        const int64_t now = TTime::GetCurrentTime().GetTicks();
        // Unlike the self-timed loop, the restart is timed from the task time, and only half the
        // (floored) interval must pass.
        if (m_bRingAlertsOn && now - taskTime.GetTicks() > interval / 2) {
            Report.Warning(L"%s in alarm tx, forcing modem off/on", name);
            DoPwrOn(false);
            DoPwrOn(true);
        }
        if (now > taskTime.GetTicks() + interval - interval / 5) {
            Report.Debug(L"%s aborting alarm tx, 80%% of tx interval exhausted", name);
            return false;
        }
        offset = start;
        e = RetryPause(attempts, L"%s sleeping %d ms before next alarm tx attempt", L"%s alarm retry attempt # = %d",
                       true);
    }
}
