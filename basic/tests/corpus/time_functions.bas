' The date and time functions on a set station clock that stands still.
PUBLIC FUNCTION Test
  NL = CHR(10)
  T = NOW
  S = "now=" & T & NL
  S = S & "date=" & DATE & NL
  S = S & "time=" & TIME & "," & TIMER & NL
  S = S & "fields=" & YEAR(T) & "," & MONTH(T) & "," & DAY(T) & "," & HOUR(T) & "," & MINUTE(T) & "," & SECOND(T) & NL
  S = S & "others=" & DAY(5) & "," & MONTH("x") & "," & YEAR(1.5) & "," & HOUR(5) & "," & MINUTE("x") & "," & SECOND(2.5) & NL
  S = S & "spans=" & HOUR(TIMESERIAL(25, 0, 0)) & "," & MINUTE(TIMESERIAL(0, 75, 0)) & "," & SECOND(TIMESERIAL(0, 0, 61)) & "," & TIMESERIAL(25, 0, 0) & NL
  S = S & "serial=" & DATESERIAL(2024, 2, 29) & NL
  S = S & "int=" & INT(T) & "," & (T - DATE) & NL
  S = S & "tick=" & (GETTICKCOUNT - GETTICKCOUNT)
  Test = S
END FUNCTION
