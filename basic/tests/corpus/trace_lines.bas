PUBLIC FUNCTION Test
  TRON
  A = 1
  B = 2
  TROFF
  Test = A + B
END FUNCTION
