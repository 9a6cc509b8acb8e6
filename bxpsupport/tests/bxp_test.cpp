// The BXP support object: alerts, the cached alarm state, alarm enabling, engine start and
// stop, observers, the master ID, typed values and the current-data tag list.
#include "bxpsupport/bxp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "testsupport/process.h"
#include "testsupport/threads.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Records every event it hears, prefixed by its own name.
class TRecorder : public TAlarmMgr {
public:
    // When shared is non-null, each event is also appended there as "name event", so several
    // recorders can show the order across observers. The tests rely on construction alone making
    // the recorder an observer.
    explicit TRecorder(std::string name, std::vector<std::string>* shared = nullptr)
        : m_name(std::move(name)), m_shared(shared) {}
    void OnRaiseAlert(int alert) override { Add("raise " + std::to_string(alert)); }
    void OnClearAlert(int alert) override { Add("clear " + std::to_string(alert)); }
    void OnChangeAlarm() override { Add("change"); }
    void OnEnableAlarm() override { Add("enable"); }
    void OnDisableAlarm() override { Add("disable"); }
    void OnEngineStart() override { Add("start"); }
    void OnEngineStop() override { Add("stop"); }
    // BXP.GetAlarmStatus joins these names in observer order, which is how
    // ObserversInOrderAndLeaving reads the list, e.g. "abc".
    CString GetStatus() override { return CString(m_name.c_str()); }

    // Returns a copy taken under the lock, so callers can compare it while other threads may still
    // be adding events.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    void Forget() {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

private:
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
        if (m_shared) m_shared->push_back(m_name + " " + e);
    }
    std::string m_name;
    std::vector<std::string>* m_shared;
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// A current-data tag with an alarm word and two values.
class TTestTag : public TDCTag {
public:
    // The alarm word defaults to 0 and curData to true. Tags with curData false let tests check
    // that BXP walks every tag, not only current-data tags.
    explicit TTestTag(const wchar_t* name, DWORD alarm = 0, bool curData = true)
        : TDCTag(name), alarm(alarm), curData(curData) {}
    int GetNumValues() override { return 2; }
    // Counts reads so CachedAlarmState can tell whether InAlarm walked the tags or answered from
    // its cache.
    int GetAlarm() override {
        ++alarmReads;
        return static_cast<int>(alarm.load());
    }
    void SetAlarm(int a) override { alarm = static_cast<DWORD>(a); }
    // Only indexes 0 and 1 exist. Any other index returns false and leaves the outputs untouched.
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        if (index < 0 || index > 1) return false;
        type = types[index];
        value = values[index];
        quality = qualities[index];
        return true;
    }
    // Refuses every write, so BXP can change a tag only through SetAlarm.
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override {
        ++starts;
        return true;
    }
    bool StopTag() override {
        ++stops;
        return true;
    }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return curData; }
    bool IsViewableTag() override { return true; }

    std::atomic<DWORD> alarm;
    bool curData;
    // By default value 0 is a Real 0.0 and value 1 is an alarm word, both with quality 0, which
    // BuildTagList treats as good.
    int types[2] = {bxpReal, bxpAlarm};
    TValue values[2] = {TValue(0.0), TValue(0)};
    int qualities[2] = {0, 0};
    std::atomic<int> alarmReads{0}, starts{0}, stops{0};
};

// Copies the whole buffer of d, header bytes included, so tests can compare exact wire bytes.
Bytes BytesOf(const TBXPData& d) {
    const TData t = d.Get();
    const auto* p = reinterpret_cast<const unsigned char*>(t());
    return Bytes(p, p + t.GetLength());
}

// One field of opcode Value holding the bytes, positioned for reading its data.
TBXPData Field(const Bytes& bytes) {
    // Writes a Value field, then reloads it into a second object and reads its opcode and length.
    // The result is positioned at the field data, and ReadValue stops at that field's end.
    TBXPData d;
    d.Write(TProtoOpcode::Value);
    d.Write(bytes.data(), static_cast<int>(bytes.size()));
    TBXPData r;
    r.Set(d.Get());
    TProtoOpcode op;
    int len = 0;
    r.Read(op, len);
    return r;
}

