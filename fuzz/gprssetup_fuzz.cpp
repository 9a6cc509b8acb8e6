// The cellular manager's setup section as a setup file holds it (the input is what stands
// between "<GPRSMgr>" and "</GPRSMgr>"; it comes from users, laptops and damaged cards), and the
// operator list "\Flash Disk\Operators.txt" (an input that begins with 'O'). Whatever they hold,
// the section reads without a crash or a hang, every device it makes sits on its own port, and
// what is written reads back to the same text; the operator list keeps printable entries only,
// in order, and a saved list reads back the same.
// fuzz-links: GPRS Telemetry Coms Engine Station Utils Platform
#include <string>

#include "cellular/gprsmgr.h"
#include "devicemgrsection.h"
#include "fuzzsupport.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/sync.h"

namespace {

void Section(const std::wstring& text) {
    static const bool ready = (fuzz::UsePorts(L"GPRS"), true);
    (void)ready;
    fuzz::CheckSection(GPRSMgr, text, true);
}

void Operators(const std::string& bytes) {
    const std::wstring path = L"\\Flash Disk\\Operators.txt";
    HANDLE f = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);

    TSelectionInfo& list = TGPRS::siOperator;
    if (!list.LoadFile()) return;
    for (int i = 0; i < list.GetCount(); ++i) {
        for (wchar_t c : list.GetAt(i).str()) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
        if (i > 0) FUZZ_CHECK(CompareNoCase(list.GetAt(i - 1).str(), list.GetAt(i).str()) <= 0);
    }
    const TStringArray loaded(list.begin(), list.end());
    FUZZ_CHECK(list.SaveFile());
    FUZZ_CHECK(list.LoadFile());
    FUZZ_CHECK(TStringArray(list.begin(), list.end()) == loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 'O') {
        Operators(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    Section(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
