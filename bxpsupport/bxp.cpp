/*
 * Implements the global BXP object, which keeps alarm observers, a 32-bit alert mask, a cached
 * station-in-alarm answer, the alarms-enabled flag and the master ID, and encodes and decodes BXP
 * typed values. Observers are kept in a vector guarded by a reader-writer lock: Join and Leave
 * take it for writing, and every broadcast holds it for reading while it calls each observer.
 * Walks over the tags take DCTagLock for reading, always after the observer lock. InAlarm caches
 * its answer against a counter that ChangeAlarm(false) advances. WriteValue and BuildTagList both
 * go through EncodeValue, so a value is written the same way in both.
 */
#include "bxpsupport/bxp.h"

#include <cstring>
#include <string>

#include "base/services/dctag.h"
#include "base/services/module.h"
#include "base/values/value.h"
#include "platform/files/module.h"

// The one instance; each TAlarmMgr joins this object when constructed.
TBXP BXP;

namespace {

// The alarm states of a tag's alarm word, and the marks of their changes.
constexpr DWORD kAlarmStates = 0x103;
// The change marks are the alarm-state bits shifted up 16: 0x103 << 16 gives 0x1030000, so one
// word holds both without overlap.
constexpr DWORD kAlarmChanges = 0x1030000;

// Holds a lock for reading over a scope.
class TReadHold {
public:
    // Waits without limit for the read lock. The destructor releases it on every way out of the
    // scope, including an early break. Copying is deleted so the lock is never released twice.
    explicit TReadHold(TRWLock& lock) : m_lock(lock) { m_lock.LockRead(INFINITE); }
    ~TReadHold() { m_lock.UnlockRead(); }
    TReadHold(const TReadHold&) = delete;
    TReadHold& operator=(const TReadHold&) = delete;

private:
    TRWLock& m_lock;
};

// Calls f (name, tag) for every tag of DCTagList under DCTagLock held for reading, until f
// answers false.
template <class F>
void ForEachTag(F f) {
    TReadHold hold(DCTagLock);
    POSITION pos = DCTagList.GetStartPosition();
    while (pos) {
        CString name;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, name, tag);
        // GetNextAssoc advances pos. A null tag is skipped without calling f and does not end the
        // walk.
        if (tag && !f(name, tag)) break;
    }
}

// Only 1 to 32 map to a bit (bit alert-1), so a shift by alert-1 never goes past bit 31.
bool IsBitAlert(int alert) { return alert >= 1 && alert <= 32; }

// Low byte first: 0x1234 appends 0x34, then 0x12.
void Put16(std::string& out, unsigned int v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, DWORD v) {
    // 0x01020304 appends 04 03 02 01.
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The type byte and the value's data, as WriteValue appends them.
bool EncodeValue(std::string& out, int type, const TValue& value) {
    switch (type) {
        case bxpBoolean:
        case bxpChar:
            out.push_back(static_cast<char>(type));
            out.push_back(static_cast<char>(value.AsInteger() & 0xFF));
            return true;
        case bxpCardinal:
        case bxpInteger:
            out.push_back(static_cast<char>(type));
            Put16(out, static_cast<unsigned int>(value.AsInteger()));
            return true;
        case bxpLong: {
            // The smallest type that holds the number.
            const int v = value.AsInteger();
            // The ranges are tried in this order, so 100 goes out as Char (2 bytes), -5 as Integer
            // FB FF, 40000 as Cardinal 40 9C, and 70000 as Long in 4 bytes.
            if (v >= 0 && v <= 255) {
                out.push_back(static_cast<char>(bxpChar));
                out.push_back(static_cast<char>(v));
            } else if (v >= -32768 && v <= 32767) {
                out.push_back(static_cast<char>(bxpInteger));
                Put16(out, static_cast<unsigned int>(v));
            } else if (v >= 32768 && v <= 65535) {
                out.push_back(static_cast<char>(bxpCardinal));
                Put16(out, static_cast<unsigned int>(v));
            } else {
                out.push_back(static_cast<char>(bxpLong));
                Put32(out, static_cast<DWORD>(v));
            }
            return true;
        }
        case bxpAddress:
        case bxpAlarm:
            out.push_back(static_cast<char>(type));
            Put32(out, static_cast<DWORD>(value.AsInteger()));
            return true;
        case bxpReal:
            out.push_back(static_cast<char>(type));
            Put32(out, TBXPData::ShortR(value.AsDouble()));
            return true;
        case bxpString:
        case bxpLongStr: {
            // The value stays locked only while its text is read.
            value.Lock();
            const std::string text = WideToAnsi(value.AsCString().str());
            value.Unlock();
            out.push_back(static_cast<char>(type));
            // The text ends at its first zero, as a peer reads it.
            out.append(text.c_str(), std::strlen(text.c_str()) + 1);
            return true;
        }
        case bxpNil:
            out.push_back(static_cast<char>(type));
            return true;
        default:
            // The type byte goes out alone, so a reader finds no data after it.
            out.push_back(static_cast<char>(type));
            return false;
    }
}

}  // namespace

