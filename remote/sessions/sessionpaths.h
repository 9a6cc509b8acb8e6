// Small operations the shell and the service port share: names relative to a session's current
// folder, wildcard expansion and deletion, words and options of command lines, registry root
// names, extensions, hexadecimal numbers in names, and the figures of the process listings.
// (The display-safe text, PrintableText, is the service port's: remote/service/servicesession.h.)
#pragma once
#include <cstdint>
#include <vector>

#include "platform/files/registry.h"
#include "platform/text/strings.h"

class TRemoteSession;

CString JoinPath(const CString& name, const CString& folder);
CString ResolvePath(const TRemoteSession& session, const CString& name);
CString ResolveFolderOf(const TRemoteSession& session, const CString& name);
CString FolderOf(const CString& path);
// The next word of the line (blank-delimited) resolved against the current folder.
CString ResolveToken(const TRemoteSession& session, const CString& line, int& position);
// The files (not folders) that match the pattern: their names and full paths.
void ExpandFileSpec(const TRemoteSession& session, const CString& spec, std::vector<CString>& names,
                    std::vector<CString>& paths);
// ExpandFileSpec for every word of the text (quotes allowed).
void ExpandFileList(const TRemoteSession& session, const CString& text, std::vector<CString>& names,
                    std::vector<CString>& paths);
// True when at least one file was deleted and none failed; false when nothing matched.
bool DeleteFiles(const TRemoteSession& session, const CString& text);

// The next word from the position (blanks skipped; a leading double quote makes the quote the
// delimiter); the position ends after the delimiter.
CString ReadToken(const CString& line, int& position, wchar_t delimiter = L' ');
// Removes the option (in capitals) and one blank before it when it stands alone.
bool RemoveOption(CString& line, const CString& option);
// The root key a path begins with ("HKLM\", "HKEY_USERS\"...), taken off the path; null when none.
HKEY ParseRegistryRoot(CString& keyPath);
CString ReplaceExtension(const CString& name, const CString& extension);
// Capital hexadecimal digits after the position; 0 when the position is negative.
unsigned ParseHexAfter(const CString& text, int position);

// Figures of a station process (one of the board's register). There is no heap walk here: the
// heap is the process's data size. 0 for a process that is not a station process.
uint64_t ProcessHeapBytes(int pid, unsigned timeLimitMs = 0);
// The kernel and user time of all threads of the station process, in 100-ns units; false when
// it is not a station process or its figures cannot be read.
bool ProcessThreadTime(int pid, uint64_t& time);