// Alerts behave as a 32-bit mask whose bit n-1 stands for alert n. Alert 0 means "any" for InAlert
// and "all" for RaiseAlert and ClearAlert. For example, RaiseAlert(5) sets bit 4, so InAlert(5) is
// true and InAlert(4) is false. After RaiseAlert(0) sets every bit, ClearAlert(5) drops only bit 4
// and leaves alerts 4 and 6 raised.
TEST(BXP, Alerts) {
    TRecorder a("a"), b("b");
    EXPECT_FALSE(BXP.InAlert(0));
    BXP.RaiseAlert(5);
    EXPECT_TRUE(BXP.InAlert(0));
    EXPECT_TRUE(BXP.InAlert(5));
    EXPECT_FALSE(BXP.InAlert(4));
    BXP.RaiseAlert(0);
    EXPECT_TRUE(BXP.InAlert(32));
    EXPECT_TRUE(BXP.InAlert(1));
    BXP.ClearAlert(5);  // bit 4 only
    EXPECT_FALSE(BXP.InAlert(5));
    EXPECT_TRUE(BXP.InAlert(4));
    EXPECT_TRUE(BXP.InAlert(6));
    BXP.ClearAlert(0);
    EXPECT_FALSE(BXP.InAlert(0));

    // Numbers outside 0 to 32 change nothing but still reach every observer.
    BXP.RaiseAlert(33);
    BXP.RaiseAlert(-1);
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_FALSE(BXP.InAlert(33));
    EXPECT_FALSE(BXP.InAlert(-1));
    BXP.RaiseAlert(32);
    BXP.ClearAlert(33);
    EXPECT_TRUE(BXP.InAlert(32));

    // Observers hear every call in call order, including the out-of-range raise 33, raise -1 and
    // clear 33 that left the mask unchanged.
    const std::vector<std::string> heard = {"raise 5", "raise 0", "clear 5", "clear 0",
                                            "raise 33", "raise -1", "raise 32", "clear 33"};
    EXPECT_EQ(heard, a.Events());
    EXPECT_EQ(heard, b.Events());
}

// The expected words show that ClearAlert zeroes the upper 16 bits of every tag's word and keeps
// the lower 16. For example, 0x1000100 becomes 0x100, 0x20000 becomes 0 and 0x3 is unchanged.
// Alert 4, raised separately, stays raised.
TEST(BXP, ClearAlertClearsEveryTagsTransitionMarks) {
    TTestTag t1(L"T1", 0x10001), t2(L"T2", 0x1000100), t3(L"T3", 0x20000), t4(L"T4", 0x3),
        t5(L"T5", 0x1030103, false);
    BXP.RaiseAlert(4);
    BXP.ClearAlert(5);
    EXPECT_EQ(0x1u, t1.alarm.load());
    EXPECT_EQ(0x100u, t2.alarm.load());
    EXPECT_EQ(0x0u, t3.alarm.load());
    EXPECT_EQ(0x3u, t4.alarm.load());
    EXPECT_EQ(0x103u, t5.alarm.load());  // every tag, not only current-data tags
    EXPECT_TRUE(BXP.InAlert(4));
}

