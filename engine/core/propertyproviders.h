// The property provider "M": the paths of measurements and of everything inside them, for
// SetupPropertyMgr (numbers 1-based, letters and property names without regard to case):
//
//   M<m>.<prop>               a property of measurement m
//   M<m>.I<i>.<prop>          a property of input i; also "CalSlope", "CalOffset", "CalRt_adj",
//                             "CalR1_adj" (the input's calibration values)
//   M<m>.I<i>.P<k>.<prop>     a property of the input's processing step (it has one; k is not
//                             looked at), falling back to the input and the measurement
//   M<m>.O<o>.<prop>          a property of output o, falling back to the measurement
//   M<m>.O<o>.P<k>.<prop>     a property of processing step k of output o
//
// The engine object holds it. The manager calls Get and Show under the setup's read lock and Set
// under its write lock; a Set that succeeds asks for the setup to be saved.
#pragma once
#include "engine_api.h"
#include "setup/propertypaths.h"

class ENGINE_API TMeasurementPropertyProvider : public TSetupPropertyProvider {
public:
    TMeasurementPropertyProvider() : TSetupPropertyProvider(L"M") {}
    ESetupPropertyError Get(CString index, CString rest, TValue& value) override;
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override;
    ESetupPropertyError Show(CString index, CString rest, TStringArray& names, TStringArray& values) override;
};
