\Windows\Zavo.exe /SDI COM5:
