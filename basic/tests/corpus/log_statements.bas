' READING builds a reading; LOG appends values or readings to a data log named or open on a
' number; LOGREADING reads a run of readings back, from the oldest or the newest entry, a time or
' a line, filtered by sensor name, up to a maximum.
FUNCTION Vals(A)
  S = ""
  FOR I = 0 TO UBOUND(A)
    R = A(I)
    S = S & R(3) & " "
  NEXT I
  Vals = S
END FUNCTION

PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  NL = CHR(10)
  T0 = NOW
  R = READING(T0, "N1", 2.5, "G")
  S = "reading4:" & ERR & "," & R & NL
  R = READING(T0, "hello")
  S = S & "reading2:" & UBOUND(R) & "," & R(0) & "," & R(2) & "," & R(3) & R(4) & R(5) & "," & R(6) & "," & R(7) & NL
  R = READING(T0, "Flow", 3, "G", "l/s")
  S = S & "reading5:" & UBOUND(R) & "," & R(0) & "," & R(4) & R(5) & NL
  LOG "data", T0, "note one"
  S = S & "note:" & ERR
  LOG "data", T0 + 1, "REC", "text"
  LOG "data", T0 + 2, "Stage", 1.25, "G", "m"
  LOG "data", T0 + 3, "Stage", 1.25, "G"
  S = S & ",five:" & ERR
  LOG "data", READING(T0 + 4, "first"), READING(T0 + 5, "Flow", 3, "G", "l/s")
  S = S & ",two:" & ERR
  LOG "nolog", T0, "x"
  S = S & ",nolog:" & ERR
  LOG "data", READING(T0 + 6, "before"), 5
  S = S & ",mixed:" & ERR
  OPEN "data" FOR LOG AS #3
  LOG 3, T0 + 7, "by number"
  S = S & ",number:" & ERR
  CLOSE #3
  LOG 3, T0 + 7, "closed"
  S = S & ",closed:" & ERR
  OPEN "n.txt" FOR OUTPUT AS #3
  LOG 3, T0 + 7, "a file"
  S = S & ",file:" & ERR & NL
  CLOSE #3
  FOR I = 1 TO 10
    LOG "ten", T0 + I, "S" & (I MOD 2), I, "G", "m"
  NEXT I
  S = S & "newest:" & Vals(LOGREADING("ten", "B", 0, 3)) & NL
  S = S & "oldest:" & Vals(LOGREADING("ten", "t", 0, 3)) & NL
  S = S & "filter:" & Vals(LOGREADING("ten", "T", "s1", 100)) & NL
  S = S & "newest filtered:" & Vals(LOGREADING("ten", "b", "S0", 2)) & NL
  S = S & "none:" & LOGREADING("ten", "T", "nobody", 5) & "," & ERR & NL
  S = S & "max0:" & LOGREADING("ten", "T", 0, 0) & "," & ERR & NL
  S = S & "empty:" & LOGREADING("empty", "T", 0, 5) & "," & ERR & NL
  S = S & "from time:" & Vals(LOGREADING("ten", T0 + 8, 0, 5)) & NL
  S = S & "from line:" & Vals(LOGREADING("ten", 2, 0, 2)) & NL
  S = S & "nolog:" & LOGREADING("nolog", "T", 0, 5) & "," & ERR & NL
  OPEN "ten" FOR LOG AS #4
  SEEK 4, 4
  S = S & "here:" & Vals(LOGREADING(4, "here", 0, 2)) & LOC(4) & NL
  A = LOGREADING(4, "T", 0, 1)
  R = A(0)
  S = S & "reading:" & UBOUND(R) & "," & R(0) & "," & R(1) & "," & R(2) & "," & R(3) & "," & R(4) & "," & R(5) & NL
  CLOSE #4
  S = S & "free:" & FREEFILE
  Test = S
END FUNCTION
