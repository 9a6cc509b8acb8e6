// TLogRec: a log record of the engine. For now it holds the default format of a record's
// fields, the format a new field gets.
#pragma once
#include "engine_api.h"
#include "platform/text/strings.h"

class ENGINE_API TLogRec {
public:
    // "<name> <val> <qual>" when the library loads.
    static CString GetDefaultFormat();
    static void SetDefaultFormat(const CString& format);

    static CString m_strDefaultFormat;
};
