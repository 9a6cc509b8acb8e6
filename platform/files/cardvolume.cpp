/*
 * Provides the SD card's volume device as an IoObject whose only working operation is the format
 * control. OpenCardVolume accepts only OPEN_EXISTING with read or write access, and only while
 * "\SD Card" resolves to an existing folder; it then inserts a CardVolume handle. IoControl checks
 * the options block, takes any failure queued by the test hook, and then Format empties the card
 * folder, which it resolves again at that moment. IsCardVolumeName matches a caller's name against
 * SD_CARD_VOLUME.
 */
#include "platform/files/cardvolume.h"

#include <atomic>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/files/boardpath.h"
#include "platform/files/handleio.h"
#include "platform/files/internal/cardvolume.h"
#include "platform/files/internal/ioobject.h"
#include "platform/text/errors.h"

namespace {

// 0 means no failure is queued. IoControl's exchange(0) makes a queued error apply to exactly one
// control, even across threads.
std::atomic<DWORD> g_FailNextFormat{0};

// The card's folder on the host, when the card is present.
bool CardFolder(std::string& host) {
    BoardPath card;
    // Resolution follows the board rules: matching without case, and a link counts only when it
    // stays inside the root.
    if (!ResolveBoardPath(L"\\SD Card", card) || !card.exists || !card.isDirectory) return false;
    host = card.host;
    return true;
}

class CardVolume : public platform::IoObject {
public:
    bool IoRead(void*, DWORD, DWORD*) override { return Unsupported(); }
    bool IoWrite(const void*, DWORD, DWORD*) override { return Unsupported(); }
    bool IoFlush() override { return Unsupported(); }
    bool IoControl(DWORD code, const void* in, DWORD inSize, DWORD* returned) override {
        if (returned) *returned = 0;
        if (code != IOCTL_DISK_FORMAT_VOLUME) return Unsupported();
        // Only the block's size is checked; its contents are never read.
        if (!in || inSize < CARD_FORMAT_OPTIONS_SIZE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Taken after the parameter check, so a bad block still reports invalid parameter and
        // leaves the queued failure pending.
        if (const DWORD error = g_FailNextFormat.exchange(0)) {
            SetLastError(error);
            return false;
        }
        return Format();
    }

private:
    static bool Unsupported() {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // Empties the card's folder; the folder itself stays (the card is still there).
    static bool Format() {
        std::string host;
        // The card may have been removed since the handle was opened.
        if (!CardFolder(host)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator it(host, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Links are removed, never followed.
            fs::remove_all(it->path(), ec);
            if (ec) break;
        }
        // The first error stops the loop with access denied; entries already removed stay removed.
        if (ec) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        SetLastError(ERROR_SUCCESS);
        return true;
    }
};

}  // namespace

void TestFailNextCardFormat(DWORD error) { g_FailNextFormat = error; }

namespace platform {

bool IsCardVolumeName(const wchar_t* name) {
    const wchar_t* device = SD_CARD_VOLUME;
    // A '\' in the device name accepts either separator, and other characters are compared after
    // towupper, so "/sd card/vol:" matches.
    for (; *name && *device; ++name, ++device) {
        const bool separator = *device == L'\\';
        if (separator ? (*name != L'\\' && *name != L'/') : std::towupper(*name) != std::towupper(*device))
            return false;
    }
    // Both strings must end together: a longer or shorter name fails.
    return *name == *device;
}

HANDLE OpenCardVolume(DWORD access, DWORD creation) {
    if (creation != OPEN_EXISTING || (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string host;
    if (!CardFolder(host)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The object holds no path; each format resolves the folder again.
    HANDLE h = InsertHandle(std::make_shared<CardVolume>());
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace platform
