' Relative names land in the current directory: "\Flash Disk\" first, then the folder that
' CHDIR made current. CHDIR ".." goes up and stays at the root.
PUBLIC FUNCTION Test
  OPEN "data.txt" FOR OUTPUT AS #1
  PRINT #1, "first"
  CLOSE #1
  MKDIR "Sub"
  CHDIR "Sub"
  S = CURDIR
  OPEN "data.txt" FOR OUTPUT AS #1
  PRINT #1, "second"
  CLOSE #1
  OPEN "\Flash Disk\data.txt" FOR APPEND AS #2
  PRINT #2, "appended"
  CLOSE #2
  CHDIR ".."
  S = S & "|" & CURDIR
  CHDIR ".."
  CHDIR ".."
  S = S & "|" & CURDIR
  CHDIR "\Flash Disk\Sub\"
  S = S & "|" & CURDIR & "|" & FILELEN("data.txt")
  Test = S
END FUNCTION
