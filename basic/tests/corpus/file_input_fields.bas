' INPUT # types each field by its look: an Integer, a Double, a quoted text, a time and a span;
' an empty field is the Integer 0. LINE INPUT # reads to the line feed.
PUBLIC FUNCTION Test
  OPEN "fields.txt" FOR OUTPUT AS #1
  PRINT #1, "12,3.5,""abc"",01/02/2020 10:00:00,00:10:00"
  PRINT #1, ",""open,x"
  PRINT #1, "last line"
  CLOSE #1
  OPEN "fields.txt" FOR INPUT AS #1
  A = 0: B = 0: C = 0: D = 0: E = 0: L = ""
  INPUT #1, A, B, C, D, E
  S = (A + 1) & "," & (B * 2) & "," & C & "!," & YEAR(D) & "-" & MONTH(D) & "-" & DAY(D) & " " & HOUR(D)
  S = S & "," & MINUTE(E) & "," & EOF(1)
  F = 5
  G = "kept"
  INPUT #1, F, G
  LINE INPUT #1, L
  S = S & "|" & F & "," & G & "|" & L & "|" & EOF(1)
  LINE INPUT #1, L
  S = S & "|" & LEN(L)
  CLOSE #1
  Test = S
END FUNCTION