// ---- TAlarmMgr ----

TAlarmMgr::TAlarmMgr() { BXP.Join(this); }
TAlarmMgr::~TAlarmMgr() { BXP.Leave(this); }
void TAlarmMgr::OnRaiseAlert(int) {}
void TAlarmMgr::OnClearAlert(int) {}
void TAlarmMgr::OnChangeAlarm() {}
void TAlarmMgr::OnEnableAlarm() {}
void TAlarmMgr::OnDisableAlarm() {}
void TAlarmMgr::OnEngineStart() {}
void TAlarmMgr::OnEngineStop() {}
CString TAlarmMgr::GetStatus() { return CString(); }

// ---- TBXP ----

TBXP::TBXP()
    : m_strMasterID(L"BASE"),
      m_dwAlerts(0),
      m_bAlarmsEnabled(false),
      m_nAlarmChange(0),
      m_nCachedChange(-1),
      m_bCachedInAlarm(false) {}

TBXP::~TBXP() = default;

// The same observer can be added twice. Each Leave removes only the first entry that matches.
void TBXP::Join(TAlarmMgr* observer) {
    m_ObserverLock.LockWrite(INFINITE);
    m_Observers.push_back(observer);
    m_ObserverLock.UnlockWrite();
}

void TBXP::Leave(TAlarmMgr* observer) {
    m_ObserverLock.LockWrite(INFINITE);
    for (auto it = m_Observers.begin(); it != m_Observers.end(); ++it) {
        if (*it == observer) {
            m_Observers.erase(it);
            break;
        }
    }
    m_ObserverLock.UnlockWrite();
}

template <class F>
void TBXP::Broadcast(F call) {
    // The length is read again before each call.
    for (size_t i = 0; i < m_Observers.size(); ++i) call(m_Observers[i]);
}

template <class F>
void TBXP::LockedBroadcast(F call) {
    TReadHold hold(m_ObserverLock);
    Broadcast(call);
}

void TBXP::OnAppInit() {}
void TBXP::OnAppExit() {}

void TBXP::OnEngineStart() {
    // Observers hear of the start before alarms are enabled, so their OnEnableAlarm comes after
    // OnEngineStart. Tags start last. OnEngineStop runs the same steps in reverse order.
    LockedBroadcast([](TAlarmMgr* o) { o->OnEngineStart(); });
    EnableAlarm();
    ForEachTag([](const CString&, TDCTag* tag) {
        tag->StartTag();
        return true;
    });
}

void TBXP::OnEngineStop() {
    ForEachTag([](const CString&, TDCTag* tag) {
        tag->StopTag();
        return true;
    });
    DisableAlarm();
    LockedBroadcast([](TAlarmMgr* o) { o->OnEngineStop(); });
}

void TBXP::ChangeAlarm(bool inAlarm) {
    TReadHold hold(m_ObserverLock);
    // The cache is marked valid at the current counter, so InAlarm answers true without walking
    // the tags.
    if (inAlarm) {
        m_bCachedInAlarm = true;
        m_nCachedChange = m_nAlarmChange.load();
    } else {
        // Moving the counter past m_nCachedChange makes the cache invalid, so the next InAlarm
        // walks the tags.
        ++m_nAlarmChange;
    }
    Broadcast([](TAlarmMgr* o) { o->OnChangeAlarm(); });
}

