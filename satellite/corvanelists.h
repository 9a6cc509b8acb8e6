// The selection lists of the satellite library, built when it loads (built-in entries only:
// no option file, no option flags).
//
// Entry 0 of the self-timed types follows the transmitter's model: "GOES 100", or
// "CGMS 100 INTL" on the second generation (models 2 and 3). The library reads and rewrites
// that entry only through the two functions below, under one lock.
#pragma once
#include "corvane_api.h"
#include "platform/text/strings.h"
#include "setup/selection.h"

extern CORVANE_API TSelectionInfo g_siSelfTimedTypes;
extern CORVANE_API TSelectionInfo g_siSelfTimedFormats;
extern CORVANE_API TSelectionInfo g_siRandomTypes;
extern CORVANE_API TSelectionInfo g_siRandomFormats;
extern CORVANE_API TSelectionInfo g_siRandomTxContent;
extern CORVANE_API TSelectionInfo g_siTxAlarmModes;
extern CORVANE_API TSelectionInfo g_siCorvaneDataContent;

// The contents of a satellite tag.
enum EDataContents { eAll = 0, eIndividual = 1, eExclude = 2 };
enum ERTTxContent { eInclude = 0, eExcludeRT = 1 };

CORVANE_API CString GetSelfTimedTypeEntry0();
// Rewrites entry 0 when it differs.
CORVANE_API void SetSelfTimedTypeEntry0(const CString& text);
// The self-timed type list's entry, entry 0 read under its lock.
CORVANE_API CString GetSelfTimedTypeAt(int index);
