' The numbers 1 to 511: 512 is no number (10), a number in use is refused (11), a variable gets
' the lowest free number when its own will not do, and 0 when every number is taken (FREEFILE 0).
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  OPEN "n.txt" FOR OUTPUT AS #512
  S = "512:" & ERR
  OPEN "n.txt" AS #1
  OPEN "n.txt" AS #1
  S = S & ",in use:" & ERR
  N = 1
  OPEN "n.txt" AS N
  S = S & ",var:" & ERR & "/" & N
  N = 0
  OPEN "n.txt" AS N
  S = S & ",zero:" & N
  N = 7
  OPEN "n.txt" AS N
  S = S & ",free:" & N & ",next:" & FREEFILE
  CLOSE #7
  CLOSE #7
  S = S & ",close twice:" & ERR
  FOR I = 1 TO 511
    M = 0
    OPEN "n.txt" AS M
  NEXT I
  S = S & ",full:" & FREEFILE
  M = 5
  OPEN "n.txt" AS M
  S = S & "," & ERR & "/" & M
  OPEN "" AS #3
  S = S & ",empty:" & ERR
  OPEN "data" FOR LOG AS #3
  S = S & ",log:" & ERR
  OPEN "COM3:" FOR LOG AS #3
  S = S & ",port log:" & ERR
  Test = S
END FUNCTION