bool TBXP::InAlarm() {
    // This first check takes no lock. A miss is checked again under the lock before any tag is
    // walked.
    if (m_nCachedChange.load() == m_nAlarmChange.load()) return m_bCachedInAlarm;
    TReadHold hold(m_ObserverLock);
    if (m_nCachedChange.load() == m_nAlarmChange.load()) return m_bCachedInAlarm;
    // The counter is read before the walk. If ChangeAlarm(false) runs during the walk, the stored
    // change falls behind and the next call walks again. Example: with the counter at 3 the result
    // is stored as 3; a change moves the counter to 4, which forces a new walk.
    const int change = m_nAlarmChange.load();
    bool inAlarm = false;
    ForEachTag([&](const CString&, TDCTag* tag) {
        // Every tag in the list is looked at, and the walk stops at the first one with any
        // alarm-state bit set.
        inAlarm = (static_cast<DWORD>(tag->GetAlarm()) & kAlarmStates) != 0;
        return !inAlarm;
    });
    m_bCachedInAlarm = inAlarm;
    m_nCachedChange = change;
    return inAlarm;
}

void TBXP::ClearAlarm() {
    TReadHold hold(m_ObserverLock);
    // The cache is set to not in alarm and marked valid before the tags are cleared. SetAlarm(0)
    // also drops the tag's change marks.
    m_bCachedInAlarm = false;
    m_nCachedChange = m_nAlarmChange.load();
    ForEachTag([](const CString&, TDCTag* tag) {
        if (static_cast<DWORD>(tag->GetAlarm()) & kAlarmStates) tag->SetAlarm(0);
        return true;
    });
    Broadcast([](TAlarmMgr* o) { o->OnChangeAlarm(); });
}

void TBXP::RaiseAlert(int alert) {
    TReadHold hold(m_ObserverLock);
    // Alert 0 sets all 32 bits. Alert 5 sets 0x10. A number such as 33 or -1 sets no bit but is
    // still broadcast.
    if (alert == 0)
        m_dwAlerts = 0xFFFFFFFF;
    else if (IsBitAlert(alert))
        m_dwAlerts |= 1u << (alert - 1);
    Broadcast([alert](TAlarmMgr* o) { o->OnRaiseAlert(alert); });
}

void TBXP::ClearAlert(int alert) {
    TReadHold hold(m_ObserverLock);
    ForEachTag([](const CString&, TDCTag* tag) {
        const DWORD word = static_cast<DWORD>(tag->GetAlarm());
        // Only the change marks are removed and the state bits are kept: 0x1030001 becomes 0x1.
        if (word & kAlarmChanges) tag->SetAlarm(static_cast<int>(word & ~kAlarmChanges));
        return true;
    });
    if (alert == 0)
        m_dwAlerts = 0;
    else if (IsBitAlert(alert))
        m_dwAlerts &= ~(1u << (alert - 1));
    Broadcast([alert](TAlarmMgr* o) { o->OnClearAlert(alert); });
}

bool TBXP::InAlert(int alert) {
    const DWORD alerts = m_dwAlerts.load();
    if (alert == 0) return alerts != 0;
    return IsBitAlert(alert) && (alerts & (1u << (alert - 1))) != 0;
}

void TBXP::EnableAlarm() {
    // exchange returns the earlier value, so only a real change of state broadcasts. Two enables
    // in a row broadcast once.
    if (m_bAlarmsEnabled.exchange(true)) return;
    LockedBroadcast([](TAlarmMgr* o) { o->OnEnableAlarm(); });
}

void TBXP::DisableAlarm() {
    if (!m_bAlarmsEnabled.exchange(false)) return;
    LockedBroadcast([](TAlarmMgr* o) { o->OnDisableAlarm(); });
}

bool TBXP::AlarmsEnabled() { return m_bAlarmsEnabled; }

CString TBXP::GetAlarmStatus() {
    CString status;
    LockedBroadcast([&](TAlarmMgr* o) { status += o->GetStatus(); });
    return status;
}

