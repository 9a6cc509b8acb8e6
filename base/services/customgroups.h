// The custom user groups 2 to 21: Basic programs give each its name, a group callback and
// optionally a command parser; the BXP server calls them for users of the group.
#pragma once
#include "utils_api.h"
#include "base/users/users.h"
#include "platform/text/strings.h"

// (group, command, user name)
using TCustomGroupCallback = bool (*)(TUserGroup group, const wchar_t* command, const wchar_t* user);
// (group, password, user name, command)
using TCustomCommandParser = bool (*)(TUserGroup group, const wchar_t* password, const wchar_t* user,
                                      const wchar_t* command);
// (group, password, user name, command, reply)
using TCustomCommandParserV2 = bool (*)(TUserGroup group, const wchar_t* password, const wchar_t* user,
                                        const wchar_t* command, CString& reply);

// False for a group outside 2 to 21, or when a callback is given and the group has one already.
// The name (cut to 31 characters) goes into szUserGroups; a null callback clears the group's.
UTILS_API bool AddCustomGroup(TUserGroup group, const wchar_t* name, TCustomGroupCallback callback);
// False for a group outside 2 to 21, or when a parser is given and the group has a first-form
// parser already; null clears.
UTILS_API bool AddCustomCommandParser(TUserGroup group, TCustomCommandParser parser);
UTILS_API bool AddCustomCommandParserV2(TUserGroup group, TCustomCommandParserV2 parser);

// The group callback of the user's group, when the account exists, the password is its own
// (TUsers::CheckPassword) and the group is a custom one with a callback.
UTILS_API bool CallCustomGroup(const wchar_t* user, const wchar_t* password, const wchar_t* command);
// The group's first-form parser, else its second-form one; the password is handed on unchecked.
UTILS_API bool CallCustomCommandParser(const wchar_t* user, const wchar_t* password, const wchar_t* command, CString& reply);
