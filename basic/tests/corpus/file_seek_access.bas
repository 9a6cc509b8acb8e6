' SEEK #n goes to a 1-based byte (0 is refused, 14); LOC counts the bytes read, SEEK(n) is the
' next byte. The table checks each statement against the number's mode and kind.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  B = "": L = ""
  OPEN "bytes.bin" FOR OUTPUT AS #1
  PRINT #1, "0123456789abcdef";
  PRINT #1, "x"
  S = "print:" & ERR
  CLOSE #1
  OPEN "bytes.bin" FOR INPUT AS #1
  N = READB(1, B, 10)
  S = S & ",readb:" & N & "=" & B & ",loc:" & LOC(1) & ",seek:" & SEEK(1)
  SEEK 1, 1
  N = READB(1, B, 3)
  S = S & ",first:" & B
  SEEK 1, 0
  S = S & ",seek0:" & ERR
  SEEK 1, BOTTOM
  S = S & ",eof:" & EOF(1) & "/" & LOC(1)
  SEEK 1, TOP
  S = S & ",top:" & LOC(1)
  PRINT #1, "no"
  S = S & ",print input:" & ERR
  WAITFOR 1, "x"
  S = S & ",waitfor:" & ERR
  SETDTR 1, 1
  S = S & ",setdtr:" & ERR
  X = TIMEOUT(1)
  S = S & ",timeout:" & ERR
  X = CD(1)
  S = S & ",cd:" & ERR
  N = WRITEB(1, "abc", 3)
  S = S & ",writeb input:" & ERR & "/" & N
  CLOSE #1
  OPEN "bytes.bin" FOR APPEND AS #2
  N = READB(2, B, 1)
  S = S & ",readb append:" & ERR
  LINE INPUT #2, L
  S = S & ",line append:" & ERR
  N = WRITEB(2, 5, 1)
  S = S & ",writeb 5:" & N
  N = WRITEB(2, "abc", 10)
  S = S & ",writeb abc:" & N
  CLOSE #2
  S = S & ",len:" & FILELEN("bytes.bin")
  A = 7
  INPUT #9, A
  S = S & ",unopened:" & ERR & "/" & A & "/" & EOF(9) & "/" & LOC(9)
  Test = S
END FUNCTION