// InAlarm caches its answer. ChangeAlarm(false) invalidates the cache so the next InAlarm walks
// the tags, and ChangeAlarm(true) forces the answer to true.
TEST(BXP, CachedAlarmState) {
    TRecorder r("r");
    // No tags: not in alarm, unless the station was said to be.
    EXPECT_FALSE(BXP.InAlarm());
    BXP.ChangeAlarm(true);
    EXPECT_TRUE(BXP.InAlarm());
    BXP.ChangeAlarm(false);  // the next InAlarm looks at the tags again
    EXPECT_FALSE(BXP.InAlarm());

    // While the cache is valid the tags are not read.
    TTestTag changeOnly(L"Changed", 0x10000), roc(L"ROC", 0x100);
    // These tags were created after the cached false answer, so they go unseen, and unread, until
    // ChangeAlarm invalidates the cache.
    EXPECT_FALSE(BXP.InAlarm());
    EXPECT_EQ(0, roc.alarmReads.load());
    BXP.ChangeAlarm(false);
    // The walk counts roc, whose low half 0x100 is non-zero, as in alarm. It does not count
    // changeOnly, whose word 0x10000 has only upper-half bits.
    EXPECT_TRUE(BXP.InAlarm());
    const int reads = roc.alarmReads.load();
    EXPECT_GE(reads, 1);
    EXPECT_TRUE(BXP.InAlarm());
    EXPECT_EQ(reads, roc.alarmReads.load());

    // ClearAlarm clears the words of the tags in alarm and says so once.
    r.Forget();
    // Zeroes only the words of tags in alarm, roc here, and notifies observers with a single
    // change event.
    BXP.ClearAlarm();
    EXPECT_EQ(0u, roc.alarm.load());
    EXPECT_EQ(0x10000u, changeOnly.alarm.load());
    EXPECT_FALSE(BXP.InAlarm());
    EXPECT_EQ((std::vector<std::string>{"change"}), r.Events());

    // A tag whose word holds only change marks is not in alarm.
    BXP.ChangeAlarm(false);
    EXPECT_FALSE(BXP.InAlarm());
    // ChangeAlarm(true) after a walk answers true without one.
    BXP.ChangeAlarm(true);
    EXPECT_TRUE(BXP.InAlarm());
}

// Repeated enables or disables notify observers only once per state change.
TEST(BXP, EnablingAndEngineStartStop) {
    std::vector<std::string> order;
    TRecorder a("a", &order);
    TTestTag cur(L"Cur"), other(L"Other", 0, false);

    BXP.EnableAlarm();
    BXP.EnableAlarm();
    EXPECT_TRUE(BXP.AlarmsEnabled());
    BXP.DisableAlarm();
    BXP.DisableAlarm();
    EXPECT_FALSE(BXP.AlarmsEnabled());
    EXPECT_EQ((std::vector<std::string>{"a enable", "a disable"}), order);

    order.clear();
    // Observers hear start before enable. StartTag runs once on each tag.
    BXP.OnEngineStart();
    EXPECT_EQ((std::vector<std::string>{"a start", "a enable"}), order);
    EXPECT_TRUE(BXP.AlarmsEnabled());
    EXPECT_EQ(1, cur.starts.load());
    EXPECT_EQ(1, other.starts.load());  // every tag, not only current-data tags

    order.clear();
    // On stop the order reverses: disable comes before stop.
    BXP.OnEngineStop();
    EXPECT_EQ((std::vector<std::string>{"a disable", "a stop"}), order);
    EXPECT_FALSE(BXP.AlarmsEnabled());
    EXPECT_EQ(1, cur.stops.load());
    EXPECT_EQ(1, other.stops.load());
}

// b is removed explicitly before it is deleted, so its deletion leaves the list as it is. d shows
// that an observer destroyed while still listed drops out of the list.
TEST(BXP, ObserversInOrderAndLeaving) {
    std::vector<std::string> order;
    TRecorder a("a", &order);
    auto* b = new TRecorder("b", &order);
    TRecorder c("c", &order);
    EXPECT_EQ(CString(L"abc"), BXP.GetAlarmStatus());

    // One taken out of the list is destroyed: the list stays as it is.
    BXP.TestRemoveObserver(b);
    EXPECT_EQ(CString(L"ac"), BXP.GetAlarmStatus());
    delete b;
    EXPECT_EQ(CString(L"ac"), BXP.GetAlarmStatus());
    BXP.ChangeAlarm(false);
    EXPECT_EQ((std::vector<std::string>{"a change", "c change"}), order);
    {
        TRecorder d("d");
        EXPECT_EQ(CString(L"acd"), BXP.GetAlarmStatus());
    }
    EXPECT_EQ(CString(L"ac"), BXP.GetAlarmStatus());
}

