// Dorsel's editor of settings (by option list or meta type) and the front panel's file choosers
// over the board's folders.
#include <climits>
#include <cwchar>

#include "base/services/paths.h"
#include "base/values/timetext.h"
#include "frontpanel/dorsel.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

// Characters on one display line; FolderTitle keeps a chooser's title within it.
constexpr int kLineWidth = 20;
// Marks the proposed name the save chooser adds to its list; GetSaveFileNameW strips it again when
// that entry is chosen with SET.
const wchar_t* const kNewMark = L" (new)";


// wcstol returns a long, which may be wider than int, so the result is clamped to the int range;
// text with no leading digits gives 0.
int ReadInt(const CString& text) {
    const long v = std::wcstol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The chosen entry into the property: its position, or its text in the property's own form.
void AssignEntry(TProperty& property, const TSelectionInfo& list, int index) {
    // A by-index list keeps the entry's position in the property. Any other list keeps the entry's
    // text, converted to the property's integer, double or string form.
    if (list.IsByIndex()) {
        property = index;
        return;
    }
    const CString entry = list.GetAt(index);
    if (property.IsInteger())
        property = ReadInt(entry);
    else if (property.IsDouble())
        property = std::wcstod(entry, nullptr);
    else
        property = entry;
}

// "HH:MM:SS" of a span, the hours as they are (24:00:00 is a day, not midnight).
CString SpanText(const TTimeSpan& span) {
    // A negative span shows as 00:00:00. The hours do not wrap and milliseconds are truncated:
    // 90061500 ms gives 25, 1501 % 60 = 1 and 90061 % 60 = 1, so "25:01:01".
    const int64_t total = span.GetTotalMilliseconds() < 0 ? 0 : span.GetTotalMilliseconds();
    CString text;
    text.Format(L"%02d:%02d:%02d", static_cast<int>(total / 3600000), static_cast<int>(total / 60000 % 60),
                static_cast<int>(total / 1000 % 60));
    return text;
}

// ---- file choosers ----

CString StartFolder(const CString& path) {
    // The chooser opens in the given path's folder; if that folder is empty or missing it tries
    // "\Flash Disk\", and then the root.
    CString folder = Path::GetDirectory(path);
    if (folder.IsEmpty() || !Path::DirExists(folder)) folder = L"\\Flash Disk\\";
    if (!Path::DirExists(folder)) folder = L"\\";
    return folder;
}

// A title that fits is the folder followed by "..". A longer one keeps only the folder's last 18
// characters plus "..", so it is exactly 20 wide.
CString FolderTitle(const CString& folder) {
    const CString title = folder + L"..";
    if (title.GetLength() <= kLineWidth) return title;
    return folder.Right(kLineWidth - 2) + L"..";
}

// Bracketed entries are folders. The length must be over 2, so "[]" is never taken as a folder
// with an empty name.
bool IsBracketed(const CString& entry) {
    return entry.GetLength() > 2 && entry[0] == L'[' && entry[entry.GetLength() - 1] == L']';
}

// The name an entry stands for: a folder's inside its brackets.
CString EntryName(const CString& entry) { return IsBracketed(entry) ? entry.Mid(1, entry.GetLength() - 2) : entry; }

// SET on a folder entry: "." stays, ".." goes up, a folder is entered. False for a file.
bool EnterFolder(CString& folder, const CString& entry) {
    const CString name = EntryName(entry);
    // Returning true makes the caller list the same folder again.
    if (name == L".") return true;
    if (name == L"..") {
        // The trailing backslash is dropped, and the folder is cut after the previous one: "\Flash
        // Disk\" becomes "\Flash Disk", then Left(0 + 1) gives "\". The root "\" has length 1 and
        // stays as it is.
        if (folder.GetLength() >= 2) {
            const CString up = folder.Left(folder.GetLength() - 1);
            folder = up.Left(up.ReverseFind(L'\\') + 1);
        }
        return true;
    }
    // The folder must exist under the current one, so a file's entry returns false and the caller
    // takes it as the chosen file.
    if (!name.IsEmpty() && Path::DirExists(folder + name)) {
        folder += name + L"\\";
        return true;
    }
    return false;
}

// Finds the entry that matches ignoring case, or returns -1 when there is none.
int FindNoCase(const TStringArray& entries, const CString& name) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].CompareNoCase(name) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

// ---- settings ----

