' 5 / 0, 5 \ 0 and 5 MOD 0 raise 25; under ON ERROR RESUME NEXT each gives the largest double.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  A = 5 / 0
  E1 = ERR
  B = 5 \ 0
  E2 = ERR
  C = 5 MOD 0
  E3 = ERR
  Test = E1 & "," & E2 & "," & E3 & "," & (A = B) & "," & (B = C) & "," & STR(A)
END FUNCTION
