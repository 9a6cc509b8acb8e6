/*
 * Keeps a group callback and two forms of command parser for each custom user group, in atomic
 * slot arrays indexed by group minus kFirstCustom. Basic programs fill the slots through the Add
 * functions. The Call functions look up the account, take its group and call that group's slot.
 * CallCustomGroup checks the password first, while CallCustomCommandParser hands it on to the
 * parser.
 */
#include "base/services/customgroups.h"

#include <atomic>

namespace {

constexpr int kFirstCustom = 2;
// Slots per array: one for each group from kFirstCustom to USER_GROUP_COUNT - 1.
constexpr int kCustomCount = USER_GROUP_COUNT - kFirstCustom;

// Registration happens while Basic programs start and the calls come from the BXP server's
// threads: each entry is read and written whole.
std::atomic<TCustomGroupCallback> g_callbacks[kCustomCount];
std::atomic<TCustomCommandParser> g_parsers[kCustomCount];
std::atomic<TCustomCommandParserV2> g_parsersV2[kCustomCount];

bool IsCustom(TUserGroup g) { return g >= kFirstCustom && g < USER_GROUP_COUNT; }

}  // namespace

bool AddCustomGroup(TUserGroup group, const wchar_t* name, TCustomGroupCallback callback) {
    if (!IsCustom(group)) return false;
    auto& entry = g_callbacks[group - kFirstCustom];
    // A set slot is never replaced, but a null callback always passes and clears it.
    if (callback && entry.load()) return false;
    wchar_t* buf = szUserGroups[group];
    int i = 0;
    // A null name writes an empty name; a longer one is cut so the terminator still fits.
    for (; name && name[i] && i < USER_GROUP_NAME_SIZE - 1; ++i) buf[i] = name[i];
    buf[i] = L'\0';
    entry.store(callback);
    return true;
}

bool AddCustomCommandParser(TUserGroup group, TCustomCommandParser parser) {
    if (!IsCustom(group)) return false;
    auto& entry = g_parsers[group - kFirstCustom];
    if (parser && entry.load()) return false;
    entry.store(parser);
    return true;
}

bool AddCustomCommandParserV2(TUserGroup group, TCustomCommandParserV2 parser) {
    if (!IsCustom(group)) return false;
    if (parser && g_parsers[group - kFirstCustom].load()) return false;
    g_parsersV2[group - kFirstCustom].store(parser);
    return true;
}

bool CallCustomGroup(const wchar_t* user, const wchar_t* password, const wchar_t* command) {
    TUser account;
    if (!user || !Users.GetUser(account, user)) return false;
    if (!Users.CheckPassword(user, password ? password : L"")) return false;
    const TUserGroup g = account.GetUserGroup();
    if (!IsCustom(g)) return false;
    // Loaded once, so the function tested for null is the one called, even if another thread
    // clears the slot meanwhile.
    const TCustomGroupCallback cb = g_callbacks[g - kFirstCustom].load();
    if (!cb) return false;
    return cb(g, command ? command : L"", user);
}

bool CallCustomCommandParser(const wchar_t* user, const wchar_t* password, const wchar_t* command, CString& reply) {
    TUser account;
    if (!user || !Users.GetUser(account, user)) return false;
    const TUserGroup g = account.GetUserGroup();
    if (!IsCustom(g)) return false;
    const wchar_t* pw = password ? password : L"";
    const wchar_t* cmd = command ? command : L"";
    // A first-form parser takes precedence and leaves reply as it is.
    if (const TCustomCommandParser p = g_parsers[g - kFirstCustom].load()) return p(g, pw, user, cmd);
    if (const TCustomCommandParserV2 p = g_parsersV2[g - kFirstCustom].load()) return p(g, pw, user, cmd, reply);
    return false;
}
