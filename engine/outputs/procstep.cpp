/*
 * Changes a reading in place by one processing step chosen anew from ProcType on each run. The
 * step is a polynomial, a slope and offset, a Steinhart-Hart conversion to degrees Celsius, a
 * reciprocal, or a table lookup with one of four interpolation methods. Any other type name calls
 * the Basic function of that name. Execute, SetProperty and OnRecordingStart all take the step's
 * execute semaphore, so a setting change or a table load never overlaps a computation. A result
 * that is not finite, an input out of range or a failed call is reported, and either marks the
 * reading's quality bad or leaves its value as it was. The lookup table is read from a two-column
 * comma-separated file on first use and at each recording start, and Copy makes it load again.
 */
#include "engine/outputs/procstep.h"

#include <cmath>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "platform/files/files.h"
#include "setup/setup.h"

// Indexed by EProcTypes from eNone to eInvert; a ProcType that matches none of these names is
// taken as a Basic function name.
const LPCTSTR TProcStep::szTypes[6] = {L"None", L"Lookup", L"Poly", L"Slope-Offset", L"Steinhart-Hart", L"Invert"};
// Indexed by ELookupMethods from eLinear to eLogLog.
const LPCTSTR TProcStep::szLookupMethods[4] = {L"Linear", L"SemiLogY", L"SemiLogX", L"LogLog"};

