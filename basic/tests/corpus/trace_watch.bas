DIM W
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  L = 0
  TRON L
  E = ERR
  TRON W
  W = 5
  W = "x"
  TROFF W
  W = 7
  Test = E
END FUNCTION
