' OPEN name FOR LOG: a data log found by a part of its name, read through a cursor that starts
' at the oldest entry. SEEK moves it (a line, a time, TOP, BOTTOM, NEXT, PREV), EOF tells when it
' stands past an end, LOC is its line and SEEK() the line + 1; INPUT # reads the entry as a reading.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  NL = CHR(10)
  K = "": T = 0: N = "": V = 0: Q = "": U = "": B = ""
  OPEN "nolog" FOR LOG AS #1
  S = "unknown:" & ERR & NL
  OPEN "empty" FOR LOG AS #1
  S = S & "empty:" & ERR & "," & EOF(1)
  SEEK 1, TOP
  S = S & ",top:" & ERR & "," & EOF(1)
  SEEK 1, NEXT
  S = S & ",next:" & EOF(1)
  SEEK 1, 3
  S = S & ",line:" & EOF(1)
  V = "kept"
  INPUT #1, K, T, N, V, Q, U
  S = S & ",input:" & K & "|" & N & "|" & V & "|" & Q & "|" & U & NL
  CLOSE #1
  OPEN "data" FOR LOG AS #2
  S = S & "data:" & ERR & "," & EOF(2) & NL
  T0 = NOW
  FOR I = 0 TO 9
    LOG 2, T0 + I * 60, "S" & (I MOD 2), I * 1.5, "G", "m"
  NEXT I
  SEEK 2, TOP
  S = S & "top:" & EOF(2) & "," & LOC(2) & "," & SEEK(2)
  INPUT #2, K
  S = S & "," & K
  INPUT #2, K, T, N, V, Q, U
  S = S & "," & K & "|" & T & "|" & N & "|" & V & "|" & Q & "|" & U & NL
  SEEK 2, 5
  INPUT #2, K, T, N, V
  S = S & "line 5:" & LOC(2) & "," & SEEK(2) & "," & N & "|" & V & NL
  SEEK 2, T0 + 150
  INPUT #2, K, T, N, V
  S = S & "time:" & LOC(2) & "," & T & "|" & V & NL
  SEEK 2, BOTTOM
  S = S & "bottom:" & LOC(2) & "," & EOF(2)
  SEEK 2, NEXT
  S = S & ",next:" & EOF(2) & "," & LOC(2)
  INPUT #2, K, T, N, V, Q
  S = S & "," & K & "|" & T & "|" & N & "|" & Q
  SEEK 2, PREV
  S = S & ",prev:" & EOF(2) & "," & LOC(2) & NL
  SEEK 2, 20
  S = S & "beyond:" & ERR & "," & EOF(2) & NL
  LOG 2, T0, "a note"
  LOG 2, T0, "REC", "record text"
  LOG 2, T0, "Bad", "x1", "b", "V"
  L = STRING(1001, "n")
  LOG "empty", T0, L
  OPEN "empty" FOR LOG AS #1
  INPUT #1, K, T, N, V
  S = S & "long:" & K & "," & LEN(N) & "," & (N = L) & "|" & V & NL
  CLOSE #1
  FLUSH 2
  SEEK 2, BOTTOM
  INPUT #2, K, T, N, V, Q, U
  S = S & K & "|" & N & "|" & V & "|" & Q & "|" & U & NL
  SEEK 2, PREV
  INPUT #2, K, T, N, V, Q, U
  S = S & K & "|" & N & "|" & V & "|" & Q & "|" & U & NL
  SEEK 2, PREV
  INPUT #2, K, T, N, V, Q, U
  S = S & K & "|" & N & "|" & V & "|" & Q & "|" & U & NL
  PRINT #2, "x"
  S = S & "print:" & ERR
  N = READB(2, B, 1)
  S = S & ",readb:" & ERR
  CLOSE #2
  Test = S
END FUNCTION