namespace {

// Wait for the execute semaphore before computing or loading; on a time-out the reading passes
// through unprocessed, or no table is loaded.
constexpr DWORD kExecuteWaitMs = 30000;
// Wait for each lock in SetProperty; a time-out returns SPE_SetupLocked or
// SPE_CannotLockExecution.
constexpr DWORD kPropertyWaitMs = 2000;

// An empty line counts as blank too.
bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// The non-empty pieces of the line between commas.
std::vector<std::string> Fields(const std::string& line) {
    // Empty pieces are dropped, so "1,,2" and "1,2," each give two fields; blanks inside a piece
    // are kept.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        const std::string field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!field.empty()) fields.push_back(field);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

// Blanks before the number are skipped, text after it ignored; no number at all reads as 0.
double Number(const std::string& field) { return _wtof(AnsiToWide(field).c_str()); }

}  // namespace

TProcStep::TProcStep(LPCTSTR type) {
    // A null type becomes an empty ProcType, which GetType reads as eBasic.
    m_ProcType.Init(type ? type : L"", L"ProcType");
    m_Method.Init(szLookupMethods[eLinear], L"Method");
    m_DataFile.Init(L"Lookup.tbl", L"DataFile");
    // With these defaults a Poly step gives 1 for every input, and a Slope-Offset step passes the
    // value through.
    m_k0.Init(1.0, L"k0");
    m_k1.Init(0.0, L"k1");
    m_k2.Init(0.0, L"k2");
    m_k3.Init(0.0, L"k3");
    m_k4.Init(0.0, L"k4");
    m_k5.Init(0.0, L"k5");
    m_Slope.Init(1.0, L"Slope");
    m_Offset.Init(0.0, L"Offset");
    m_A.Init(0.0011261, L"A");
    m_B.Init(0.000234545, L"B");
    m_C.Init(8.63589e-08, L"C");
    for (TProperty* p : {&m_ProcType, &m_Method, &m_DataFile, &m_k0, &m_k1, &m_k2, &m_k3, &m_k4, &m_k5, &m_Slope,
                         &m_Offset, &m_A, &m_B, &m_C})
        AddProperty(*p);
}

TProcStep::~TProcStep() = default;

void TProcStep::Copy(const TPropertyContainer& other) {
    TPropertyContainer::Copy(other);
    // The table is loaded again from the copied DataFile on its next use.
    m_bTableLoaded = false;
}

TProcStep::EProcTypes TProcStep::GetType(const CString& type) {
    for (int i = eNone; i <= eInvert; ++i)
        if (type == szTypes[i]) return static_cast<EProcTypes>(i);
    // Unknown names, including the empty one, fall to eBasic.
    return eBasic;
}

TProcStep::EProcTypes TProcStep::GetType() const { return GetType(CString(m_ProcType.AsCString())); }

void TProcStep::SetType(EProcTypes type) {
    // Values outside eNone..eInvert leave ProcType unchanged.
    if (type >= eNone && type <= eInvert) m_ProcType = szTypes[type];
}

TProcStep::ELookupMethods TProcStep::GetLookupMethod(const CString& method) {
    for (int i = eLinear; i <= eLogLog; ++i)
        if (method == szLookupMethods[i]) return static_cast<ELookupMethods>(i);
    // CalculateInterpolation rejects eUnknownMethod, so the reading stays as it was.
    return eUnknownMethod;
}

TProcStep::ELookupMethods TProcStep::GetLookupMethod() const {
    return GetLookupMethod(CString(m_Method.AsCString()));
}

void TProcStep::SetLookupMethod(ELookupMethods method) {
    if (method >= eLinear && method <= eLogLog) m_Method = szLookupMethods[method];
}

bool TProcStep::LockExecute(DWORD ms) { return m_semExecute.Lock(ms); }

void TProcStep::UnlockExecute() { m_semExecute.Unlock(); }

CString TProcStep::GetName() const {
    // The name has its own lock, so reporting code can read it without waiting for the execute
    // semaphore.
    TCriticalLock g(m_csName);
    return m_strName;
}

void TProcStep::SetName(const CString& name) {
    TCriticalLock g(m_csName);
    m_strName = name;
}

void TProcStep::OnRecordingStart() {
    if (GetType() != eLookup) return;
    if (!LockExecute(kExecuteWaitMs)) return;
    // Loads again even when a table is already loaded, so an edited file takes effect at each
    // recording start.
    m_bTableLoaded = Load(m_Inputs, m_Outputs, CString(m_DataFile.AsCString()));
    UnlockExecute();
    if (!m_bTableLoaded) Report.Warning(L"Lookup table load failed");
}

void TProcStep::OnRecordingStop() {}

ESetupPropertyError TProcStep::SetProperty(TProperty& property, const TValue& value) {
    // The setup's write lock comes first and then the step's execute lock; the first is released
    // if the second times out.
    if (!Setup.LockWrite(kPropertyWaitMs)) return SPE_SetupLocked;
    if (!LockExecute(kPropertyWaitMs)) {
        Setup.UnlockWrite();
        return SPE_CannotLockExecution;
    }
    property = value;
    UnlockExecute();
    Setup.UnlockWrite();
    return SPE_OK;
}

void TProcStep::Execute(CSensorData& reading) {
    {
        TCriticalLock g(m_csName);
        // The first reading's ID names a step that has no name yet; this is done outside the
        // execute lock.
        if (m_strName.IsEmpty()) m_strName = reading.m_ID;
    }
    if (!LockExecute(kExecuteWaitMs)) return;
    // The unchanged reading is kept as input for a Basic function and for the debug comparison.
    const CSensorData before(reading);
    const EProcTypes type = GetType();
    switch (type) {
        case eNone: break;
        case eLookup: ExecuteLookup(reading); break;
        case ePoly: ExecutePoly(reading); break;
        case eSlopeOffset: ExecuteSlopeOffset(reading); break;
        case eSteinhartHart: ExecuteSteinhartHart(reading); break;
        case eInvert: ExecuteInvert(reading); break;
        case eBasic: ExecuteBasic(reading, before); break;
    }
    // The debug trace is written only when the value changed.
    if ((Report.GetFilter() & REPORT_DEBUG) && reading.m_Value != before.m_Value) {
        const CString name = GetName();
        Report.Debug(L"%s: before proc step: %s", name, before.FormatData());
        Report.Debug(L"%s: after proc step: %s", name, reading.FormatData());
    }
    UnlockExecute();
}

void TProcStep::StoreResult(CSensorData& reading, double x, double y) {
    // A NaN or infinite result keeps the old value and marks the quality bad; for example, Invert
    // of 0 gives infinity.
    if (std::isfinite(y)) {
        reading.m_Value = y;
        return;
    }
    reading.m_Quality = qualityBad;
    Report.Error(L"%s: %s step gave no finite result for input %f", GetName(), CString(m_ProcType.AsCString()), x);
}

void TProcStep::DomainError(CSensorData& reading, double x) {
    reading.m_Quality = qualityBad;
    Report.Error(L"%s: %s step input out of range: %f", GetName(), CString(m_ProcType.AsCString()), x);
}

void TProcStep::ExecutePoly(CSensorData& reading) {
    const double x = reading.m_Value.AsDouble();
    // y = k0 + k1·x + … + k5·x⁵, each power made by one more multiply. Zero coefficients are
    // skipped, so an infinite power cannot turn into NaN. Example: k0=1, k1=2, k2=3, x=2 gives
    // 1+4+12 = 17.
    double y = m_k0.AsDouble();
    if (x != 0.0) {
        const double k[5] = {m_k1.AsDouble(), m_k2.AsDouble(), m_k3.AsDouble(), m_k4.AsDouble(), m_k5.AsDouble()};
        double power = 1.0;
        for (double ki : k) {
            power *= x;
            if (ki != 0.0) y += ki * power;
        }
    }
    StoreResult(reading, x, y);
}

void TProcStep::ExecuteSlopeOffset(CSensorData& reading) {
    const double x = reading.m_Value.AsDouble();
    StoreResult(reading, x, m_Slope.AsDouble() * x + m_Offset.AsDouble());
}

void TProcStep::ExecuteSteinhartHart(CSensorData& reading) {
    const double x = reading.m_Value.AsDouble();
    // A resistance of 0 ohms or less has no temperature.
    if (!(x > 0.0)) {
        DomainError(reading, x);
        return;
    }
    const double l = std::log(x);
    // The Kelvin result minus 273.15 gives degrees Celsius.
    StoreResult(reading, x, 1.0 / (m_A.AsDouble() + m_B.AsDouble() * l + m_C.AsDouble() * l * l * l) - 273.15);
}

void TProcStep::ExecuteInvert(CSensorData& reading) {
    const double x = reading.m_Value.AsDouble();
    StoreResult(reading, x, 1.0 / x);
}

void TProcStep::ExecuteLookup(CSensorData& reading) {
    const CString file(m_DataFile.AsCString());
    // A relative name is rewritten in the property itself, so "Lookup.tbl" becomes "\Flash
    // Disk\Lookup.tbl" once and stays that way.
    if (!file.IsEmpty() && file[0] != L'\\') m_DataFile = CString(L"\\Flash Disk\\") + file;
    if (!m_bTableLoaded) m_bTableLoaded = Load(m_Inputs, m_Outputs, CString(m_DataFile.AsCString()));
    if (!m_bTableLoaded) {
        Report.Error(L"Lookup table load failed");
        return;
    }
    // Only good readings are looked up; any other reading passes through unchanged.
    if (reading.m_Quality != qualityGood) {
        Report.Debug(L"Skipping lookup %s due to input quality", GetName());
        return;
    }
    const double x = reading.m_Value.AsDouble();
    double y = 0.0;
    // A failed lookup leaves both the value and the quality as they were.
    if (!CalculateInterpolation(x, y)) {
        Report.Error(L"Lookup failed on input %f, output %f", x, y);
        return;
    }
    StoreResult(reading, x, y);
}

void TProcStep::ExecuteBasic(CSensorData& reading, const CSensorData& before) {
    const CString function(m_ProcType.AsCString());
    bool exists = false;
    // Without Basic's hooks no processing function exists.
    if (Engine.m_lpfnGetProcList && Engine.m_lpfnCallProc) {
        TStringArray names;
        Engine.m_lpfnGetProcList(names);
        // The names match without regard to case; the call uses the name as configured.
        for (const CString& n : names)
            if (EqualNoCase(n.str(), function.str())) exists = true;
    }
    if (!exists) {
        reading.m_Quality = qualityBad;
        Report.Error(L"%s: Basic processing step does not exist: %s", GetName(), function);
        return;
    }
    unsigned long error = 0;
    // The function gets a copy of the reading from before this step and writes its result into
    // reading.
    CSensorData in(before);
    Engine.m_lpfnCallProc(error, function, in, reading);
    if (error != 0) {
        const CString text = Engine.m_lpfnGetErrorString ? Engine.m_lpfnGetErrorString(error)
                                                         : CString(std::to_wstring(error).c_str());
        Report.Error(L"%s: Basic processing step %s returned error: %s", GetName(), function, text);
        reading.m_Quality = qualityBad;
    }
}

bool TProcStep::FindMatchingPairs(double x, double& x1, double& x2, double& y1, double& y2) const {
    const size_t n = m_Inputs.size();
    if (n < 2 || m_Outputs.size() != n) return false;
    // Only ascending neighbours can bracket x: strictly between two of them gives that pair, and
    // an exact hit gives a pair with both ends on that point. Tables with fewer than 2 rows,
    // unequal columns, or x outside the table give false. Example: inputs 0,10,20 with outputs
    // 0,5,40 and x=15 gives (10,5) and (20,40).
    for (size_t j = 0; j + 1 < n; ++j) {
        if (m_Inputs[j] < x && x < m_Inputs[j + 1]) {
            x1 = m_Inputs[j];
            x2 = m_Inputs[j + 1];
            y1 = m_Outputs[j];
            y2 = m_Outputs[j + 1];
            return true;
        }
        if (x == m_Inputs[j]) {
            x1 = x2 = m_Inputs[j];
            y1 = y2 = m_Outputs[j];
            return true;
        }
    }
    if (x == m_Inputs[n - 1]) {
        x1 = x2 = m_Inputs[n - 1];
        y1 = y2 = m_Outputs[n - 1];
        return true;
    }
    return false;
}

double TProcStep::Interpolate(double x, double x1, double x2, double y1, double y2) {
    // A pair from an exact hit has both ends equal and gives y1.
    if (x2 - x1 == 0.0) return y1;
    // Example: x=15 between (10,5) and (20,40) gives 5 + 5·35/10 = 22.5.
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

bool TProcStep::CalculateInterpolation(double x, double& y) {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    if (!FindMatchingPairs(x, x1, x2, y1, y2)) {
        Report.Warning(L"Lookup input out of range");
        return false;
    }
    switch (GetLookupMethod()) {
        case eLinear: y = Interpolate(x, x1, x2, y1, y2); return true;
        case eSemiLogY:
            // Logs of y need positive outputs, otherwise this falls back to linear. Example:
            // y1=10, y2=1000, x halfway gives exp(ln 10 + 0.5·ln 100) = 100.
            if (y1 <= 0.0 || y2 <= 0.0)
                y = Interpolate(x, x1, x2, y1, y2);
            else if (x2 == x1)
                y = y1;
            else
                y = std::exp(std::log(y1) + (x - x1) * std::log(y2 / y1) / (x2 - x1));
            return true;
        case eSemiLogX:
            // Falls back to linear when any of x, x1 or x2 is not positive; g is 0 on an exact
            // hit.
            if (x <= 0.0 || x1 <= 0.0 || x2 <= 0.0) {
                y = Interpolate(x, x1, x2, y1, y2);
            } else {
                const double g = std::log(x2 / x1);
                y = g == 0.0 ? y1 : y1 + (y2 - y1) * std::log(x / x1) / g;
            }
            return true;
        case eLogLog:
            // Falls back to linear unless all inputs and outputs involved are positive.
            if (x <= 0.0 || x1 <= 0.0 || x2 <= 0.0 || y1 <= 0.0 || y2 <= 0.0) {
                y = Interpolate(x, x1, x2, y1, y2);
            } else {
                const double g = std::log(x2 / x1);
                y = g == 0.0 ? y1 : std::exp(std::log(y1) + std::log(x / x1) * std::log(y2 / y1) / g);
            }
            return true;
        case eUnknownMethod: break;
    }
    Report.Error(L"Lookup method unknown");
    return false;
}

bool TProcStep::ParseTable(const std::string& bytes, std::vector<double>& inputs, std::vector<double>& outputs) {
    inputs.clear();
    outputs.clear();
    // The text ends at the first NUL byte.
    const std::string text = bytes.substr(0, bytes.find('\0'));
    size_t start = 0;
    // Using <= makes the last piece after the final line break count as a line too. Lines split at
    // CR or LF, so a CRLF yields an empty line that is skipped. An empty file gives an empty table
    // and true, and every lookup then fails as out of range.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (IsBlank(line)) continue;
        const std::vector<std::string> fields = Fields(line);
        // Any non-blank line without exactly two non-empty fields empties both columns and fails
        // the whole table.
        if (fields.size() != 2) {
            inputs.clear();
            outputs.clear();
            return false;
        }
        inputs.push_back(Number(fields[0]));
        outputs.push_back(Number(fields[1]));
    }
    return true;
}

bool TProcStep::Load(std::vector<double>& inputs, std::vector<double>& outputs, const CString& path) {
    CFile file;
    // The file is opened for reading while other writers stay allowed; if it does not open, the
    // result is false.
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) return false;
    std::string bytes;
    try {
        char buf[4096];
        // Reads until a read returns 0 bytes; a read error is thrown, caught, and turned into
        // false.
        for (UINT n; (n = file.Read(buf, sizeof buf)) > 0;) bytes.append(buf, n);
    } catch (const CFileException&) {
        return false;
    }
    // Abort closes the file without raising an exception on errors.
    file.Abort();
    return ParseTable(bytes, inputs, outputs);
}
