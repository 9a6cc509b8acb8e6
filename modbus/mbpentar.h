// TMBPentar: entry-by-entry access to the data log "BXP.LOG" through holding registers, for a
// master that knows only registers. Each slave server keeps one (in its parser): a baseline, the
// last entry the master acknowledged (its line, time and the first 8 characters of its sensor
// name), saved in a 32-byte state file so that it survives a restart, and a relative index that
// counts the entries read after the baseline (not saved).
//
//   function 3 at register 2001, 11 registers   the entry after the last one read
//   function 6 at register 2001                 sets the relative index
//   function 16 at register 2002, 7 registers   acknowledges an entry that was read
//
// An entry goes out as eleven words: the relative index, hour, minute, second, year, month, day,
// the sensor name as a decimal number, the value as a single-precision float (high word first)
// and the quality byte. Past the newest entry the ten entry words are 0.
//
// One recursive lock guards the state, the state file and the cursor: the servlets of a server
// call the handlers from their own threads.
#pragma once
#include <cstdint>

#include "base/services/locks.h"
#include "logs/logfile/logformat.h"
#include "modbus/mbdata.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

class LOGCURSOR;

// The baseline as the state file holds it: 32 bytes, little-endian, no header.
struct MODBUS_API TStateData {
    static constexpr int kSize = 32;
    static constexpr int kNameChars = 8;

    int32_t line = -1;          // -1: no baseline (the start of the log)
    int32_t padding = 0;        // not interpreted
    int64_t time = 0;           // TTime milliseconds of the acknowledged entry
    char16_t name[kNameChars] = {};  // the entry's name, 0-padded, unterminated at 8 characters

    TStateData() = default;
    TStateData(const TStateData& other) = default;
    TStateData& operator=(const TStateData& other) = default;
    void ToBytes(unsigned char (&out)[kSize]) const;
    void FromBytes(const unsigned char (&in)[kSize]);
    // The first 8 characters of text, 0-padded.
    void SetName(const wchar_t* text);
    // The first 8 characters of text equal the name.
    bool NameMatches(const wchar_t* text) const;
};

// An entry's texts as the cursor reads them.
struct LVDATAITEM {
    wchar_t name[LOG_NAME_CHARS];
    wchar_t units[LOG_NAME_CHARS];
    wchar_t value[LOG_TEXT_CHARS];
};

class MODBUS_API TMBPentar {
public:
    static constexpr int kAccessAddress = 2000;  // PDU address of register 2001
    static constexpr int kReadQuantity = 11;
    static constexpr int kAckAddress = 2001;     // register 2002
    static constexpr int kAckQuantity = 7;

    TMBPentar();
    virtual ~TMBPentar();
    TMBPentar(const TMBPentar&) = delete;
    TMBPentar& operator=(const TMBPentar&) = delete;

    // Takes the path and reads the state it holds.
    void SetStateFilePath(const CString& path);
    CString GetStateFilePath();
    // The start of the log; the relative index is left as it is.
    void InitStateData();

    bool IsReadRequest(const TMBPDU& request, int registerType) const;
    static bool IsIndexUpdate(int reg) { return reg == kAccessAddress + 1; }
    bool IsAcknowledgement(const TMBPDU& request) const;

    // The reply holds the function code and the byte count on entry; both answer true.
    bool HandleReadRequest(const TMBPDU& request, TMBPDU& reply);
    bool HandleIndexUpdate(const TMBPDU& request, TMBPDU& reply);
    // The reply holds the normal reply of function 16 on entry.
    void HandleAcknowledgement(const TMBPDU& request, TMBPDU& reply);

    // For the tests and the menus' owners: a copy of the state.
    TStateData GetStateData();
    unsigned short GetRelativeIndex();

protected:
    void ReadState();
    void WriteState();
    bool OpenCursor();
    // The line of the sensor entry with that time and name between the baseline and the entry
    // read last, or -1.
    int FindEntry(int64_t time, const wchar_t* name, LVDATAITEM& item, unsigned char& quality);
    void ValidateBaselinePointer();

private:
    void Exception(const TMBPDU& request, TMBPDU& reply, unsigned char code);
    // The entry at the cursor is a sensor entry that reads.
    bool ReadSensorHere(int64_t& time, LVDATAITEM& item, unsigned char& quality);

    CString m_strStatePath;
    TStateData m_State;
    unsigned short m_nRelativeIndex = 0;
    LOGCURSOR* m_pCursor = nullptr;
    TCriticalSection m_Lock;
};
