// Zip over YMODEM and terminal output, on the virtual clock: a zipped entry pushed into a YMODEM
// transfer on a simulated line and received by the engine on the far end, and paged output on a
// port whose keys the test types.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/ports/genericport.h"
#include "base/ports/serialio.h"
#include "base/ports/serialport.h"
#include "base/tests/nullport.h"
#include "base/tests/zip_helpers.h"
#include "base/transfer/xmodem.h"
#include "base/transfer/yzip.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "testsupport/threads.h"

namespace {

using namespace ziptest;
using testsupport::Spawn;

// Runs both until they end, driving the virtual clock.
void RunBoth(HANDLE a, HANDLE b) {
    // Runs at most 200 rounds of 5000 ms, 1000 s of virtual time in all, and stops early once both
    // handles are signalled. Both handles are closed even when a thread has not ended.
    for (int i = 0; i < 200 && !(WaitForSingleObject(a, 0) == 0 && WaitForSingleObject(b, 0) == 0); ++i)
        ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

// The archive as received: YMODEM pads the last block, so it ends at the end record.
std::string Trimmed(const std::string& file) {
    // PK\x05\x06 is the ZIP end-of-central-directory signature, and 22 is the size of that record
    // with no comment, so the cut drops the padding after it. Data without the signature comes
    // back whole.
    const size_t end = file.rfind(std::string("PK\x05\x06", 4));
    return end == std::string::npos ? file : file.substr(0, end + 22);
}

class ZipOverYmodem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        // Both names map to the same simulated line, so what port sends, other receives.
        ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:plug67"));
        ASSERT_TRUE(SetCommPortMapping(L"COM7:", "sim:plug67"));
        for (CSerialPort* p : {&port, &other}) {
            p->SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
            ASSERT_TRUE(p->OpenComm());
        }
    }
    void TearDown() override {
        port.CloseComm();
        other.CloseComm();
    }
    // The far end receives one batch; answers name and data of its first file.
    HANDLE Receive(std::string& name, std::string& data) {
        // The lambda captures name and data by reference, so both must outlive the thread, which
        // RunBoth ensures by waiting. Each file is read in 700-byte pieces until ReadXmodem fails.
        // The loop returns when no transfer starts and breaks when no further file opens.
        return Spawn([&] {
            YMODEM rx(other);
            for (;;) {
                bool sending = true, crc = false, oneK = false;
                if (!rx.InitiateXmodem(false, false, sending, crc, oneK)) return;
                char buf[XMODEM::NameSize];
                DWORD size = 0;
                if (!rx.OpenXmodem(false, crc, oneK, true, false, false, buf, size)) break;
                name = buf;
                char piece[700];
                DWORD n = 0;
                while (rx.ReadXmodem(piece, sizeof piece, n)) data.append(piece, n);
                rx.ReadXmodemEnd();
                rx.CloseXmodem(false);
            }
        });
    }

    // The station's side: a YMODEM file out.zip of no declared size.
    static bool OpenSender(YMODEM& transfer) {
        char file[XMODEM::NameSize] = "out.zip";
        DWORD size = 0;
        return transfer.OpenXmodem(true, true, true, true, false, false, file, size);
    }

    CSerialPort port{L"COM6:"};
    CSerialPort other{L"COM7:"};
};