EDisplayEvents Dorsel::EditProperty(TProperty& property, bool masked) {
    const CString name = property.GetName();
    TSelectionInfo* list = property.GetSelectionInfo();
    if (list) {
        int current = 0;
        // A by-index property already holds the position. A text property is looked up in the
        // list; if the list accepts additions, a missing value is added so it can be shown
        // selected. Otherwise the choice starts on the first entry.
        if (list->IsByIndex()) {
            current = property.AsInteger();
        } else {
            const CString text = property.AsCString();
            current = list->FindIndex(text);
            if (current < 0 && list->CanAdd()) {
                list->AddSelection(text);
                current = list->FindIndex(text);
            }
            if (current < 0) current = 0;
        }
        // The last argument enables RIGHT for editing only when the list can take new entries.
        const EDisplayEvents event = EditSelection(*list, current, name, list->CanAdd());
        // CANCEL, time-outs and system events return here, leaving the property untouched.
        if (event != SET && event != RIGHT) return event;
        // RIGHT stores the highlighted entry too, before the new entry is edited. If that edit is
        // then abandoned, the property still holds the highlighted entry.
        AssignEntry(property, *list, current);
        if (event == SET || !list->CanAdd()) return event;

        // RIGHT: a new entry, edited by the property's own type, joins the list.
        TProperty copy(property);
        // Without its list, the copy goes to the meta-type editors below instead of coming back
        // into this branch, so the recursion stops after one level.
        copy.SetSelectionInfo(nullptr);
        copy.SetName(L"Edit " + name + L":");
        const EDisplayEvents edit = EditProperty(copy, masked);
        // The typed text joins the list; a by-index property takes the new entry's position, and
        // any other property takes the text.
        if (edit == SET) {
            const CString text = copy.AsCString();
            list->AddSelection(text);
            if (list->IsByIndex())
                property = list->FindIndex(text);
            else
                property = text;
        }
        // The caller sees SET or a system event from the inner editor. For any other outcome it
        // sees RIGHT.
        return edit == SET || Dorsel::IsSystemEvent(edit) ? edit : event;
    }

    // Properties without a list are edited by their meta type.
    switch (property.GetMetaType()) {
        case TProperty::metaDefault:
            // Integer, double and string values go to their editors through the references that
            // AsIntRef, AsDblRef and AsCStrRef return; nothing is assigned back afterwards.
            if (property.IsInteger()) {
                TIntRef value = property.AsIntRef();
                return EditInt(value.Get(), name, 10);
            }
            if (property.IsDouble()) {
                TDblRef value = property.AsDblRef();
                return EditFloat(value.Get(), name);
            }
            if (property.IsString()) {
                TCStrRef value = property.AsCStrRef();
                return EditString(value.Get(), name, nullptr, masked);
            }
            // A default property of any other type cannot be edited.
            return CANCEL;
        case TProperty::metaTimeSpan: {
            TTimeSpan span = StrToTimeSpan(property.AsCString());
            // The third argument is true when the span has part of a second (1500 ms gives true),
            // yet SpanText stores whole seconds only.
            const EDisplayEvents event = EditTime(span, name, span.GetTotalMilliseconds() % 1000 != 0);
            if (event == SET) property = SpanText(span);
            return event;
        }
        case TProperty::metaDate: {
            TTime time = StrToTime(property.AsCString());
            const EDisplayEvents event = EditDate(time, name);
            if (event == SET) {
                CString text;
                // Dates are stored month first, as MM/DD/YYYY.
                text.Format(L"%02d/%02d/%04d", time.GetMonth(), time.GetDay(), time.GetYear());
                property = text;
            }
            return event;
        }
        case TProperty::metaDateTime: {
            TTime time = StrToTime(property.AsCString());
            const EDisplayEvents event = EditDateTime(time, name);
            if (event == SET) {
                CString text;
                text.Format(L"%02d/%02d/%04d %02d:%02d:%02d", time.GetMonth(), time.GetDay(), time.GetYear(),
                            time.GetHour(), time.GetMinute(), time.GetSecond());
                property = text;
            }
            return event;
        }
        case TProperty::metaYesNo: {
            // Any nonzero value counts as yes; the answer is stored back as a bool.
            bool value = property.AsInteger() != 0;
            const EDisplayEvents event = EditBool(value, name);
            if (event == SET) property = value;
            return event;
        }
        case TProperty::metaLogName: {
            // The stored name, not the display text: an empty name must not come back as "<None>".
            CString log = property.AsCString();
            // The true argument offers "<None>", which comes back as an empty name.
            const EDisplayEvents event = SelectLog(log, true);
            if (event == SET) property = log;
            return event;
        }
        case TProperty::metaHex: {
            // Hex and IP texts are edited through the string reference, with no assignment
            // afterwards.
            TCStrRef value = property.AsCStrRef();
            return EditHEX(value.Get(), name);
        }
        case TProperty::metaIPAddress: {
            TCStrRef value = property.AsCStrRef();
            return EditIP(value.Get(), name);
        }
        // Meta types not handled here cannot be edited.
        default:
            return CANCEL;
    }
}

