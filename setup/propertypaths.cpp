/*
 * Implements the path manager. Each provider registers under its prefix when constructed and
 * leaves when destroyed. Run splits a path with Parse and ParseExceptions and finds the provider
 * for the prefix while holding the manager's read lock. It then takes the setup lock (write for
 * Set, read otherwise) and calls the provider. When no provider matches a Get or Set, a
 * current-data tag name is turned into its measurement-output path, and Run is called once more
 * with aliasing off.
 */
#include "setup/propertypaths.h"

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "setup/setup.h"

// The order follows ESetupPropertyError, so szSetupPropertyError[result] is the result's text; a
// new result value needs a text here and a larger array size.
const LPCTSTR szSetupPropertyError[13] = {
    L"OK",
    L"Property not found",
    L"No such measurement",
    L"No such input",
    L"No such output",
    L"No such mux",
    L"No such processing step",
    L"Setup locked, try again later",
    L"Cannot lock execution, try again later",
    L"Invalid interval",
    L"Invalid sample interval",
    L"Invalid duration",
    L"Set rejected",
};

namespace {

// How long a path operation waits for the setup lock.
constexpr DWORD kSetupLockWait = 2000;

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

}  // namespace

// ---- TSetupPropertyProvider ----

TSetupPropertyProvider::TSetupPropertyProvider(const CString& prefix) : m_strPrefix(prefix) {
    // Registering in the constructor makes a global provider reachable as soon as its library's
    // globals are built.
    SetupPropertyMgr.Register(this);
}

TSetupPropertyProvider::~TSetupPropertyProvider() { SetupPropertyMgr.Unregister(this); }

ESetupPropertyError TSetupPropertyProvider::Get(CString, CString, TValue&) { return SPE_PropertyNotFound; }

ESetupPropertyError TSetupPropertyProvider::Set(CString, CString, TValue&) { return SPE_PropertyNotFound; }

ESetupPropertyError TSetupPropertyProvider::Show(CString, CString, TStringArray&, TStringArray&) {
    return SPE_PropertyNotFound;
}

// ---- TSetupPropertyManager ----

TSetupPropertyManager::TSetupPropertyManager() : m_Providers(10) {}

TSetupPropertyManager::~TSetupPropertyManager() = default;

void TSetupPropertyManager::Register(TSetupPropertyProvider* provider) {
    // Waiting without limit lets any Run holding the read lock finish first.
    m_Lock.LockWrite(INFINITE);
    m_Providers.SetAt(provider->GetPrefix(), provider);
    m_Lock.UnlockWrite();
}

void TSetupPropertyManager::Unregister(TSetupPropertyProvider* provider) {
    m_Lock.LockWrite(INFINITE);
    // A later provider of the same prefix replaced this one and keeps its place.
    void* p = nullptr;
    // Only the mapped pointer is compared, so a provider that was already replaced removes
    // nothing.
    if (m_Providers.Lookup(provider->GetPrefix(), p) && p == provider) m_Providers.RemoveKey(provider->GetPrefix());
    m_Lock.UnlockWrite();
}

// Worked trace: "M3.I1.Prop" gives prefix "M", then index "3"; the '.' moves to the rest, which
// becomes "I1.Prop". In "AirTemp.Units" no digit occurs before the '.', so the index stays empty.
void TSetupPropertyManager::Parse(const CString& path, CString& prefix, CString& index, CString& rest) {
    enum { inPrefix, inIndex, inRest } state = inPrefix;
    for (int i = 0; i < path.GetLength(); ++i) {
        const wchar_t ch = path[i];
        switch (state) {
            case inPrefix:
                if (ch == L'.') {
                    state = inRest;
                } else if (IsDigit(ch)) {
                    index += ch;
                    state = inIndex;
                } else {
                    prefix += ch;
                }
                break;
            case inIndex:
                // The first non-digit after the index is dropped rather than added to rest, which
                // removes the dot in "M3.I1". The same drop means "Temp2m.Units" gives "Temp",
                // "2", ".Units".
                if (IsDigit(ch))
                    index += ch;
                else
                    state = inRest;
                break;
            case inRest:
                rest += ch;
                break;
        }
    }
}

