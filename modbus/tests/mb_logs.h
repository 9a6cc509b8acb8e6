// Helpers for the tests of the log access and the transfer function: a data log written as the
// engine writes it (readings through the log descriptor), PDUs from words and texts, and the
// state files of the log access.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/values/ttime.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbdata.h"
#include "platform/files/boardpath.h"
#include "setup/sensordata.h"

namespace mbtest {

// A data log listed in the log manager; the list is emptied at the end.
class TestLog {
public:
    explicit TestLog(const wchar_t* name = L"\\Flash Disk\\BXP.LOG", int size = 262144)
        : log(new CLogDesc(CString(name), size, true, false)) {
        EXPECT_TRUE(Pentar.CreateLog(log));
    }
    ~TestLog() { Pentar.Empty(); }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    // A reading logged as the engine logs an output's reading.
    void Sensor(const TTime& t, const wchar_t* name, double value, int quality = 0, const wchar_t* units = L"m") {
        CSensorData d;
        d.m_TimeStamp = t;
        d.m_TimeTaken = t;
        d.m_Value = value;
        d.m_Units = units;
        d.m_Quality = quality;
        EXPECT_TRUE(log->AppendSensor(CString(name), d));
    }
    void Note(const TTime& t, const wchar_t* text) { EXPECT_TRUE(log->GetLog().AppendNote(t.GetTicks(), text)); }
    void Record(const TTime& t, const wchar_t* id, const wchar_t* text) {
        EXPECT_TRUE(log->AppendRecord(t.GetTicks(), id, text));
    }

    CLogDesc* log;
};

// 15 December 2026 at the time of day.
inline TTime At(int hour, int minute, int second, int ms = 0) { return TTime(2026, 12, 15, hour, minute, second, ms); }

inline TMBPDU Words(int function, std::initializer_list<int> words) {
    TMBPDU pdu;
    pdu.AddUINT8(static_cast<unsigned char>(function));
    for (int w : words) pdu.AddUINT16(static_cast<unsigned short>(w));
    return pdu;
}

// Function 16 over the registers from address, with its byte count.
inline TMBPDU WriteWords(int address, std::initializer_list<int> words) {
    TMBPDU pdu;
    pdu.AddUINT8(16);
    pdu.AddUINT16(static_cast<unsigned short>(address));
    pdu.AddUINT16(static_cast<unsigned short>(words.size()));
    pdu.AddUINT8(static_cast<unsigned char>(2 * words.size()));
    for (int w : words) pdu.AddUINT16(static_cast<unsigned short>(w));
    return pdu;
}

// The words of a reply after its function code and byte count.
inline std::vector<int> ReplyWords(const TMBPDU& reply) {
    std::vector<int> out;
    for (int at = 2; at + 1 < reply.GetLength(); at += 2) out.push_back(reply.GetUINT16(at));
    return out;
}

// The bytes as "03 16 00 ...".
inline std::string Hex(const TMBData& data) {
    std::string text;
    for (int i = 0; i < data.GetLength(); ++i) {
        char h[4];
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", data.GetUINT8(i));
        text += h;
    }
    return text;
}

// Function 65 with the text (any bytes).
inline TMBPDU Text65(const std::string& text) {
    TMBPDU pdu;
    pdu.AddUINT8(65);
    pdu.AddData(text.data(), static_cast<int>(text.size()));
    return pdu;
}

// A reply's bytes after the function code.
inline std::string ReplyText(const TMBPDU& reply) {
    return std::string(reinterpret_cast<const char*>(reply.Bytes()) + 1, static_cast<size_t>(reply.GetLength() - 1));
}

inline std::string Host(const wchar_t* board) {
    std::string host;
    EXPECT_TRUE(MapBoardPath(board, host));
    return host;
}

inline void WriteHostFile(const wchar_t* board, const std::string& bytes) {
    std::ofstream(Host(board), std::ios::binary) << bytes;
}

inline std::string ReadHostFile(const wchar_t* board) {
    std::ifstream in(Host(board), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mbtest
