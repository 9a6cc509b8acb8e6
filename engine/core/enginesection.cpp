// The engine's section of the setup file:
//   <Engine>
//       <Measurements> one "Measurement" element each </Measurements>
//       <Muxes> one "Mux" element each </Muxes>
//       <LogRecords> one "LogRec" element each </LogRecords>
//   </Engine>
// written in this order and read in any order; and the calibration store that inputs keep in
// the registry beside it.
#include <vector>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE with one subkey per calibration ID;
// DeleteUnusedCalibrationData enumerates and prunes these subkeys.
constexpr LPCTSTR kCalibrationKey = L"System\\Brenik\\Calibration";

}  // namespace

TGetTagFunc g_lpfnGetTag = nullptr;
TSendTimeFunc g_lpfnSendTime = nullptr;

// Answers from the recording state, not from the wait result. A time-out still returns true if the
// engine has stopped by then, and a signal still returns false if the state is anything other than
// eStopped.
bool CEngine::WaitForStopped(DWORD ms) {
    WaitForSingleObject(m_hSettled.get(), ms);
    return GetRecState() == eStopped;
}

// ---- the section ----

bool CEngine::InitSetup() {
    // The framework holds the setup's write lock already; taken again here, a direct call keeps
    // a start away just the same.
    Setup.LockWrite(INFINITE);
    // Called before any measurement, mux or log record is freed below.
    StopForNewSetup();
    for (TMeasurement* m : Measurements) delete m;
    Measurements.clear();
    muxMgr.InitSetup();
    LogRecs.LockWrite(INFINITE);
    // The records are copied out and the list is emptied under its write lock, but they are
    // deleted only after the lock is released, so no TLogRec destructor runs while LogRecs is
    // locked.
    std::vector<TLogRec*> records;
    for (int i = 0; i < LogRecs.GetSize(); ++i) records.push_back(LogRecs.GetAt(i));
    LogRecs.RemoveAll();
    LogRecs.UnlockWrite();
    for (TLogRec* record : records) delete record;
    Setup.UnlockWrite();
    return true;
}

// Each loop runs while the token just read is a start tag, so it ends at the end tag of the
// element being read. A second Measurements or LogRecords section appends to what is already there
// rather than replacing it.
bool CEngine::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString name = token.m_strText;
        if (name == L"Measurements") {
            xml.ReadNextToken(token);
            while (token.GetKind() == CXMLToken::tokStartTag) {
                auto* m = new TMeasurement();
                // Set before ReadSetup, so the first measurement read gets index 0 (moniker M1),
                // the second 1, and so on.
                m->m_nIndex = static_cast<int>(Measurements.size());
                m->ReadSetup(xml);
                Measurements.push_back(m);
                xml.ReadNextToken(token);
            }
        } else if (name == L"Muxes") {
            muxMgr.ReadSetup(xml);
        } else if (name == L"LogRecords") {
            xml.ReadNextToken(token);
            while (token.GetKind() == CXMLToken::tokStartTag) {
                auto* record = new TLogRec();
                record->ReadSetup(xml);
                LogRecs.Add(record);
                xml.ReadNextToken(token);
            }
        } else {
            // An unknown section is skipped whole, and reading carries on with the next sibling.
            Report.Debug(L"Unexpected engine tag \"%s\". Skipping.", name);
            xml.SkipToNextStart();
        }
        // Reads the token that follows the section just handled.
        xml.ReadNextToken(token);
    }
    // Runs only after every section is read, so every input of every measurement exists when its
    // calibration is restored.
    RestoreCalibrationData();
    return true;
}

bool CEngine::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag() + L">");
    xml.WriteStartTag(L"<Measurements>");
    for (TMeasurement* m : Measurements) m->WriteSetup(xml);
    xml.WriteEndTag(L"</Measurements>");
    muxMgr.WriteSetup(xml);
    xml.WriteStartTag(L"<LogRecords>");
    // Measurements are written without a lock; only the log record list is held, and only for
    // reading, while it is walked.
    LogRecs.LockRead(INFINITE);
    for (int i = 0; i < LogRecs.GetSize(); ++i) LogRecs.GetAt(i)->WriteSetup(xml);
    LogRecs.UnlockRead();
    xml.WriteEndTag(L"</LogRecords>");
    xml.WriteEndTag(L"</" + GetSetupTag() + L">");
    return true;
}

void CEngine::AfterReadSetup() {
    for (TMeasurement* m : Measurements) m->AfterReadSetup();
}

void CEngine::BeforeWriteSetup() {
    for (TMeasurement* m : Measurements) m->BeforeWriteSetup();
}

bool EngineInitSetup() { return Engine.InitSetup(); }
bool EngineReadSetup(CXMLSetup& xml) { return Engine.ReadSetup(xml); }
bool EngineWriteSetup(CXMLSetup& xml) { return Engine.WriteSetup(xml); }
void EngineAfterReadSetup() { Engine.AfterReadSetup(); }
void EngineBeforeWriteSetup() { Engine.BeforeWriteSetup(); }

// ---- calibration store ----

void CEngine::RestoreCalibrationData() {
    for (TMeasurement* m : Measurements)
        for (TInput* input : m->m_Inputs) input->RestoreCalibrationData();
}

// Subkeys are enumerated by index. Deleting one shifts the rest down, so the index advances only
// for a kept key or a failed deletion. The loop ends at the first enumeration failure, which
// includes running out of subkeys and a name longer than the 256-character buffer. If the key
// can't be opened, nothing is done.
void CEngine::DeleteUnusedCalibrationData() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCalibrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // A subkey is in use when its name equals the calibration ID text of any input of any
    // measurement.
    auto used = [](const CString& id) {
        for (TMeasurement* m : Measurements)
            for (TInput* input : m->m_Inputs)
                if (id == input->m_CalID.AsCString()) return true;
        return false;
    };
    for (DWORD index = 0;;) {
        wchar_t name[256] = {};
        DWORD length = 256;
        if (RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const CString id(name);
        if (used(id)) {
            ++index;
        } else if (RegDeleteKey(key, name) != ERROR_SUCCESS) {
            // The following subkeys move down only after a deletion.
            Report.Debug(L"Failed deleting unused cal data from registry %s", id);
            ++index;
        }
    }
    RegCloseKey(key);
    // Flushes the whole hive so the deletions reach storage.
    RegFlushKey(HKEY_LOCAL_MACHINE);
}