// Thread t owns alerts t*4+1 to t*4+4, so the eight threads cover 1 to 32 without overlap. Each
// thread raises and clears its alerts 200 times but skips the clear on the last pass, leaving all
// 32 raised.
TEST(BXP, AlertsFromManyThreads) {
    TRecorder r("r");
    std::vector<HANDLE> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(testsupport::Spawn([t] {
            for (int i = 0; i < 200; ++i) {
                for (int n = t * 4 + 1; n <= t * 4 + 4; ++n) {
                    BXP.RaiseAlert(n);
                    if (i < 199) BXP.ClearAlert(n);
                }
            }
        }));
    }
    for (HANDLE h : threads) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 60000));
        CloseHandle(h);
    }
    for (int n = 1; n <= 32; ++n) EXPECT_TRUE(BXP.InAlert(n)) << n;
    // The expected count is 8 threads × 200 passes × 4 alerts × 2 events = 12800, minus the 8 × 4
    // = 32 skipped clears, which gives 12768.
    EXPECT_EQ(8u * 200 * 4 * 2 - 8 * 4, r.Events().size());
}

TEST(BXP, MasterIDAndModule) {
    // The master ID starts as "BASE" and SetMasterID replaces it.
    EXPECT_EQ(CString(L"BASE"), BXP.GetMasterID());
    BXP.SetMasterID(L"North");
    EXPECT_EQ(CString(L"North"), BXP.GetMasterID());
    EXPECT_NE(nullptr, wcsstr(GetUlvikPath(), L"Ulvik"));
    EXPECT_STRNE(L"Unknown", GetUlvikVersion());
    // These are called only to show they return without failing.
    BXP.OnAppInit();
    BXP.OnAppExit();
}

// Each encoding is a type byte followed by a little-endian payload. bxpLong is narrowed to the
// smallest fit: 0 to 255 as type 1 with one byte, then -32768 to 32767 as type 3, then up to 65535
// as type 2, and otherwise type 4 with four bytes. For example, 300 becomes 3, 0x2C, 0x01 and
// 40000 becomes 2, 0x40, 0x9C. The other types keep their own code: Char keeps the low byte and
// Cardinal the low 16 bits. Strings are written one byte per character followed by a zero. The
// types marked false still write their type byte but return false.
TEST(BXP, WriteValue) {
    const struct {
        int type;
        TValue value;
        bool ok;
        Bytes bytes;
    } rows[] = {
        {bxpLong, TValue(200), true, {1, 200}},
        {bxpLong, TValue(0), true, {1, 0}},
        {bxpLong, TValue(255), true, {1, 255}},
        {bxpLong, TValue(256), true, {3, 0x00, 0x01}},
        {bxpLong, TValue(300), true, {3, 0x2C, 0x01}},
        {bxpLong, TValue(-5), true, {3, 0xFB, 0xFF}},
        {bxpLong, TValue(-32768), true, {3, 0x00, 0x80}},
        {bxpLong, TValue(32767), true, {3, 0xFF, 0x7F}},
        {bxpLong, TValue(40000), true, {2, 0x40, 0x9C}},
        {bxpLong, TValue(65535), true, {2, 0xFF, 0xFF}},
        {bxpLong, TValue(70000), true, {4, 0x70, 0x11, 0x01, 0x00}},
        {bxpLong, TValue(-40000), true, {4, 0xC0, 0x63, 0xFF, 0xFF}},
        {bxpAddress, TValue(200), true, {5, 200, 0, 0, 0}},  // never narrowed
        {bxpAlarm, TValue(0x10001), true, {11, 0x01, 0x00, 0x01, 0x00}},
        {bxpBoolean, TValue(1), true, {0, 1}},
        {bxpChar, TValue(0x141), true, {1, 0x41}},
        {bxpCardinal, TValue(0x12345), true, {2, 0x45, 0x23}},
        {bxpInteger, TValue(-2), true, {3, 0xFE, 0xFF}},
        {bxpReal, TValue(1.0), true, {8, 0x00, 0x00, 0xF0, 0x3F}},
        {bxpString, TValue(L"Ab\u00e9"), true, {9, 'A', 'b', 0xE9, 0}},
        {bxpLongStr, TValue(L""), true, {14, 0}},
        {bxpNil, TValue(5), true, {12}},
        {bxpSchedule, TValue(5), false, {6}},
        {bxpTime, TValue(5), false, {7}},
        {bxpPointer, TValue(5), false, {10}},
        {bxpLogPtr, TValue(5), false, {13}},
        {15, TValue(5), false, {15}},
    };
    for (const auto& row : rows) {
        TBXPData d;
        EXPECT_EQ(row.ok, TBXP::WriteValue(d, row.type, row.value)) << row.type;
        EXPECT_EQ(row.bytes, BytesOf(d)) << row.type << " " << row.value.AsCString().ToAnsi();
    }

    // The type from the value.
    const struct {
        TValue value;
        Bytes bytes;
    } chosen[] = {
        {TValue(7), {1, 7}},
        {TValue(L"x"), {9, 'x', 0}},
        {TValue(0.5), {8, 0x00, 0x00, 0xE0, 0x3F}},
        {TValue(), {12}},
    };
    for (const auto& row : chosen) {
        TBXPData d;
        EXPECT_TRUE(TBXP::WriteValue(d, row.value));
        EXPECT_EQ(row.bytes, BytesOf(d));
    }
}

