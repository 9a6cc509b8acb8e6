' FOR with a negative step, a step of 0 ended by changing the variable, and a loop whose start
' is already past its limit.
PUBLIC FUNCTION Test
  S = ""
  FOR I = 5 TO 1 STEP -2
    S = S & I & ","
  NEXT I
  S = S & "|"
  FOR J = 1 TO 3 STEP 0
    S = S & J & ","
    J = 4
  NEXT J
  S = S & "|"
  N = 0
  FOR K = 10 TO 1
    N = N + 1
  NEXT K
  S = S & N & "|" & K & "|" & I
  Test = S
END FUNCTION