TEST_F(ZipOverYmodem, OneEntryPushedPieceByPiece) {
    struct Case {
        const wchar_t* entry;
        std::string data;
        size_t entries;
    } cases[] = {
        {L"out.txt", "0123456789", 1},
        {L"out.txt", "", 1},
        {L"big.txt", Pattern(70000, 9), 1},
        {L"out.zip", "0123456789", 0},  // stored with no declared size: the entry fails
    };
    for (const auto& c : cases) {
        // Tags each failure with the data size, which tells the rows apart except the two of 10
        // bytes.
        SCOPED_TRACE(c.data.size());
        std::string name, data;
        HANDLE rx = Receive(name, data);
        HANDLE tx = Spawn([&] {
            YMODEM transfer(port);
            ASSERT_TRUE(OpenSender(transfer));
            {
                // The zip lives in an inner scope, so its destructor runs before WriteXmodemEnd
                // ends the transfer.
                YZIP zip(transfer);
                ASSERT_TRUE(zip.StartDynamic(c.entry));
                // Pieces of 777 bytes do not line up with the receiver's 700-byte reads; 70000
                // bytes go in as 90 full pieces and one of 70.
                for (size_t at = 0; at < c.data.size(); at += 777)
                    EXPECT_TRUE(zip.WriteDynamic(c.data.data() + at, DWORD(std::min<size_t>(777, c.data.size() - at))));
                // A zero-length write after the data is expected to succeed, and for the empty
                // entry it is the only write.
                EXPECT_TRUE(zip.WriteDynamic("", 0));
            }
            EXPECT_TRUE(transfer.WriteXmodemEnd());
            transfer.CloseXmodem(true);
        });
        RunBoth(tx, rx);
        EXPECT_EQ(name, "out.zip");
        // The received file carries the block padding, so it is cut at the end record before
        // parsing.
        const std::string zip = Trimmed(data);
        const auto list = Central(zip);
        ASSERT_EQ(list.size(), c.entries);
        // The failing row leaves no entry to inspect.
        if (c.entries == 0) continue;
        EXPECT_EQ(list[0].name, CString(c.entry).ToAnsi());
        // 8 is the deflate method of the ZIP format.
        EXPECT_EQ(list[0].method, 8);
        EXPECT_EQ(list[0].uncompressed, c.data.size());
        MemUnzip u;
        bool done = false;
        // Feeds the whole archive from offset 0, and the test expects 0 back with done set.
        ASSERT_EQ(Feed(u, zip, 0, done), 0u);
        EXPECT_TRUE(done);
        // MemUnzip keys the extracted files by a path with a leading backslash.
        EXPECT_EQ(u.files["\\" + CString(c.entry).ToAnsi()], c.data);
    }
}

// A worker whose entry failed takes nothing more: a producer waiting for room is let go.
TEST_F(ZipOverYmodem, AProducerWaitingForAnEndedWorkerGetsFalse) {
    std::string name, data;
    HANDLE rx = Receive(name, data);
    bool pushed = true;
    HANDLE tx = Spawn([&] {
        YMODEM transfer(port);
        ASSERT_TRUE(OpenSender(transfer));
        {
            YZIP zip(transfer);
            ASSERT_TRUE(zip.StartDynamic(CString(L'n', 300)));  // refused by Add at once
            const std::string many(5000, 'x');
            // One push of 5000 bytes after the entry has already failed is expected to return
            // false rather than wait for room.
            pushed = zip.WriteDynamic(many.data(), DWORD(many.size()));
        }
        transfer.WriteXmodemEnd();
        transfer.CloseXmodem(true);
    });
    RunBoth(tx, rx);
    EXPECT_FALSE(pushed);
    // No central entry reached the far end.
    EXPECT_TRUE(Central(Trimmed(data)).empty());
}

// ---- terminal output ----

// A port whose keys the test types; output is collected.
class KeyPort : public NullPort {
public:
    // A manual-reset event stays signalled while keys are queued, and Get resets it when it takes
    // the last one.
    KeyPort() : m_hKey(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
    ~KeyPort() override { CloseHandle(m_hKey); }

    void Type(const std::string& keys) {
        // The writer thread and the test thread both touch the queue and the output, so one mutex
        // guards both.
        std::lock_guard<std::mutex> g(m_Lock);
        for (char k : keys) m_Keys.push_back(k);
        SetEvent(m_hKey);
    }
    std::string Sent() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Sent;
    }
    size_t Lines() {
        const std::string s = Sent();
        return size_t(std::count(s.begin(), s.end(), '\n'));
    }

    // Hands out one key per call whatever n is, after waiting up to ms for the event. The queue is
    // checked again under the lock, so a wake with nothing queued answers 0.
    int Get(void* buf, int n, ULONG ms) override {
        if (n < 1) return 0;
        if (WaitForSingleObject(m_hKey, ms) != WAIT_OBJECT_0) return 0;
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_Keys.empty()) return 0;
        *static_cast<char*>(buf) = m_Keys.front();
        m_Keys.pop_front();
        if (m_Keys.empty()) ResetEvent(m_hKey);
        return 1;
    }
    // The untimed form polls with a 0 ms wait.
    int Get(void* buf, int n) override { return Get(buf, n, 0); }
    bool KeyPressed() override {
        std::lock_guard<std::mutex> g(m_Lock);
        return !m_Keys.empty();
    }
    bool Put(const void* buf, int n) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Sent.append(static_cast<const char*>(buf), size_t(n));
        return true;
    }
    bool Put(const void* buf, int n, ULONG) override { return Put(buf, n); }
    using NullPort::PutStr;
    // The using declaration above keeps the base's other PutStr overloads visible beside this one,
    // which sends the text without its terminator.
    bool PutStr(const char* text) override { return Put(text, int(strlen(text))); }