// ---- file choosers ----

EDisplayEvents Dorsel::GetOpenFileNameW(CString& path, const CString& filter) {
    const CString name = Path::GetFileName(path);
    CString folder = StartFolder(path);
    // Each pass lists one folder. Entering or leaving a folder starts a new pass.
    for (;;) {
        TStringArray entries;
        Path::GetDirAndFileList(folder, entries, filter);
        int current = FindNoCase(entries, name);
        // With no match the highlight starts on the third entry, just past "[.]" and "[..]", or on
        // the last entry of a shorter list. An empty list gives -1, and EditSelection answers such
        // a list with CANCEL.
        if (current < 0) current = entries.size() >= 3 ? 2 : static_cast<int>(entries.size()) - 1;
        const EDisplayEvents event = EditSelection(entries, current, FolderTitle(folder), false);
        if (event == SET) {
            const CString entry = entries[static_cast<size_t>(current)];
            // SET on a folder entry lists that folder. SET on a file builds the path and ends the
            // choice.
            if (EnterFolder(folder, entry)) continue;
            path = folder + EntryName(entry);
            return SET;
        }
        // Any other answer shows the list again.
        if (event == CANCEL || Dorsel::IsSystemEvent(event)) return event;
    }
}

EDisplayEvents Dorsel::GetSaveFileNameW(CString& path, const CString& filter, bool hideExtension) {
    CString name = Path::GetFileName(path);
    CString folder = StartFolder(path);
    CString extension;
    if (hideExtension) {
        // The extension is kept apart so it can be added back at the end: "data.csv" gives ".csv"
        // and the name "data".
        extension = Path::GetExtensionWithDot(name);
        name = name.Left(name.GetLength() - extension.GetLength());
    }

    EDisplayEvents event;
    for (;;) {
        TStringArray entries;
        Path::GetDirAndFileList(folder, entries, filter);
        if (hideExtension) {
            // Files lose their extensions so they match the bare name, as "river.log" becomes
            // "river". Folders keep their brackets.
            for (CString& entry : entries) {
                const int dot = entry.ReverseFind(L'.');
                if (!IsBracketed(entry) && dot >= 0) entry = entry.Left(dot);
            }
        }
        // A name not found is offered as "name (new)" at position 2, after "[.]" and "[..]", or at
        // the end of a shorter list.
        int current = FindNoCase(entries, name);
        if (current < 0) {
            // The third entry, after "[.]" and "[..]".
            current = entries.size() >= 2 ? 2 : static_cast<int>(entries.size());
            entries.insert(entries.begin() + current, name + kNewMark);
        }
        // Editing is allowed, so RIGHT leaves the list to type a name.
        event = EditSelection(entries, current, FolderTitle(folder), true);
        if (event == SET) {
            const CString entry = entries[static_cast<size_t>(current)];
            if (EnterFolder(folder, entry)) continue;
            // For "data (new)", mark = 10 - 6 = 4 and the name is "data". Any other file entry
            // gives its own name.
            const int mark = entry.GetLength() - static_cast<int>(std::wcslen(kNewMark));
            name = mark >= 0 && entry.Mid(mark) == kNewMark ? entry.Left(mark) : EntryName(entry);
            break;
        }
        // RIGHT keeps the name from before this list, not the highlighted entry, as the start of
        // the typed name.
        if (event == RIGHT) break;
        if (event == CANCEL || Dorsel::IsSystemEvent(event)) return event;
    }

    if (event == RIGHT) {
        // Only characters from VALID_FILENAME_CHAR_SET can be typed.
        event = EditString(name, L"Edit file name", Path::VALID_FILENAME_CHAR_SET);
        if (event != SET) return event;
    }
    // A name is needed: the folder alone is no file.
    if (name.IsEmpty()) return CANCEL;
    path = folder + name;
    // The hidden extension goes back on through AddExtIfNeeded.
    if (hideExtension) path = Path::AddExtIfNeeded(path, extension);
    return SET;
}
