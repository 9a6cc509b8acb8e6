// TProcStep: one processing step that turns a reading's value into an engineering value: a
// lookup table read from a file, a polynomial, slope and offset, the Steinhart-Hart equation of
// a thermistor, the reciprocal, or a processing function written in Basic. The text of ProcType
// chooses the step. An input carries one step for its raw samples, an output a list of them for
// its readings.
//
// A numeric step whose input lies outside its domain or whose result is not a finite number
// marks the reading bad and leaves its value, so that no infinite or undefined value is logged
// or sent as good.
//
// Lookup table file: 8-bit text up to its first NUL byte, one row per line (CR, LF or both),
// blank lines ignored. A row is two numbers separated by a comma, input first, e.g. "100,25.4";
// empty fields between commas do not count, blanks before a number are skipped and text after it
// is ignored. Inputs increase from row to row; a table needs two rows. Nothing is extrapolated.
//
// The execute lock serialises Execute with SetProperty and with the editors (LockExecute).
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "base/services/locks.h"
#include "engine_api.h"
#include "setup/property.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"

class ENGINE_API TProcStep : public TPropertyContainer {
public:
    // The position of ProcType in szTypes; any other text names a Basic function.
    enum EProcTypes : int {
        eNone = 0,
        eLookup = 1,
        ePoly = 2,
        eSlopeOffset = 3,
        eSteinhartHart = 4,
        eInvert = 5,
        eBasic = 6,
    };
    // The position of Method in szLookupMethods; eUnknownMethod for any other text.
    enum ELookupMethods : int {
        eLinear = 0,
        eSemiLogY = 1,
        eSemiLogX = 2,
        eLogLog = 3,
        eUnknownMethod = 4,
    };
    static const LPCTSTR szTypes[6];
    static const LPCTSTR szLookupMethods[4];

    // A step is read from the setup as "Slope-Offset" and then takes its element's type.
    explicit TProcStep(LPCTSTR type = L"Slope-Offset");
    ~TProcStep() override;

    CString GetSetupTag() override { return L"ProcStep"; }
    // The other step's settings; the table is loaded afresh at the next execution.
    void Copy(const TPropertyContainer& other) override;

    EProcTypes GetType() const;
    static EProcTypes GetType(const CString& type);
    void SetType(EProcTypes type);
    ELookupMethods GetLookupMethod() const;
    static ELookupMethods GetLookupMethod(const CString& method);
    void SetLookupMethod(ELookupMethods method);

    bool LockExecute(DWORD ms);
    void UnlockExecute();

    // A lookup step loads its table from DataFile as it stands ("Lookup table load failed"
    // when it cannot).
    void OnRecordingStart();
    void OnRecordingStop();

    // Applies the step to the reading in place.
    void Execute(CSensorData& reading);

    // Takes the setup's write lock (else SPE_SetupLocked) and the execute lock (else
    // SPE_CannotLockExecution), each within 2000 ms, and changes the property.
    ESetupPropertyError SetProperty(TProperty& property, const TValue& value);

    // The name the step's report lines carry: its owner's full name.
    CString GetName() const;
    void SetName(const CString& name);
    bool IsTableLoaded() const { return m_bTableLoaded; }

    // The rows of a table file's bytes; false (both arrays empty) when a line does not hold
    // exactly two fields.
    static bool ParseTable(const std::string& bytes, std::vector<double>& inputs, std::vector<double>& outputs);

    TProperty m_ProcType;
    TProperty m_Method;
    TProperty m_DataFile;
    TProperty m_k0, m_k1, m_k2, m_k3, m_k4, m_k5;
    TProperty m_Slope;
    TProperty m_Offset;
    TProperty m_A, m_B, m_C;

protected:
    void ExecuteLookup(CSensorData& reading);
    void ExecutePoly(CSensorData& reading);
    void ExecuteSlopeOffset(CSensorData& reading);
    void ExecuteSteinhartHart(CSensorData& reading);
    void ExecuteInvert(CSensorData& reading);
    void ExecuteBasic(CSensorData& reading, const CSensorData& before);
    bool CalculateInterpolation(double x, double& y);
    bool FindMatchingPairs(double x, double& x1, double& x2, double& y1, double& y2) const;
    static double Interpolate(double x, double x1, double x2, double y1, double y2);
    static bool Load(std::vector<double>& inputs, std::vector<double>& outputs, const CString& path);

private:
    // Stores a finite result; anything else marks the reading bad with an error line.
    void StoreResult(CSensorData& reading, double x, double y);
    void DomainError(CSensorData& reading, double x);

    mutable TCriticalSection m_csName;
    CString m_strName;
    std::vector<double> m_Inputs;
    std::vector<double> m_Outputs;
    std::atomic<bool> m_bTableLoaded{false};
    TSemaphore m_semExecute;
};