private:
    HANDLE m_hKey;
    std::mutex m_Lock;
    std::deque<char> m_Keys;
    std::string m_Sent;
};

std::string ShortLines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
}

// 10 is the length of the prompt text.
bool EndsWithPrompt(const std::string& s) { return s.size() >= 10 && s.compare(s.size() - 10, 10, "-- More --") == 0; }

class Paging : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
    // Writes on a platform thread; the test types while the clock runs.
    void Start(SERIALIO& io, const std::string& text) {
        // The lambda takes io by reference and the text by copy, and the write's answer lands in
        // result.
        writer = Spawn([&io, text, this] { result = io.Write(text.data(), int(text.size())); });
    }
    bool Finished() { return WaitForSingleObject(writer, 0) == WAIT_OBJECT_0; }
    // A writer still held at a prompt is released by typing C, up to 10 times with 1000 ms of
    // virtual time each, before its handle is closed.
    void TearDown() override {
        if (writer) {
            for (int i = 0; i < 10 && !Finished(); ++i) {
                port.Type("C");
                VirtualClock::RunFor(1000);
            }
            CloseHandle(writer);
        }
    }
    KeyPort port;
    HANDLE writer = nullptr;
    bool result = false;
};

// A page is 23 lines and then the prompt. A space gives 23 more (46), CR gives one line (47), and
// C gives the rest, 50, with no further prompt.
TEST_F(Paging, SpaceCrAndCAtTheMorePrompt) {
    SERIALIO io(port, true);
    Start(io, ShortLines(50));
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(port.Lines(), 23u);
    EXPECT_TRUE(EndsWithPrompt(port.Sent()));
    port.Type(" ");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(port.Lines(), 46u);
    EXPECT_TRUE(EndsWithPrompt(port.Sent()));
    port.Type("\r");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(port.Lines(), 47u);
    EXPECT_TRUE(EndsWithPrompt(port.Sent()));
    EXPECT_FALSE(Finished());
    port.Type("C");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(result);
    EXPECT_EQ(port.Lines(), 50u);
    // Each prompt was erased: CR, ten spaces, CR.
    EXPECT_NE(port.Sent().find("-- More --\r          \r"), std::string::npos);
}

TEST_F(Paging, LongLinesWrapAndNoKeyEndsTheOutput) {
    SERIALIO io(port, true);
    // Lines counts newline bytes only. The long line fills 3 rows but adds 1 newline, and the 20
    // short lines that complete the 23-row page add 20, so 21 in all.
    Start(io, std::string(200, 'w') + "\r\n" + ShortLines(21));
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(port.Lines(), 21u);  // 3 for the long line, then 20 short ones
    EXPECT_TRUE(EndsWithPrompt(port.Sent()));
    // After 59 s with no key the write still waits. By 62 s it has ended with false, and a later
    // write fails too.
    ASSERT_TRUE(VirtualClock::RunFor(58000));
    EXPECT_FALSE(Finished());
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    ASSERT_TRUE(Finished());
    EXPECT_FALSE(result);
    EXPECT_FALSE(io.Write("more"));
}

// Esc is queued before the first write. That write's text still goes out but the call answers
// false, and the second write sends nothing.
TEST(PlainOutput, EscStops) {
    KeyPort port;
    SERIALIO stopped(port, false);
    port.Type("\x1B");
    EXPECT_FALSE(stopped.Write("first\r\n"));
    EXPECT_EQ(port.Sent(), "first\r\n");
    EXPECT_FALSE(stopped.Write("second\r\n"));
    EXPECT_EQ(port.Sent(), "first\r\n");
}

TEST_F(Paging, MTurnsPagingOnForTheFollowingWrites) {
    SERIALIO io(port, false);
    // M typed before the first write leaves that write unpaged; the following write is paged.
    port.Type("M");
    EXPECT_TRUE(io.Write(CString(L"wide text\r\n")));
    Start(io, ShortLines(30));
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(port.Lines(), 1u + 23u);  // the unpaged line, then a page
    EXPECT_TRUE(EndsWithPrompt(port.Sent()));
    // Ctrl-C at the prompt ends the write with false, where C let it finish.
    port.Type("\x03");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_TRUE(Finished());
    EXPECT_FALSE(result);
}

}  // namespace