// ReadValue sets type from the first byte even when it fails, and leaves the value null on
// failure, replacing the stale text. An empty field fails with type 12. Type 3 reads 0xFFFF as -1,
// while type 2 reads it as 65535.
TEST(BXP, ReadValue) {
    const struct {
        Bytes bytes;
        bool ok;
        int type;
        const wchar_t* text;  // null: a null value
    } rows[] = {
        {{3, 0xFF, 0xFF}, true, 3, L"-1"},
        {{2, 0xFF, 0xFF}, true, 2, L"65535"},
        {{0, 0xFF}, true, 0, L"255"},
        {{1, 0x41}, true, 1, L"65"},
        {{4, 0xC0, 0x63, 0xFF, 0xFF}, true, 4, L"-40000"},
        {{5, 1, 0, 0, 0}, true, 5, L"1"},
        {{11, 0x01, 0x00, 0x01, 0x00}, true, 11, L"65537"},
        {{8, 0x00, 0x00, 0xF8, 0x3F}, true, 8, L"1.500000"},
        {{9, 'A', 0xE9, 0}, true, 9, L"A\u00e9"},
        {{14, 0}, true, 14, L""},
        {{12}, true, 12, nullptr},
        {{7}, false, 7, nullptr},
        {{6, 1, 2}, false, 6, nullptr},
        {{10}, false, 10, nullptr},
        {{13}, false, 13, nullptr},
        {{200}, false, 200, nullptr},
        {{}, false, 12, nullptr},
        // Cut short by the end of the field.
        {{3, 0xFF}, false, 3, nullptr},
        {{4, 1, 2, 3}, false, 4, nullptr},
        {{8, 0, 0}, false, 8, nullptr},
        {{9, 'A', 'B'}, false, 9, nullptr},
    };
    for (const auto& row : rows) {
        TBXPData d = Field(row.bytes);
        int type = -99;
        TValue value(L"stale");
        EXPECT_EQ(row.ok, TBXP::ReadValue(d, type, value)) << row.bytes.size();
        EXPECT_EQ(row.type, type);
        if (row.text) {
            EXPECT_EQ(CString(row.text), value.AsCString()) << type;
        } else {
            EXPECT_TRUE(value.IsNull()) << type;
        }
    }

    // A field's end stops a text even when the next field holds a zero.
    TBXPData two;
    two.Write(TProtoOpcode::Value);
    two.Write(static_cast<unsigned char>(9));
    two.Write(static_cast<unsigned char>('A'));
    two.Write(TProtoOpcode::Ack);
    two.Write(static_cast<unsigned char>(0));
    TBXPData r;
    r.Set(two.Get());
    TProtoOpcode op;
    int len = 0;
    ASSERT_TRUE(r.Read(op, len));
    int type = 0;
    TValue value;
    EXPECT_FALSE(TBXP::ReadValue(r, type, value));
    EXPECT_TRUE(value.IsNull());

    // What WriteValue writes, ReadValue reads back.
    const TValue values[] = {TValue(-40000), TValue(70000), TValue(0), TValue(L"Stage"), TValue(2.25)};
    // Several values written into one field are read back in order. A read past the last one fails
    // with type 12, just as an empty field does.
    TBXPData out;
    out.Write(TProtoOpcode::Value);
    for (const TValue& v : values) ASSERT_TRUE(TBXP::WriteValue(out, v));
    TBXPData in;
    in.Set(out.Get());
    ASSERT_TRUE(in.Read(op, len));
    for (const TValue& v : values) {
        ASSERT_TRUE(TBXP::ReadValue(in, type, value));
        if (v.IsDouble())
            EXPECT_EQ(v.AsDouble(), value.AsDouble());
        else
            EXPECT_EQ(v.AsCString(), value.AsCString());
    }
    EXPECT_FALSE(TBXP::ReadValue(in, type, value));
    EXPECT_EQ(12, type);
}

