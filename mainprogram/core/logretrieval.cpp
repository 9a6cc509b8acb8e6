/*
 * Serves log retrieval for the local BXP server. OnRequest decodes the time range, the optional
 * sensor filter and the log name, opens a cursor and writes the first packet; each OnAckNext
 * writes the next packet until WritePacket adds TimeTagEnd and the cursor is dropped. m_tmCurrent
 * follows the last entry read and m_tmAcknowledged holds where the previous packet ended. Only an
 * acknowledgement copies that mark into the server's saved position, so a packet never
 * acknowledged is not counted as delivered. Time fields are six bytes, written and checked by the
 * two free functions.
 */
#include "mainprogram/core/logretrieval.h"

#include <cwchar>

#include "base/values/value.h"
#include "bxpsupport/bxp.h"
#include "mainprogram/core/localbxpserver.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"

namespace {

// The month must be 1 to 12; ReadTimeField checks it before calling.
int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// Each number of the text, one separating character after each, until the text ends.
void WriteNumbers(TBXPData& data, const wchar_t* text, bool one) {
    const wchar_t* p = text;
    while (*p) {
        wchar_t* end = nullptr;
        // wcstod skips leading white space itself, so "1.5, 2" gives two reals.
        const double v = std::wcstod(p, &end);
        if (end == p) break;  // no number here: the rest is not read
        data.Write(static_cast<unsigned char>(bxpReal));
        data.Write(v);
        // one stops after the first number; the end of the text stops too.
        if (one || !*end) break;
        // Exactly one character is skipped after each number, so "1;;2" gives only 1.
        p = end + 1;
    }
}

}  // namespace

void WriteTimeField(TBXPData& data, const TTime& time) {
    // The year is stored as an offset byte: 2030 gives 130. Only years 1900 to 2155 survive the
    // round trip.
    const unsigned char f[6] = {static_cast<unsigned char>((time.GetYear() - 1900) & 0xFF),
                                static_cast<unsigned char>(time.GetMonth()),
                                static_cast<unsigned char>(time.GetDay()),
                                static_cast<unsigned char>(time.GetHour()),
                                static_cast<unsigned char>(time.GetMinute()),
                                static_cast<unsigned char>(time.GetSecond())};
    data.Write(f, 6);
}

bool ReadTimeField(const unsigned char* p, TTime& time) {
    // p must hold six bytes. The bytes are unsigned, so hour, minute and second need only upper
    // bounds.
    const int year = 1900 + p[0];
    const int month = p[1], day = p[2], hour = p[3], minute = p[4], second = p[5];
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    time = TTime(year, month, day, hour, minute, second, 0);
    return true;
}

// All positions start at the saved position, so a first request without times continues from it.
TLogRetrieval::TLogRetrieval(TLocalBXPServer& server, const TTime& savedPosition, const TTime& endTime)
    : m_Server(server),
      m_tmStart(savedPosition),
      m_tmCurrent(savedPosition),
      m_tmAcknowledged(savedPosition),
      m_tmEnd(endTime) {}

TLogRetrieval::~TLogRetrieval() { DropCursor(); }

void TLogRetrieval::DropCursor() {
    delete m_pCursor;
    m_pCursor = nullptr;
}

void TLogRetrieval::DropCursorOfClosingLog() {
    // m_pLog stays set after the drop; the next request replaces it.
    if (m_pCursor && m_pLog && m_pLog->BeingClosed()) DropCursor();
}

TLogRetrieval::EResult TLogRetrieval::OnRequest(TBXPData& reply, const char* data, int len, int packetSize) {
    // Each request resets the filter and the log name. Without times it restarts from m_tmCurrent
    // and keeps the previous m_tmEnd.
    m_strFilter.Empty();
    CString logName = L"DATA.LOG";
    m_tmStart = m_tmCurrent;
    if (len >= 12) {
        TTime start, end;
        // Two six-byte time fields come first; a bad one refuses the whole request.
        if (!ReadTimeField(reinterpret_cast<const unsigned char*>(data), start) ||
            !ReadTimeField(reinterpret_cast<const unsigned char*>(data) + 6, end))
            return eNak;
        m_tmStart = m_tmCurrent = m_tmAcknowledged = start;
        m_tmEnd = end;
        // The sensor and the log name follow the times within the same field.
        TBXPData rest;
        // The remaining bytes are placed behind an opcode so Read(op, n) can consume it as in a
        // message; ReadValue then parses the sensor value.
        rest.Write(TProtoOpcode::TimeTagReq);
        rest.Write(data + 12, len - 12);
        rest.Rewind();
        TProtoOpcode op;
        int n = 0;
        rest.Read(op, n);
        int type = bxpNil;
        TValue value;
        if (TBXP::ReadValue(rest, type, value)) {
            if (value.IsString()) {
                m_strFilter = value.AsCString();
            } else if (value.IsInteger()) {
                // A numeric sensor becomes a one-character name from its low byte; zero means no
                // filter.
                const wchar_t c = static_cast<wchar_t>(value.AsInteger() & 0xFF);
                if (c) m_strFilter = CString(c, 1);
            }
        }
        CString name;
        // A non-empty name string after the sensor replaces DATA.LOG.
        if (rest.Read(name) && !name.IsEmpty()) logName = name;
    }
    DropCursor();
    m_pLog = Pentar.GetByPartialMatch(logName);
    if (!m_pLog) return eNak;
    m_pCursor = m_pLog->CreateCursor();
    if (!m_pCursor) return eNak;
    const bool found = m_pCursor->Search(m_tmCurrent.GetTicks());
    bool finished;
    // Not found, with the cursor on an entry earlier than the start (compared in whole seconds),
    // means nothing is at or after the start, so the reply is only TimeTagEnd.
    if (!found && LogWholeSecond(m_pCursor->ReadTime()) < LogWholeSecond(m_tmStart.GetTicks())) {
        // Nothing at or after the start.
        reply.Write(TProtoOpcode::TimeTagEnd);
        finished = true;
    } else {
        finished = WritePacket(reply, packetSize);
    }
    // Dropping the cursor makes Open false, so a further Ack 5 gets EOT.
    if (finished) DropCursor();
    // This packet's last time becomes the mark that the client's next Ack saves to the server.
    m_tmAcknowledged = m_tmCurrent;
    return eReplied;
}

