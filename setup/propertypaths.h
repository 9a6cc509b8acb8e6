// Property paths: one setting of the station named as text, such as "M3.I1.Prop" (a property of
// input 1 of measurement 3) or "MUX2.Name". The command line's GET, SET and SHOW, the station
// protocol and Basic read and change settings through paths without knowing their classes.
//
// SetupPropertyMgr splits a path into prefix, index and rest, and hands index and rest to the
// provider registered for the prefix, under the setup lock (read for Get and Show, write for
// Set, each with a 2000 ms time-out). Providers are global objects of other libraries: they
// register as their library loads and leave as it unloads. A path may also start with the name
// of a current-data tag; it then stands for the measurement and output that produce the tag.
//
// Lock order: the manager's lock, then briefly DCTagLock, then the setup lock.
#pragma once

#include "station_api.h"
#include "base/services/locks.h"
#include "base/values/mapstringtoptr.h"
#include "platform/text/strings.h"

class TValue;

enum ESetupPropertyError : int {
    SPE_OK = 0,
    SPE_PropertyNotFound = 1,
    SPE_NoSuchMeasurement = 2,
    SPE_NoSuchInput = 3,
    SPE_NoSuchOutput = 4,
    SPE_NoSuchMux = 5,
    SPE_NoSuchProcStep = 6,
    SPE_SetupLocked = 7,
    SPE_CannotLockExecution = 8,
    SPE_InvalidInterval = 9,
    SPE_InvalidSampleInterval = 10,
    SPE_InvalidDuration = 11,
    SPE_SetRejected = 12,
};

// The texts of the results, indexed by value.
extern STATION_API const LPCTSTR szSetupPropertyError[13];

// A family of settings under one prefix. Derived providers override all three operations and
// ask for the setup save (Setup.SaveAsync) themselves after a successful Set.
class STATION_API TSetupPropertyProvider {
public:
    // Registers under the prefix, replacing a provider of the same prefix.
    explicit TSetupPropertyProvider(const CString& prefix);
    virtual ~TSetupPropertyProvider();
    TSetupPropertyProvider(const TSetupPropertyProvider&) = delete;
    TSetupPropertyProvider& operator=(const TSetupPropertyProvider&) = delete;

    // Called with the setup lock held. The base answers "Property not found".
    virtual ESetupPropertyError Get(CString index, CString rest, TValue& value);
    virtual ESetupPropertyError Set(CString index, CString rest, TValue& value);
    virtual ESetupPropertyError Show(CString index, CString rest, TStringArray& names,
                                     TStringArray& values);

    const CString& GetPrefix() const { return m_strPrefix; }

protected:
    CString m_strPrefix;
};

class STATION_API TSetupPropertyManager {
public:
    TSetupPropertyManager();
    virtual ~TSetupPropertyManager();
    TSetupPropertyManager(const TSetupPropertyManager&) = delete;
    TSetupPropertyManager& operator=(const TSetupPropertyManager&) = delete;

    // "M3.I1.Prop" -> "M", "3", "I1.Prop"; "AirTemp.Units" -> "AirTemp", "", "Units". The
    // outputs are appended to, so callers pass empty texts.
    static void Parse(const CString& path, CString& prefix, CString& index, CString& rest);
    // A mux by name: "MUXNorth" without an index becomes "MUX" with the index "North".
    static void ParseExceptions(CString& prefix, CString& index, CString& rest);

    ESetupPropertyError Get(const CString& path, TValue& value);
    // The provider asks for the save; the manager saves nothing.
    ESetupPropertyError Set(const CString& path, TValue& value);
    // Names and values of every setting under the path. Tag names are not taken here.
    ESetupPropertyError Show(const CString& path, TStringArray& names, TStringArray& values);

    // Used by the providers' constructors and destructors.
    void Register(TSetupPropertyProvider* provider);
    void Unregister(TSetupPropertyProvider* provider);

private:
    enum class EOp { Get, Set, Show };
    ESetupPropertyError Run(EOp op, const CString& path, TValue* value, TStringArray* names,
                            TStringArray* values, bool mayAlias);
    // The path of the measurement output behind a tag name, or false.
    static bool Alias(const CString& prefix, const CString& index, const CString& rest, CString& path);

    TMapStringToPtr m_Providers;  // prefix -> provider, prefixes without regard to case
    TRWLock m_Lock;
};

extern STATION_API TSetupPropertyManager SetupPropertyMgr;
