// Crash dumps of the station's processes: when a station process dies of a crash signal, the
// launcher (its reaper) writes "\Windows\DumpFiles\<program> <n>\<program>.kdmp" in the minidump
// layout the main program reports at its next start: header, stream directory, system
// information, bucket parameters and exception streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/types.h"

// The exception code of a crash signal: SIGSEGV 0xC0000005, SIGILL 0xC000001D, SIGFPE
// 0xC0000094, SIGBUS 0x80000002, any other 0xC0000025.
DWORD CrashExceptionCode(int signal);
// Whether the signal is a crash (one whose default action dumps core); a process ended by
// SIGKILL or SIGTERM (a reset, a power-off, a stop) has not crashed.
bool IsCrashSignal(int signal);

// The dump's bytes. program is the program's file name without its extension ("Zavo").
std::vector<unsigned char> MakeCrashDump(const std::wstring& program, int pid, int signal);

// Writes the dump of a process in a new folder under "\Windows\DumpFiles\" (made for the
// station's user alone); the file appears whole or not at all. The board path of the file, or
// "" when it could not be written.
std::wstring WriteCrashDump(const std::wstring& programPath, int pid, int signal);