TEST(BXP, BuildTagList) {
    TBXPData d;
    // This byte must be gone afterwards, because BuildTagList empties d before writing.
    d.Write(TProtoOpcode::Ack);  // emptied first
    EXPECT_TRUE(BXP.BuildTagList(d, TProtoOpcode::Curdata));
    // The list starts with the Curdata opcode (3) and a two-byte little-endian length. The length
    // counts only the tag entries, so it is zero here.
    EXPECT_EQ((Bytes{3, 0, 0}), BytesOf(d));

    TTestTag stage(L"Stage");
    stage.values[0] = 1.0;
    stage.values[1] = 0x10001;
    // Hidden is not a current-data tag, so it is left out of the list.
    TTestTag hidden(L"Hidden", 0, false);
    TTestTag bad(L"Bad");
    bad.types[0] = bxpLong;
    bad.values[0] = 70000;
    // A non-zero quality makes the value Nil (type 12) with no payload, in place of the four bytes
    // that 70000 would need.
    bad.qualities[0] = 1;  // not good: Nil
    bad.values[1] = 0;

    ASSERT_TRUE(BXP.BuildTagList(d, TProtoOpcode::Curdata));
    // Each entry is the name and a zero, then the value count, then for each value its index byte
    // followed by WriteValue's bytes.
    const Bytes stageBytes = {'S', 't', 'a', 'g', 'e', 0, 2, 0, 8, 0x00, 0x00, 0xF0, 0x3F, 1, 11, 0x01, 0x00, 0x01, 0x00};
    const Bytes badBytes = {'B', 'a', 'd', 0, 2, 0, 12, 1, 11, 0, 0, 0, 0};
    // Tags follow in the list's order, whichever that is.
    Bytes first = stageBytes, second = badBytes;
    // The entries follow DCTagList's own order, so the loop finds which of the two tags comes
    // first.
    POSITION pos = DCTagList.GetStartPosition();
    while (pos) {
        CString name;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, name, tag);
        if (tag == &bad) std::swap(first, second);
        if (tag == &bad || tag == &stage) break;
    }
    Bytes want = {3, static_cast<unsigned char>(first.size() + second.size()), 0};
    want.insert(want.end(), first.begin(), first.end());
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(want, BytesOf(d));
}

}  // namespace

namespace {

// Observers and tags of later libraries leave BXP while the process exits; Ulvik unloads after
// them without a report.
TEST(BXP, UnloadsCleanAtExit) {
    const pid_t pid = testsupport::Fork([] {
        // The child creates a static tag and observer. If the tag's word 0x1 does not count as in
        // alarm, the child returns 1. Calling std::exit(0) runs the static destructors, and the
        // parent expects exit code 0.
        static TTestTag tag(L"Late", 0x1);
        static TRecorder observer("late");
        BXP.RaiseAlert(1);
        BXP.OnEngineStart();
        if (!BXP.InAlarm()) return 1;
        TBXPData d;
        BXP.BuildTagList(d, TProtoOpcode::Curdata);
        std::exit(0);
    });
    EXPECT_EQ(0, testsupport::Reap(pid));
}

}  // namespace