CString TBXP::GetMasterID() {
    TReadHold hold(m_MasterIDLock);
    return m_strMasterID;
}

void TBXP::SetMasterID(const CString& id) {
    m_MasterIDLock.LockWrite(INFINITE);
    m_strMasterID = id;
    m_MasterIDLock.UnlockWrite();
}

bool TBXP::BuildTagList(TBXPData& data, TProtoOpcode opcode) {
    data.Clear();
    data.Write(opcode);
    // The list is built in one piece and appended once: the field grows by one write.
    std::string body;
    body.reserve(1024);
    ForEachTag([&](const CString& name, TDCTag* tag) {
        if (!tag->IsCurDataTag()) return true;
        const std::string narrow = WideToAnsi(name.str());
        body.append(narrow.c_str(), std::strlen(narrow.c_str()) + 1);
        body.push_back(2);
        for (int index = 0; index < 2; ++index) {
            // A value the tag does not fill in goes out as Nil.
            int type = bxpNil;
            int quality = 0;
            TValue value;
            tag->GetTag(index, type, value, quality);
            // With a nonzero quality only the Nil type byte goes out; the value's data are
            // dropped.
            if (quality != 0) type = bxpNil;
            body.push_back(static_cast<char>(index));
            EncodeValue(body, type, value);
        }
        return true;
    });
    data.Write(body.data(), static_cast<int>(body.size()));
    // Always true: a value that EncodeValue could not encode does not fail the list.
    return true;
}

bool TBXP::WriteValue(TBXPData& data, int type, const TValue& value) {
    std::string bytes;
    const bool ok = EncodeValue(bytes, type, value);
    data.Write(bytes.data(), static_cast<int>(bytes.size()));
    return ok;
}

bool TBXP::WriteValue(TBXPData& data, const TValue& value) {
    int type = bxpNil;
    // The checks run in this order: integer, then string, then double. Any other value writes only
    // the Nil byte and still returns true.
    if (value.IsInteger())
        type = bxpLong;
    else if (value.IsString())
        type = bxpString;
    else if (value.IsDouble())
        type = bxpReal;
    return WriteValue(data, type, value);
}

bool TBXP::ReadValue(TBXPData& data, int& type, TValue& value) {
    // The value is reset first, so every failing path leaves a null value.
    value = TValue();
    unsigned char code = 0;
    if (!data.Read(code)) {
        type = bxpNil;
        return false;
    }
    // The code is reported even when it has no decoding and the call returns false.
    type = code;
    switch (code) {
        case bxpBoolean:
        case bxpChar: {
            unsigned char v = 0;
            if (!data.Read(v)) return false;
            value = static_cast<int>(v);
            return true;
        }
        case bxpCardinal: {
            unsigned short v = 0;
            if (!data.Read(v)) return false;
            value = static_cast<int>(v);
            return true;
        }
        case bxpInteger: {
            unsigned short v = 0;
            if (!data.Read(v)) return false;
            // Cardinal and Integer read the same two bytes. Integer sign-extends them, so FB FF
            // gives -5 here and 65531 as Cardinal.
            value = static_cast<int>(static_cast<short>(v));
            return true;
        }
        case bxpLong:
        case bxpAddress:
        case bxpAlarm: {
            int v = 0;
            if (!data.Read(v)) return false;
            value = v;
            return true;
        }
        case bxpReal: {
            double v = 0;
            if (!data.Read(v)) return false;
            value = v;
            value.SetRightDigits(6);
            return true;
        }
        case bxpString:
        case bxpLongStr: {
            // The text ends at its zero byte, which must lie within the field.
            std::string text;
            char ch = 0;
            while (data.Read(ch)) {
                if (ch == 0) {
                    value = CString(text.data(), static_cast<int>(text.size()));
                    return true;
                }
                text.push_back(ch);
            }
            // With no zero byte before the end of the field, the text read so far is discarded.
            return false;
        }
        case bxpNil:
            return true;
        default:
            return false;
    }
}

LPCTSTR GetUlvikPath() { return GetModulePath(GetModuleHandle(L"Ulvik")); }

LPCTSTR GetUlvikVersion() { return GetModuleVersion(GetModuleHandle(L"Ulvik")); }
