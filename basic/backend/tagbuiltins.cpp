// The built-ins of current-data tags, alarms and alerts: tags by name under the tag list's
// read lock, settings by property path when the name is no tag, the station's alarm and alerts
// through BXP, and the alarm state of the telemetry devices.
#include <cstdint>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "basic/backend/errors.h"
#include "basic/backend/internal/logbuiltins.h"
#include "bxpsupport/bxp.h"
#include "setup/propertypaths.h"
#include "telemetry/telemetryapi.h"

namespace basictags {

namespace {

constexpr int kTypeInteger = 3;
constexpr int kTypeDouble = 8;
constexpr int kTypeText = 9;
// Alarm bits 0, 1 and 8, cleared when no bits are given.
constexpr int kDefaultClearMask = 259;
constexpr int kAlertShift = 16;

// Runs op on the tag of the name under the tag list's read lock; false when there is no tag.
template <class Op>
bool WithTag(const CString& name, Op op) {
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    const bool found = DCTagList.Lookup(name, tag) && tag;
    if (found) op(*tag);
    DCTagLock.UnlockRead();
    return found;
}

// A Basic index counts values from 1; the tag counts from 0.
int TagIndex(int basicIndex) { return basicIndex >= 1 ? basicIndex - 1 : 0; }

// A tag's start, stop or evaluation: 23 for no tag or a false answer.
template <class Op>
void TagRequest(TBasicBuiltinFrame& f, Op op) {
    bool ok = false;
    WithTag(f.ArgText(0), [&](TDCTag& tag) { ok = op(tag); });
    f.SetError(ok ? BASIC_ERR_OK : BASIC_ERR_TAG_NOT_FOUND);
}

// Changes the alarm word of the named tag: and-mask, then or-bits. 0 or 23.
int ChangeAlarmWord(const CString& name, int64_t keep, int64_t add) {
    const bool found = WithTag(name, [&](TDCTag& tag) {
        tag.SetAlarm(static_cast<int>((static_cast<int64_t>(tag.GetAlarm()) & keep) | add));
    });
    return found ? BASIC_ERR_OK : BASIC_ERR_TAG_NOT_FOUND;
}

// The named tag's alarm word has any of the bits; 23 in error when there is no tag.
bool AlarmWordHas(TBasicBuiltinFrame& f, int64_t bits) {
    bool set = false;
    const bool found = WithTag(f.ArgText(0), [&](TDCTag& tag) { set = (static_cast<int64_t>(tag.GetAlarm()) & bits) != 0; });
    f.SetError(found ? BASIC_ERR_OK : BASIC_ERR_TAG_NOT_FOUND);
    return set;
}

int64_t AlertBits(int64_t bits) { return static_cast<int64_t>(static_cast<uint32_t>(bits) << kAlertShift); }

// The one-argument form of the alert built-ins is a number when the argument is an Integer.
bool NumberForm(TBasicBuiltinFrame& f) { return f.GetCount() == 1 && f.Arg(0).IsInteger(); }

}  // namespace

void Measure(TBasicBuiltinFrame& f) {
    TagRequest(f, [](TDCTag& t) { return t.EvalTag(); });
}
void StartTag(TBasicBuiltinFrame& f) {
    TagRequest(f, [](TDCTag& t) { return t.StartTag(); });
}
void StopTag(TBasicBuiltinFrame& f) {
    TagRequest(f, [](TDCTag& t) { return t.StopTag(); });
}

void Tag(TBasicBuiltinFrame& f) {
    const CString name = f.ArgText(0);
    const int index = TagIndex(f.GetCount() > 1 ? f.ArgInteger(1) : 0);
    bool read = false;
    int type = 0, quality = 0;
    TValue value;
    WithTag(name, [&](TDCTag& tag) { read = tag.GetTag(index, type, value, quality); });
    TBasicValue result;
    if (read) {
        if (type == kTypeText) result.SetString(CString(value.AsLPCTSTR()));
        else if (type == kTypeDouble) result.SetDouble(value.AsDouble());
        else result.SetInteger(value.AsInteger());
        f.SetError(quality != 0 ? BASIC_ERR_BAD_QUALITY : BASIC_ERR_OK);
    } else if (SetupPropertyMgr.Get(name, value) == SPE_OK) {
        // No tag of that name: a setting by its property path.
        result.FromTValue(value);
        f.SetError(BASIC_ERR_OK);
    } else {
        f.SetError(BASIC_ERR_TAG_NOT_FOUND);
    }
    f.SetResult(std::move(result));
}

void SetTag(TBasicBuiltinFrame& f) {
    const CString name = f.ArgText(0);
    const int index = TagIndex(f.ArgInteger(1));
    const TBasicValue& v = f.Arg(2);
    TValue value;
    int type = kTypeInteger;
    if (v.IsString()) {
        value = v.ToText();
        type = kTypeText;
    } else if (v.IsDouble()) {
        value = v.GetDouble();
        type = kTypeDouble;
    } else {
        // A 32-bit integer: the tags of the station take the whole word.
        value = v.ArgInteger();
    }
    bool set = false;
    WithTag(name, [&](TDCTag& tag) { set = tag.SetTag(index, type, TValue(value), 0); });
    if (set) {
        f.SetError(BASIC_ERR_OK);
        return;
    }
    f.SetError(SetupPropertyMgr.Set(name, value) == SPE_OK ? BASIC_ERR_OK : BASIC_ERR_TAG_NOT_FOUND);
}

void RaiseAlarm(TBasicBuiltinFrame& f) {
    const int error = ChangeAlarmWord(f.ArgText(0), -1, static_cast<uint32_t>(f.ArgInteger(1)));
    f.SetError(error);
    if (error == BASIC_ERR_OK) BXP.ChangeAlarm(true);
}

void ClearAlarm(TBasicBuiltinFrame& f) {
    if (f.GetCount() == 0) {
        BXP.ClearAlarm();
        return;
    }
    const int64_t mask = f.GetCount() > 1 ? static_cast<uint32_t>(f.ArgInteger(1)) : kDefaultClearMask;
    const int error = ChangeAlarmWord(f.ArgText(0), ~mask, 0);
    f.SetError(error);
    if (error == BASIC_ERR_OK) BXP.ChangeAlarm(false);
}

void InAlarm(TBasicBuiltinFrame& f) {
    if (f.GetCount() == 0) {
        f.SetBoolean(BXP.InAlarm());
        return;
    }
    const int64_t bits = f.GetCount() > 1 ? static_cast<uint32_t>(f.ArgInteger(1)) : 1;
    f.SetBoolean(AlarmWordHas(f, bits));
}

void RaiseAlert(TBasicBuiltinFrame& f) {
    if (f.GetCount() == 0) {
        BXP.RaiseAlert(0);
        SignalTelemetryAlarm(0, true);
        return;
    }
    if (NumberForm(f)) {
        const int n = f.ArgInteger(0);
        if (!SignalTelemetryAlarm(n, true) || n == 0) BXP.RaiseAlert(n);
        return;
    }
    const int64_t bits = f.GetCount() > 1 ? static_cast<uint32_t>(f.ArgInteger(1)) : 1;
    f.SetError(ChangeAlarmWord(f.ArgText(0), -1, AlertBits(bits)));
}

void ClearAlert(TBasicBuiltinFrame& f) {
    if (f.GetCount() == 0) {
        BXP.ClearAlert(0);
        ResetTelemetryAlarm(0);
        return;
    }
    if (NumberForm(f)) {
        const int n = f.ArgInteger(0);
        if (!ResetTelemetryAlarm(n) || n == 0) BXP.ClearAlert(n);
        return;
    }
    const int64_t mask = AlertBits(f.GetCount() > 1 ? static_cast<uint32_t>(f.ArgInteger(1)) : kDefaultClearMask);
    f.SetError(ChangeAlarmWord(f.ArgText(0), ~mask, 0));
}

void InAlert(TBasicBuiltinFrame& f) {
    if (f.GetCount() == 0) {
        f.SetBoolean(BXP.InAlert(0));
        return;
    }
    if (f.GetCount() == 1) {
        // Any alert while the argument is not 0, or while it is 0 and a telemetry device is in
        // alarm; nothing otherwise.
        const int n = f.ArgInteger(0);
        const bool ask = n != 0 || IsTelemetryInAlarm(0);
        f.SetBoolean(BXP.InAlert(ask ? 1 : 0));
        return;
    }
    f.SetBoolean(AlarmWordHas(f, AlertBits(static_cast<uint32_t>(f.ArgInteger(1)))));
}

void EnableAlert(TBasicBuiltinFrame&) {
    BXP.EnableAlarm();
    EnableTelemetryAlarm();
}

void DisableAlert(TBasicBuiltinFrame&) {
    BXP.DisableAlarm();
    DisableTelemetryAlarm();
}

}  // namespace basictags