void TSetupPropertyManager::ParseExceptions(CString& prefix, CString& index, CString&) {
    // "MUX2.Name" already has index "2" and is left as it is. "MUXNorth.Name" has an empty index
    // and becomes "MUX" with index "North", and the prefix test ignores case.
    if (index.IsEmpty() && prefix.GetLength() >= 3 && prefix.Left(3).CompareNoCase(L"MUX") == 0) {
        index = prefix.Mid(3);
        prefix = prefix.Left(3);
    }
}

bool TSetupPropertyManager::Alias(const CString& prefix, const CString& index, const CString& rest, CString& path) {
    // A bare tag name with nothing after it is not aliased.
    if (rest.IsEmpty()) return false;
    int measurement = 0;
    int output = 0;
    bool found = false;
    // DCTagLock is held only for the lookup and GetSource and is released before Run goes on,
    // keeping the lock order.
    DCTagLock.LockRead(INFINITE);
    TDCTag* tag = nullptr;
    if (DCTagList.Lookup(prefix + index, tag) && tag) found = tag->GetSource(measurement, output);
    DCTagLock.UnlockRead();
    // The +1 turns the source numbers into path numbering: measurement 2 and output 0 give
    // "M3.O1.Units".
    if (found) path.Format(L"M%d.O%d.%s", measurement + 1, output + 1, (LPCTSTR)rest);
    return found;
}

ESetupPropertyError TSetupPropertyManager::Run(EOp op, const CString& path, TValue* value, TStringArray* names,
                                               TStringArray* values, bool mayAlias) {
    CString prefix, index, rest;
    Parse(path, prefix, index, rest);
    ParseExceptions(prefix, index, rest);

    ESetupPropertyError result = SPE_PropertyNotFound;
    // Holding the read lock through the provider call keeps Unregister waiting until running
    // operations end.
    m_Lock.LockRead(INFINITE);
    void* p = nullptr;
    if (m_Providers.Lookup(prefix, p) && p) {
        auto* provider = static_cast<TSetupPropertyProvider*>(p);
        const bool write = op == EOp::Set;
        // After the 2000 ms wait the result is SPE_SetupLocked, and the provider is not called.
        if (!(write ? Setup.LockWrite(kSetupLockWait) : Setup.LockRead(kSetupLockWait))) {
            result = SPE_SetupLocked;
        } else {
            switch (op) {
                // The public wrappers pass a value for Get and Set, and name and value arrays for
                // Show.
                case EOp::Get: result = provider->Get(index, rest, *value); break;
                case EOp::Set: result = provider->Set(index, rest, *value); break;
                case EOp::Show: result = provider->Show(index, rest, *names, *values); break;
            }
            if (write)
                Setup.UnlockWrite();
            else
                Setup.UnlockRead();
        }
    } else if (mayAlias && op != EOp::Show) {
        // A tag's path leads to a measurement output; that path is not taken as a tag again, so
        // a tag named like a measurement ("M4") cannot send the lookup round in circles.
        CString aliased;
        // The aliased path gets the same operation with aliasing off.
        if (Alias(prefix, index, rest, aliased)) result = Run(op, aliased, value, names, values, false);
    }
    m_Lock.UnlockRead();
    return result;
}

ESetupPropertyError TSetupPropertyManager::Get(const CString& path, TValue& value) {
    return Run(EOp::Get, path, &value, nullptr, nullptr, true);
}

ESetupPropertyError TSetupPropertyManager::Set(const CString& path, TValue& value) {
    return Run(EOp::Set, path, &value, nullptr, nullptr, true);
}

ESetupPropertyError TSetupPropertyManager::Show(const CString& path, TStringArray& names, TStringArray& values) {
    // Show passes false, so tag names never reach Alias.
    return Run(EOp::Show, path, nullptr, &names, &values, false);
}
