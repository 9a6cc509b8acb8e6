PUBLIC FUNCTION Test
  S = "erl0=" & ERL
  ON ERROR GOTO Handler
  N = 0
  X = 1 / 0
  S = S & ",after=" & N & ",x=" & (X > 1E300)
  Test = S
  EXIT FUNCTION
Handler:
  N = N + 1
  S = S & ",err=" & ERR & ",erl=" & ERL & ",name=" & ERROR
  Y = 2 / 0
  S = S & ",second=" & ERR
  RESUME NEXT
END FUNCTION