TLogRetrieval::EResult TLogRetrieval::OnAckNext(TBXPData& reply, int packetSize) {
    if (!m_pCursor) return eEOT;
    // The Ack confirms the previous packet, so its end is saved before the next packet is built.
    m_Server.SetSavedLogPosition(m_tmAcknowledged);
    if (WritePacket(reply, packetSize)) DropCursor();
    m_tmAcknowledged = m_tmCurrent;
    return eReplied;
}

TLogRetrieval::EResult TLogRetrieval::OnAckEnd() {
    m_Server.SetSavedLogPosition(m_tmAcknowledged);
    return eEOT;
}

void TLogRetrieval::AddEntry(TBXPData& reply, const LOGENTRY& entry) {
    const CString name(entry.name);
    const wchar_t* const text = entry.text;
    reply.Write(TProtoOpcode::TimeTag);
    WriteTimeField(reply, TTime(entry.time));
    switch (entry.kind) {
    case LOGENTRY::NOTE:
        reply.Write(static_cast<unsigned char>(bxpString));
        reply.Write("NOTE");
        reply.Write(static_cast<unsigned char>(bxpString));
        reply.Write(text);
        break;
    case LOGENTRY::RECORD:
        // A one-letter record name goes as a single character byte and longer names go as a
        // string; every number of the text follows.
        if (name.GetLength() == 1) {
            reply.Write(static_cast<unsigned char>(bxpChar));
            reply.Write(static_cast<unsigned char>(WideCharToAnsi(name.GetAt(0))));
        } else {
            reply.Write(static_cast<unsigned char>(bxpString));
            reply.Write(name.GetString());
        }
        WriteNumbers(reply, text, false);
        break;
    case LOGENTRY::SENSOR:
        reply.Write(static_cast<unsigned char>(bxpString));
        reply.Write(name.GetString());
        // A nonzero quality sends nil instead of the value. A text without a number also sends
        // nil, detected by the reply not growing.
        if (entry.quality != 0) {
            reply.Write(static_cast<unsigned char>(bxpNil));
        } else {
            const size_t before = static_cast<size_t>(reply.Get().GetLength());
            WriteNumbers(reply, text, true);
            if (static_cast<size_t>(reply.Get().GetLength()) == before)
                reply.Write(static_cast<unsigned char>(bxpNil));
        }
        break;
    }
}

bool TLogRetrieval::WritePacket(TBXPData& reply, int packetSize) {
    m_pCursor->Sync();
    for (;;) {
        LOGENTRY entry;
        if (m_pCursor->ReadEntrySec(entry)) {
            // The first entry after m_tmEnd ends the retrieval and is not sent.
            if (entry.time > m_tmEnd.GetTicks()) {
                reply.Write(TProtoOpcode::TimeTagEnd);
                return true;
            }
            // The filter is compared case-insensitively; an empty filter lets every entry through.
            if (m_strFilter.IsEmpty() || m_strFilter.CompareNoCase(entry.name) == 0) AddEntry(reply, entry);
            // m_tmCurrent also advances for filtered-out entries, so the saved position passes
            // over them.
            m_tmCurrent = TTime(entry.time);
        }
        if (!m_pCursor->MoveNext()) {
            reply.Write(TProtoOpcode::TimeTagEnd);
            return true;
        }
        // This is checked after the move, so the next packet starts at the next unread entry. The
        // packet closes once fewer than BXPSafetyMargin + 100 bytes remain below packetSize.
        if (reply.Get().GetLength() + BXPSafetyMargin + 100 >= packetSize) return false;
    }
}
