' A line (or a field) of more than 1,048,576 bytes is refused with 35 OVERFLOW and a report
' line; one of exactly that length is read.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  S = STRING(1048576, "a")
  OPEN "long.txt" FOR OUTPUT AS #1
  PRINT #1, S
  PRINT #1, S & "b"
  PRINT #1, S & "c,1"
  CLOSE #1
  OPEN "long.txt" FOR INPUT AS #1
  L = ""
  LINE INPUT #1, L
  R = ERR & ":" & LEN(L)
  LINE INPUT #1, L
  R = R & "," & ERR & ":" & LEN(L)
  X = 0: Y = 0
  INPUT #1, X, Y
  R = R & "," & ERR
  CLOSE #1
  Test = R
END FUNCTION
