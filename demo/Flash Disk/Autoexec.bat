\Windows\Zavo.exe /SDI COM5:
\Windows\Remote.exe COM1: BXP2:115200
