' Reading an element past the end of an array in a variable grows the variable; reading one of
' a value that is in no variable (a constant) leaves nothing behind.
CONST K = ARRAY(1, 2, 3)
PUBLIC FUNCTION Test
  A = ARRAY(1, 2, 3)
  B = A(10)
  E = K(10)
  Test = UBOUND(A) & "," & B & "," & UBOUND(K) & "," & E & "," & K(1) & "," & A(2)
END FUNCTION
