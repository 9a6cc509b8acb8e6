// Log records: the readings of several outputs joined into one line of a data log, once per
// record interval, instead of one entry per output.
//
//   TLogField    an output's place in one record: its reading posted for the current period and
//                its field format split into tokens. The output owns it.
//   TLogRec      one record: its log file, record ID, interval, time, separator; its fields in
//                order of their outputs' Sequence (not owned).
//   TLogRecList  every record (owned), the choice list of record IDs, and the lock that guards
//                both. The global LogRecs is the one instance.
//
// Field formats: text with the tokens <name>, <val>, <qual> and <units> (without regard to
// case), e.g. "<name>=<val>" gives "Stage=4.25"; a reading not posted in the period shows "???"
// and "U".
//
// A record's line is written by the Log call that completes it, on the schedule thread of one of
// its outputs' measurements. The record's own lock makes the post, the completeness test, the
// line and the clearing of the posts one step, so two threads never write a period twice.
#pragma once
#include <vector>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine_api.h"
#include "platform/text/strings.h"
#include "setup/property.h"
#include "setup/selection.h"
#include "setup/sensordata.h"

class TOutput;

class ENGINE_API TLogField {
public:
    enum ETokenTypes : int {
        eConst = 0,
        eName = 1,
        eQual = 2,
        eVal = 3,
        eUnits = 4,
    };
    static const LPCTSTR m_szFieldTypes[5];  // "NONE", "NAME", "QUAL", "VAL", "UNITS"

    explicit TLogField(TOutput& output);
    virtual ~TLogField();
    TLogField(const TLogField&) = delete;
    TLogField& operator=(const TLogField&) = delete;

    // The output's format as tokens; Deinitialize forgets them.
    void Initialize();
    void Deinitialize();

    CString GetName() const;
    CString GetRecordID() const;
    CString GetFormat() const;
    CString GetInterval() const;
    CString GetTime() const;
    int GetSequence() const;
    TOutput& GetOutput() const { return m_Output; }
    bool FormatIncludesName() const;

    // Takes a copy of the output's current reading for this period.
    void Post();
    bool IsPosted() const { return m_bPosted; }
    void ClearPosted() { m_bPosted = false; }
    CString Format() const;
    // Cuts this field's text off the front of a record line.
    bool Parse(CString& line, CString& field, const CString& separator) const;

    int GetTokenCount() const { return static_cast<int>(m_Types.size()); }
    int GetTokenType(int index) const { return m_Types[static_cast<size_t>(index)]; }
    CString GetTokenText(int index) const { return m_Texts[static_cast<size_t>(index)]; }

private:
    TOutput& m_Output;
    CSensorData m_Data;
    bool m_bPosted = false;
    std::vector<int> m_Types;
    std::vector<CString> m_Texts;
};

class ENGINE_API TLogRec : public TPropertyContainer {
public:
    TLogRec();
    // A record for the output: its Log and RecordID, its measurement's Interval and Time.
    explicit TLogRec(TOutput& output);
    ~TLogRec() override;

    CString GetSetupTag() override { return L"LogRec"; }

    int NumFields() const { return static_cast<int>(m_Fields.size()); }
    TLogField* GetField(int index) const;
    // In Sequence order, after the fields of equal or smaller sequence... see InsertItemSorted.
    void AddField(TLogField* field);
    bool HasField(TLogField* field) const;
    void RemoveField(TLogField* field);
    void RemoveField(int index);
    void Sort();
    int ComputeNextSequence() const;
    CString GetRecordID() const { return m_RecordID.AsCString(); }

    // The latest record time at or before t, and the first one after it.
    TTime CurrentScheduledTime(const TTime& t) const;
    TTime NextScheduledTime(const TTime& t) const;

    // One field's reading is due: posted, and the line written once the period is complete.
    void Log(TLogField* field);

    // "<name> <val> <qual>" at first; then the format of the field added last.
    static CString GetDefaultFormat();
    static void SetDefaultFormat(const CString& format);
    static CString m_strDefaultFormat;

    TProperty m_LogFile;
    TProperty m_RecordID;
    TProperty m_Interval;
    TProperty m_Time;
    TProperty m_Separator;
    TProperty m_HangingSeparator;

protected:
    void InsertItemSorted(TLogField* field);

private:
    void AddProperties(const CString& logFile, const CString& id, const CString& interval, const CString& time,
                       bool withOptions);

    std::vector<TLogField*> m_Fields;  // not owned
    TCriticalSection m_csLog;          // one period's post, test, line and clearing
};

class ENGINE_API TLogRecList {
public:
    TLogRecList();
    // Deletes the records.
    virtual ~TLogRecList();
    TLogRecList(const TLogRecList&) = delete;
    TLogRecList& operator=(const TLogRecList&) = delete;

    // No lock: for callers holding it, with 0 <= index < GetSize().
    int GetSize() const { return static_cast<int>(m_Records.size()); }
    TLogRec* GetAt(int index) const { return m_Records[static_cast<size_t>(index)]; }

    void Add(TLogRec* record);
    // Neither deletes the record.
    void Remove(TLogRec* record);
    void RemoveAt(int index);
    void RemoveAll();
    int Find(const CString& id);
    bool IsRecord(const CString& id) { return Find(id) != -1; }
    TLogRec* Get(const CString& id);
    TLogRec* Get(TLogField* field);
    bool AddField(TLogField* field);
    void RemoveField(TLogField* field);
    void Sort(const CString& id);
    int ComputeNextSequence(const CString& id);
    void Log(TLogField* field);

    TSelectionInfo* GetSelectionInfo() { return &m_IDs; }
    bool LockRead(DWORD ms) { return m_Lock.LockRead(ms); }
    void UnlockRead() { m_Lock.UnlockRead(); }
    bool LockWrite(DWORD ms) { return m_Lock.LockWrite(ms); }
    void UnlockWrite() { m_Lock.UnlockWrite(); }

    // Neither empty nor "<None>".
    static bool IsValidRecordID(const CString& id);

private:
    int FindLocked(const CString& id) const;

    std::vector<TLogRec*> m_Records;  // owned
    TSelectionInfo m_IDs;
    TRWLock m_Lock;
};

extern ENGINE_API TLogRecList LogRecs;
