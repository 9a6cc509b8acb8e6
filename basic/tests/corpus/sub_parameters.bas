' A SUB that assigns to its parameter changes the caller's variable when a variable was passed,
' nothing when an expression was.
SUB Change(P)
  P = 99
END SUB
FUNCTION Twice(Q)
  Q = Q * 2
  Twice = Q
END FUNCTION
PUBLIC FUNCTION Test
  X = 1
  Y = 1
  CALL Change(X)
  CALL Change(Y + 0)
  Z = 4
  R = Twice(Z)
  Test = X & "," & Y & "," & Z & "," & R
END FUNCTION
