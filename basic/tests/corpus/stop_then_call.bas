DIM V
V = 42
PUBLIC SUB Start_Program
  V = V + 1
END SUB
PUBLIC FUNCTION Test
  Test = "callable " & V
END FUNCTION
STOP
V = 1
